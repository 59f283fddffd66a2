// Internal check of the two end-of-step solvers: over long sequences of steps
// on many curves, outflow rows and band limits, each solver (which decides
// trials far from the fixed point without evaluating them, and keeps curve
// segments and its last fixed point between steps) returns the bits of its
// reference form, which evaluates every trial with plain lookups. The cases
// aim at the places where deciding without evaluating could go wrong: fixed
// points on curve points and band levels, rows and levels with flat and
// steep segments and segments whose rounded slope overshoots the next point,
// rows that fall, bands whose limit falls with the level, NaN and infinite
// values, zero, tiny, huge and negative step lengths. Built from the
// library's sources, so only inside the library's own build. Exits 0 when
// every check passes.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "bisection.hpp"
#include "numerics.hpp"

namespace {

using ravonel::count_t;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

int failures = 0;
long checks = 0;

// The reference forms of the two solvers: the same bisection with every
// trial evaluated by plain lookups.
template <class Relation>
double reference_bisect(const ravonel::Step& step, const ravonel::Curve& curve, double hi,
                        Relation relation) noexcept {
    return ravonel::bisect_values(hi, [&](double a) noexcept {
        return relation(ravonel::clamp_to_curve(ravonel::end_storage(step, a), curve));
    });
}

double solve_outflow_plain_reference(const ravonel::Step& step, const ravonel::Curve& curve,
                                     const double* row) noexcept {
    return reference_bisect(step, curve, ravonel::plain_upper(curve, row), [&](double u) noexcept {
        return ravonel::interpolate_linear(u, curve.storage, row, curve.n);
    });
}

double solve_outflow_constrained_reference(const ravonel::Step& step,
                                           const ravonel::Curve& curve, const double* row,
                                           const ravonel::Constraints& rules) noexcept {
    const ravonel::BandLimits& bands = rules.bands;
    const double hi = ravonel::constrained_upper(step, curve, row, rules);
    return reference_bisect(step, curve, hi, [&](double u) noexcept {
        const double level = ravonel::interpolate_linear(u, curve.storage, curve.level, curve.n);
        const double limit = ravonel::band_outflow_limit(level, bands.levels, bands.n_levels,
                                                         bands.outflows, bands.n_outflows);
        const double v = rules.cap_table_points
                             ? ravonel::interpolate_capped(u, curve.storage, row, curve.n,
                                                           rules.max_outflow, limit)
                             : std::min(limit, ravonel::interpolate_linear(u, curve.storage, row,
                                                                           curve.n));
        return rules.flow_cap_applies ? std::min(rules.flow_cap, v) : v;
    });
}

struct Case {
    std::vector<double> storage, level;
    std::vector<std::vector<double>> rows;
    std::vector<double> band_levels, band_outflows;
};

void expect_same(double got, double want, const char* what, const ravonel::Step& s) {
    ++checks;
    if (std::bit_cast<std::uint64_t>(got) != std::bit_cast<std::uint64_t>(want)) {
        if (++failures <= 20) {
            std::fprintf(stderr,
                         "%s: E = %.17g, H = %.17g, F = %.17g, dt = %.17g: %.17g instead of %.17g\n",
                         what, s.mean_inflow, s.start_outflow, s.start_storage, s.dt, got, want);
        }
    }
}

// A strictly increasing storage axis with widths that differ by orders of
// magnitude, a level and rows over it. Shape picks what the rows do.
Case random_case(std::mt19937_64& rng, count_t n, int shape) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Case c;
    double s = unit(rng) < 0.5 ? 0.0 : 1e8 * unit(rng);
    double z = 100.0;
    for (count_t k = 0; k < n; ++k) {
        c.storage.push_back(s);
        c.level.push_back(z);
        s += (0.01 + unit(rng)) * std::pow(10.0, 6.0 * unit(rng));
        // Flat stretches of the level now and then; with shape 1 it falls
        // over the upper half, with band levels on both sides of the hill.
        const double rise = unit(rng) < 0.2 ? 0.0 : 0.1 + unit(rng);
        z += shape == 1 && 2 * k >= n ? -rise : rise;
    }
    for (int r = 0; r < 3; ++r) {
        std::vector<double> row;
        double y = unit(rng) < 0.5 ? 0.0 : 100.0 * unit(rng);
        for (count_t k = 0; k < n; ++k) {
            row.push_back(y);
            const double u = unit(rng);
            double rise = u < 0.15 ? 0.0 : (u < 0.3 ? 1e5 * unit(rng) : 300.0 * unit(rng));
            if (shape == 1 && u > 0.9) {
                rise = -50.0 * unit(rng);  // a row that falls somewhere
            }
            y += rise * (1.0 + r);
        }
        if (shape == 2) {
            row[n / 2] = nan;
        } else if (shape == 3) {
            row[n - 1] = inf;
        }
        c.rows.push_back(row);
    }
    // Band levels inside and around the level's range, with limits that rise
    // with the level or not.
    const count_t n_bands = std::uniform_int_distribution<count_t>(0, 4)(rng);
    for (count_t k = 0; k < n_bands; ++k) {
        const double pick = unit(rng);
        const auto [low, high] = std::minmax_element(c.level.begin(), c.level.end());
        c.band_levels.push_back(pick < 0.3 ? c.level[std::uniform_int_distribution<count_t>(
                                                 0, n - 1)(rng)]
                                           : *low - 1.0 + (*high - *low + 2.0) * unit(rng));
        c.band_outflows.push_back(3000.0 * unit(rng) * (1.0 + static_cast<double>(k)));
    }
    if (n_bands > 0 && unit(rng) < 0.7) {
        c.band_outflows.push_back(5000.0 * unit(rng) + (shape == 0 ? 1e4 : 0.0));
    }
    if (shape == 2 && !c.band_levels.empty()) {
        c.band_levels[0] = nan;
    }
    return c;
}

// The next step of a sequence: mostly a small move from the last one (as in
// a pass), sometimes a jump, and now and then the storage exactly on a curve
// point or a step length that is zero, tiny, huge, negative or not finite.
ravonel::Step next_step(std::mt19937_64& rng, const Case& c, const ravonel::Step& last,
                        double last_outflow) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const count_t n = c.storage.size();
    const double span = c.storage[n - 1] - c.storage[0];
    ravonel::Step s = last;
    s.start_outflow = last_outflow;
    if (unit(rng) < 0.1) {
        s.mean_inflow = 8000.0 * unit(rng);
        s.start_storage = c.storage[0] + (1.4 * unit(rng) - 0.2) * span;
        s.start_outflow = 6000.0 * unit(rng);
        const double d = unit(rng);
        s.dt = d < 0.02   ? 0.0
               : d < 0.04 ? -3600.0
               : d < 0.06 ? 1e-300
               : d < 0.08 ? 1e300
               : d < 0.09 ? nan
               : d < 0.10 ? inf
                          : std::pow(10.0, 1.0 + 4.0 * unit(rng));
    } else {
        s.mean_inflow = std::max(0.0, s.mean_inflow + 200.0 * (unit(rng) - 0.5));
        s.start_storage += 0.01 * span * (unit(rng) - 0.5);
    }
    if (unit(rng) < 0.05) {
        s.start_storage = c.storage[std::uniform_int_distribution<count_t>(0, n - 1)(rng)];
    }
    return s;
}

// The step that puts the fixed point of row exactly on curve point k: the
// storage there with outflow row[k] (end storage F + (E - (a + H) / 2) dt).
ravonel::Step step_onto_point(const Case& c, const std::vector<double>& row, count_t k,
                              double dt) {
    ravonel::Step s{1000.0, 500.0, 0.0, dt};
    s.start_storage = c.storage[k] - (s.mean_inflow - (row[k] + s.start_outflow) * 0.5) * dt;
    return s;
}

ravonel::Constraints random_rules(std::mt19937_64& rng, const Case& c) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const ravonel::BandLimits bands{c.band_levels.data(), c.band_levels.size(),
                                    c.band_outflows.data(), c.band_outflows.size()};
    const double d = unit(rng);
    ravonel::Constraints rules{bands, d < 0.05 ? nan : (d < 0.1 ? inf : 9000.0 * unit(rng)),
                               unit(rng) < 0.8, unit(rng) < 0.15, 1e5,
                               ravonel::band_limit_rises(bands)};
    return rules;
}

void check_sequence(std::mt19937_64& rng, const Case& c, int steps) {
    const count_t n = c.storage.size();
    const ravonel::Curve curve{c.storage.data(), c.level.data(), n};
    ravonel::CurveTracker tracker(curve);
    std::uniform_int_distribution<std::size_t> pick_row(0, c.rows.size() - 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    ravonel::Step step{2000.0, 0.0, c.storage[n / 3], 3600.0};
    double outflow = 0.0;
    std::size_t row_index = 0;
    for (int i = 0; i < steps; ++i) {
        // A pass stays on a regime's row for many steps.
        if (unit(rng) < 0.02) {
            row_index = pick_row(rng);
        }
        const std::vector<double>& row = c.rows[row_index];
        step = unit(rng) < 0.05
                   ? step_onto_point(c, row, std::uniform_int_distribution<count_t>(0, n - 1)(rng),
                                     unit(rng) < 0.5 ? 3600.0 : 1e-3)
                   : next_step(rng, c, step, outflow);
        if (unit(rng) < 0.5) {
            const double want = solve_outflow_plain_reference(step, curve, row.data());
            outflow = ravonel::solve_outflow_plain(step, tracker, row.data());
            expect_same(outflow, want, "plain", step);
        } else {
            const ravonel::Constraints rules = random_rules(rng, c);
            const double want =
                solve_outflow_constrained_reference(step, curve, row.data(), rules);
            outflow = ravonel::solve_outflow_constrained(step, tracker, row.data(), rules);
            expect_same(outflow, want, "constrained", step);
        }
        if (!std::isfinite(outflow)) {
            outflow = 0.0;
        }
    }
}

// The band limit of the library against its definition: the limit never
// falls as the level rises exactly when band_limit_rises says so, on a grid
// of levels that includes every band level and its neighbours.
void check_band_rule(std::mt19937_64& rng, const Case& c) {
    const ravonel::BandLimits bands{c.band_levels.data(), c.band_levels.size(),
                                    c.band_outflows.data(), c.band_outflows.size()};
    std::vector<double> levels{-inf, c.level.front() - 10.0, c.level.back() + 10.0, inf};
    for (const double z : c.band_levels) {
        levels.insert(levels.end(), {std::nextafter(z, -inf), z, std::nextafter(z, inf)});
    }
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int k = 0; k < 20; ++k) {
        levels.push_back(c.level.front() + (c.level.back() - c.level.front()) * unit(rng));
    }
    std::sort(levels.begin(), levels.end());
    bool rises = true;
    bool has_nan = false;
    for (std::size_t k = 0; k < levels.size(); ++k) {
        const double limit = ravonel::band_outflow_limit(levels[k], bands.levels, bands.n_levels,
                                                         bands.outflows, bands.n_outflows);
        has_nan |= std::isnan(limit);
        if (k > 0) {
            const double before = ravonel::band_outflow_limit(
                levels[k - 1], bands.levels, bands.n_levels, bands.outflows, bands.n_outflows);
            rises &= !(limit < before);
        }
    }
    ++checks;
    // A rule that says "rises" must be right; one that says "does not" may
    // only be caution about NaN among the bands or a fall between grid levels.
    if (ravonel::band_limit_rises(bands) && (!rises || has_nan)) {
        if (++failures <= 20) {
            std::fprintf(stderr, "band_limit_rises is true for a limit that falls\n");
        }
    }
}

// rises() as a solve sees it after asking once per solve for as many
// solves as the curve has points: the check is made by then.
bool rises_in_the_end(ravonel::CurveTracker& tracker, const double* ys) {
    bool rises = false;
    for (count_t k = 0; k <= tracker.curve().n && !rises; ++k) {
        rises = tracker.rises(ys);
    }
    return rises;
}

// bisect_around against bisect_values for values that never rise, from
// guesses at and around the fixed point, near enough to the convergence
// tolerance to matter, far off and not finite: whatever it decides is what
// bisect_values finds, and from the fixed point itself it decides.
void check_bisect_around() {
    struct Shape {
        const char* name;
        double c, slope, cap, jump_at;
    };
    // value(a) = min(cap, c - slope * a), or a jump from c down to cap at
    // jump_at where jump_at is finite.
    const Shape shapes[] = {
        {"affine", 5000.0, 0.1, inf, inf},     {"steep", 5000.0, 30.0, inf, inf},
        {"flat", 3333.3, 0.0, inf, inf},       {"capped", 9000.0, 0.5, 2500.0, inf},
        {"jump", 7000.0, 0.0, 100.0, 4321.5},  {"steeper", 1e6, 1e4, inf, inf},
        {"root below 0", -5.0, 1.0, inf, inf}, {"root above hi", 1e9, 0.0, inf, inf},
    };
    for (const Shape& shape : shapes) {
        const auto value = [&shape](double a) noexcept {
            if (std::isfinite(shape.jump_at)) {
                return a < shape.jump_at ? shape.c : shape.cap;
            }
            return std::min(shape.cap, shape.c - shape.slope * a);
        };
        for (const double hi : {12000.0, 10000.0 + 1.0 / 3.0, 2.0 * 6789.123456789}) {
            const double want = ravonel::bisect_values(hi, value);
            const double fixed_point =
                std::isfinite(shape.jump_at)
                    ? shape.jump_at
                    : std::min(shape.cap, shape.c / (1.0 + shape.slope));
            const double offsets[] = {0.0,   1e-4, -1e-4, 5e-4, -5e-4, 1e-3, -1e-3, 1.4e-3,
                                      -1.4e-3, 2e-3, -2e-3, 1e-2, -1e-2, 1.0,  -1.0,  1e3};
            for (const double offset : offsets) {
                double got = nan;
                ++checks;
                const bool decided = ravonel::bisect_around(hi, fixed_point + offset, value, got);
                const bool must_decide = offset == 0.0 && fixed_point > 0.0 && fixed_point < hi;
                if ((decided && std::bit_cast<std::uint64_t>(got) !=
                                    std::bit_cast<std::uint64_t>(want)) ||
                    (must_decide && !decided)) {
                    if (++failures <= 20) {
                        std::fprintf(stderr,
                                     "bisect_around, %s, hi = %.17g, guess %+g off: %s %.17g, "
                                     "bisect_values %.17g\n",
                                     shape.name, hi, offset, decided ? "gives" : "declines", got,
                                     want);
                    }
                }
            }
            for (const double guess : {nan, inf, -inf, 0.0, hi, -1e300}) {
                double got = nan;
                ++checks;
                if (ravonel::bisect_around(hi, guess, value, got) &&
                    std::bit_cast<std::uint64_t>(got) != std::bit_cast<std::uint64_t>(want)) {
                    if (++failures <= 20) {
                        std::fprintf(stderr, "bisect_around, %s, guess %g: %.17g, not %.17g\n",
                                     shape.name, guess, got, want);
                    }
                }
            }
        }
    }
}

// Segments whose rounded slope, times the offset of the storage just below
// the right end, lands above the right end's ordinate: the lookup falls
// there from one storage to the next, and rises() must say so for each.
void check_rises_sees_overshoot(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int found = 0;
    for (int tries = 0; tries < 2000000 && found < 20; ++tries) {
        const double x0 = unit(rng) * 1e6;
        const double y0 = unit(rng) * 1e3;
        const double curve_x[] = {x0, x0 + unit(rng) * 1e4};
        const double row[] = {y0, y0 + unit(rng) * 1e3};
        const double below = std::nextafter(curve_x[1], -inf);
        if (!(ravonel::interpolate_linear(below, curve_x, row, 2) > row[1])) {
            continue;
        }
        ++found;
        const double level[] = {0.0, 1.0};
        ravonel::CurveTracker tracker(ravonel::Curve{curve_x, level, 2});
        ++checks;
        if (rises_in_the_end(tracker, row) || !rises_in_the_end(tracker, level)) {
            if (++failures <= 20) {
                std::fprintf(stderr, "rises: wrong for a segment that overshoots its end\n");
            }
        }
    }
    if (found < 5) {
        ++failures;
        std::fprintf(stderr, "rises: only %d overshooting segments found to check\n", found);
    }
}

// Wherever rises() says so, lookups never fall from one storage to the next
// larger, on a sorted set of storages that includes every point and the
// doubles beside it.
void check_rises_means_rising(const Case& c) {
    const count_t n = c.storage.size();
    ravonel::CurveTracker tracker(ravonel::Curve{c.storage.data(), c.level.data(), n});
    std::vector<double> xs;
    for (count_t k = 0; k < n; ++k) {
        xs.insert(xs.end(), {std::nextafter(c.storage[k], -inf), c.storage[k],
                             std::nextafter(c.storage[k], inf)});
        if (k > 0) {
            xs.push_back(0.5 * (c.storage[k - 1] + c.storage[k]));
        }
    }
    std::sort(xs.begin(), xs.end());
    std::vector<const double*> ordinates{c.level.data()};
    for (const std::vector<double>& row : c.rows) {
        ordinates.push_back(row.data());
    }
    for (const double* ys : ordinates) {
        if (!rises_in_the_end(tracker, ys)) {
            continue;
        }
        ++checks;
        for (std::size_t k = 1; k < xs.size(); ++k) {
            const double before = ravonel::interpolate_linear(xs[k - 1], c.storage.data(), ys, n);
            const double after = ravonel::interpolate_linear(xs[k], c.storage.data(), ys, n);
            if (after < before) {
                if (++failures <= 20) {
                    std::fprintf(stderr, "rises: lookup falls from %.17g to %.17g\n", before,
                                 after);
                }
                break;
            }
        }
    }
}

// A level that rises and falls again: the band limit then falls with the
// storage beyond the top, the relation has three fixed points, and the
// bisection from [0, hi] ends at the lowest (its second trial lands between
// the lowest two). The solver must not take the top one, which its guess
// finds and where both checks of bisect_around hold.
void check_level_hill() {
    const double storage[] = {0.0, 1e6, 2e6};
    const double level[] = {100.0, 120.0, 100.0};
    const double row[] = {5000.0, 5001.0, 5002.0};
    const double band_levels[] = {110.0};
    const double band_outflows[] = {2000.0, 8000.0};
    const ravonel::Curve curve{storage, level, 3};
    const ravonel::BandLimits bands{band_levels, 1, band_outflows, 2};
    const ravonel::Constraints rules{bands, 0.0, false, false, 1e5,
                                     ravonel::band_limit_rises(bands)};
    const ravonel::Step step{3700.0, 0.0, 0.0, 1000.0};
    ravonel::CurveTracker tracker(curve);
    const double want = solve_outflow_constrained_reference(step, curve, row, rules);
    expect_same(ravonel::solve_outflow_constrained(step, tracker, row, rules), want,
                "constrained, level with a hill", step);
    ++checks;
    if (!(std::fabs(want - 2000.0) < 1.0)) {
        ++failures;
        std::fprintf(stderr, "level with a hill: the case no longer ends at the lowest point\n");
    }
}

// Smooth rising rows and level on a long curve (a storage power law, rows a
// power of depth at three scales, as a designed reservoir has them): each
// must be seen to rise, or every solve on it would evaluate every trial.
void check_smooth_rows_rise() {
    const count_t n = 5000;
    std::vector<double> storage, level;
    std::vector<std::vector<double>> rows(3);
    for (count_t k = 0; k < n; ++k) {
        const double depth = static_cast<double>(k) / static_cast<double>(n - 1);
        storage.push_back(1e8 * std::pow(depth, 1.5) + 1e5 * depth);
        level.push_back(100.0 + 50.0 * depth);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            rows[r].push_back(6000.0 * std::pow(depth, 1.5) * (1.0 + 0.5 * static_cast<double>(r)));
        }
    }
    ravonel::CurveTracker tracker(ravonel::Curve{storage.data(), level.data(), n});
    bool all = rises_in_the_end(tracker, level.data());
    for (const std::vector<double>& row : rows) {
        all &= rises_in_the_end(tracker, row.data());
    }
    ++checks;
    if (!all) {
        ++failures;
        std::fprintf(stderr, "rises: a smooth rising row or level is not seen to rise\n");
    }
}

// Thousands of band levels over the level's range, limits rising with the
// level: the guess walks up a few bands only, and where the fixed point lies
// further up the solver falls back to the full bisection, with the same bits.
Case many_bands_case(std::mt19937_64& rng) {
    Case c = random_case(rng, 300, 0);
    const double low = c.level.front();
    const double high = c.level.back();
    const count_t n_bands = 3000;
    c.band_levels.clear();
    c.band_outflows.clear();
    for (count_t k = 0; k < n_bands; ++k) {
        const double share = static_cast<double>(k) / static_cast<double>(n_bands - 1);
        c.band_levels.push_back(low - 1.0 + (high - low + 2.0) * share);
        c.band_outflows.push_back(200.0 + 8000.0 * share);
    }
    c.band_outflows.push_back(9000.0);
    return c;
}

}  // namespace

// The optional argument is the number of cases per curve size and shape
// (default 3): fewer under slow instrumentation such as valgrind.
int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::mt19937_64 rng(20261221);
    check_bisect_around();
    check_level_hill();
    check_smooth_rows_rise();
    check_rises_sees_overshoot(rng);
    for (const count_t n : {2u, 3u, 5u, 50u, 997u, 5000u}) {
        for (int shape = 0; shape < 4; ++shape) {
            for (int round = 0; round < rounds; ++round) {
                const Case c = random_case(rng, n, shape);
                check_band_rule(rng, c);
                check_rises_means_rising(c);
                check_sequence(rng, c, n >= 997 ? 1500 : 4000);
            }
        }
    }
    check_sequence(rng, many_bands_case(rng), 500 * rounds);
    if (failures != 0) {
        std::fprintf(stderr, "%d of %ld solves differ\n", failures, checks);
        return 1;
    }
    std::printf("test_ravonel_solvers: all %ld solves agree\n", checks);
    return 0;
}
