// Placement against references that run the trial kernel everywhere:
// - the candidate scan (estimates, the kernel only where a decision is
//   close) against a scan that runs the kernel on every candidate: the same
//   outcome of the whole solve;
// - the estimator's volume and validity at any h₀, in any order, against the
//   kernel's, within its error bound;
// - a placed year (roots refined on estimated volumes) against the same
//   year refined on the kernel's volumes: h₀ and every value of its table
//   within 1e-9 relative, in and past the transition band, with dead levels,
//   on random curves, a gorge, capped volumes and near-flat volume curves.
#include <array>
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <numerics/area_increment.hpp>
#include <numerics/candidates.hpp>
#include <numerics/curve.hpp>
#include <numerics/empirical.hpp>
#include <numerics/errors.hpp>
#include <numerics/projection.hpp>
#include <numerics/root_search.hpp>
#include <numerics/trial.hpp>

#include "check.hpp"

namespace {

using namespace sediment;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Reservoir {
    Curve curve;
    double level;
};

double uniform(std::mt19937_64& rng, double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(rng);
}
bool chance(std::mt19937_64& rng, double p) { return uniform(rng, 0.0, 1.0) < p; }

// Capacities from `start`, each step the trapezoid of the areas times its share.
Curve integrated(const std::vector<double>& z, const std::vector<double>& area, double start,
                 const std::vector<double>& share = {}) {
    Curve c{z, area, {start}};
    for (std::size_t i = 1; i < z.size(); ++i) {
        const double step = 0.5 * (area[i - 1] + area[i]) * (z[i] - z[i - 1]) * kAreaDepthToWanM3;
        c.capacity_wan_m3.push_back(c.capacity_wan_m3.back() + (share.empty() ? 1.0 : share[i]) * step);
    }
    return c;
}

// A curve of `points` points (capacities integrated from the areas) and a
// normal level inside it: now and then clusters of very close points,
// areas that also shrink upwards, dry stretches, and capacities that rise
// less than the areas hold (surveyed columns need not agree), so that the
// capacity caps the deposit.
Reservoir random_reservoir(std::mt19937_64& rng, std::size_t points) {
    std::vector<double> rises(points - 1);
    for (double& r : rises) r = uniform(rng, 0.005, 4.0);
    if (chance(rng, 0.3)) {
        for (std::size_t k = 0; k < std::max<std::size_t>(1, points / 10); ++k) {
            rises[std::uniform_int_distribution<std::size_t>(0, points - 2)(rng)] = uniform(rng, 1e-6, 1e-3);
        }
    }
    std::vector<double> z{uniform(rng, -20.0, 2000.0)};
    for (double r : rises) z.push_back(z.back() + r);
    const double scale = uniform(rng, 0.05, 80.0), power = uniform(rng, 0.3, 3.5);
    const bool bumps = chance(rng, 0.4), dry = chance(rng, 0.3);
    const double wave = uniform(rng, 2.0, 40.0);
    std::vector<double> area;
    for (double e : z) {
        const double depth = (e - z.front()) / (z.back() - z.front());
        double a = scale * std::pow(depth, power);
        if (bumps) a *= 1.0 + 0.6 * std::pow(std::sin(wave * depth), 2);
        if (dry && chance(rng, 0.15)) a = 0.0;
        area.push_back(a);
    }
    const double start = chance(rng, 0.5) ? 0.0 : uniform(rng, 0.0, 30.0);
    std::vector<double> share;
    if (chance(rng, 0.4)) {
        const double least = uniform(rng, 0.0, 0.9);
        for (std::size_t i = 0; i < points; ++i) share.push_back(chance(rng, 0.5) ? uniform(rng, least, 1.0) : 1.0);
    }
    Reservoir r{integrated(z, area, start, share), 0.0};
    if (points == 3) {
        r.level = z[1] + 0.5 * (z[2] - z[1]);
    } else if (chance(rng, 0.3)) {
        r.level = z[std::uniform_int_distribution<std::size_t>(2, points - 1)(rng)];
    } else {
        r.level = uniform(rng, z[2], z.back());
    }
    return r;
}

const Curve kWorked{{100, 102, 104, 106, 108, 110}, {0, 0.05, 0.12, 0.2, 0.3, 0.42}, {0, 5, 22, 54, 104, 176}};
// Volumes that plateau at the capacity of H.
const Curve kPlateau{{0.0, 1.0, 2.0, 3.0, 4.0}, {0.0, 5.0, 5.0, 5.0, 5.0}, {0.0, 250.0, 750.0, 1250.0, 1750.0}};
// A candidate a hair's breadth from a point.
const Curve kSteep{{0.0, 1.0, 1.0 + 1e-11, 2.0, 9.0}, {0.0, 1e-9, 40.0, 40.0, 41.0}, {0.0, 1e-7, 2e-7, 4000.0, 32500.0}};
// A gorge at 10–12 m.
const Curve kGorge{{0.0, 10.0, 12.0, 30.0, 40.0}, {0.0, 1.2, 0.02, 2.0, 3.0}, {0.0, 600.0, 722.0, 2540.0, 5040.0}};

// ---------------------------------------------------------------- the scan

// The whole solve with the kernel run on every candidate.
SolveOutcome reference_solve(const Curve& curve, double level, double target, long long requested_type,
                             long long scan_points) {
    SolveOutcome out;
    out.classification = classify_reservoir(curve, level);
    const long long type = requested_type != 0 ? requested_type : out.classification.reservoir_type;
    check_reservoir_type(type);
    out.reservoir_type = static_cast<int>(type);
    check_scan_points(scan_points);
    const auto& e = curve.elevation_m;
    const bool any_candidate =
        scan_points > 0 || std::any_of(e.begin(), e.end(), [&](double z) { return e.front() < z && z < level; });
    std::optional<TrialEvaluator> evaluator;
    std::vector<std::pair<double, double>> valid;  // h₀, volume
    if (any_candidate) {
        evaluator.emplace(curve, level, out.reservoir_type);
        Candidates sequence(curve, level, scan_points);
        for (double h0 = 0.0; sequence.next(h0);) {
            const TrialSummary s = evaluator->summary(h0);
            if (s.valid) valid.emplace_back(h0, s.total_volume_wan_m3);
        }
    }
    const double normal_capacity = interpolate_curve(curve, level).capacity_wan_m3;
    if (valid.empty()) {
        out.feasible_min_wan_m3 = kNaN;
        out.feasible_max_wan_m3 = normal_capacity;
        return out;
    }
    double smallest = valid.front().second, largest = smallest;
    for (const auto& [h0, v] : valid) {
        if (v < smallest) smallest = v;
        if (v > largest) largest = v;
    }
    out.feasible_min_wan_m3 = smallest;
    out.feasible_max_wan_m3 = largest > normal_capacity ? largest : normal_capacity;
    const double tolerance = solver_tolerance(target, kDefaultRelativeTolerance);
    if (!std::isfinite(target) || target + tolerance < out.feasible_min_wan_m3 ||
        target - tolerance > out.feasible_max_wan_m3) {
        out.out_of_range = true;
        return out;
    }
    RootSearch search(target, tolerance);
    for (const auto& [h0, v] : valid) search.add(h0, v);
    const RootChoice root = search.finish([&](double h0) { return evaluator->summary(h0); });
    if (root.kind == RootChoice::Kind::None) return out;
    const Trial trial = evaluator->trial(root.zero_elevation_m);
    out.rows = distribution_rows(curve, level, trial.total_volume_wan_m3, trial.levels, trial.sediment_area,
                                 trial.sediment_volume);
    out.ok = true;
    out.zero_capacity_elevation_m = trial.zero_elevation_m;
    out.computed_volume_wan_m3 = trial.total_volume_wan_m3;
    return out;
}

bool close(double got, double want, double relative) {
    if (std::isnan(got) || std::isnan(want)) return std::isnan(got) && std::isnan(want);
    return std::fabs(got - want) <= relative * std::max(std::fabs(got), std::fabs(want));
}

// Within `relative` of each other, or of the absolute floor.
bool near(double got, double want, double relative, double floor) {
    if (std::isnan(got) || std::isnan(want)) return std::isnan(got) && std::isnan(want);
    return std::fabs(got - want) <= std::max(relative * std::max(std::fabs(got), std::fabs(want)), floor);
}

// The rows' values, their areas too unless `capacities_only` (in the
// transition a row takes the area-increment layer's area where the deposit
// crosses its bound, a switch that rounding can move).
bool rows_near(const std::vector<DistributionRowValues>& got, const std::vector<DistributionRowValues>& want,
               double relative, double floor, bool capacities_only = false) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const DistributionRowValues& a = got[i];
        const DistributionRowValues& b = want[i];
        for (auto [x, y] : {std::pair{a.elevation_m, b.elevation_m},
                            {a.original_capacity_wan_m3, b.original_capacity_wan_m3},
                            {a.sediment_volume_wan_m3, b.sediment_volume_wan_m3},
                            {a.revised_capacity_wan_m3, b.revised_capacity_wan_m3}}) {
            if (!near(x, y, relative, floor)) return false;
        }
        if (capacities_only) continue;
        for (auto [x, y] : {std::pair{a.original_area_km2, b.original_area_km2},
                            {a.sediment_area_km2, b.sediment_area_km2}, {a.revised_area_km2, b.revised_area_km2}}) {
            if (!near(x, y, relative, floor)) return false;
        }
    }
    return true;
}

// The outcome of a solve as text: its error, or nothing (then `out` holds it).
template <typename Solve>
std::string attempt(Solve&& solve, SolveOutcome& out) {
    try {
        out = solve();
        return {};
    } catch (const std::exception& error) {
        return error.what();
    }
}

// The public solve and the reference give the same outcome for `target`;
// returns the reference's (empty when both failed).
std::optional<SolveOutcome> check_solve(const Curve& curve, double level, double target, long long type,
                                        long long scan_points = kDefaultScanPoints) {
    SolveOutcome want, got;
    const std::string want_error = attempt([&] { return reference_solve(curve, level, target, type, scan_points); }, want);
    const std::string got_error = attempt(
        [&] { return solve_empirical_area_reduction(curve, {level, target, type, kDefaultRelativeTolerance, scan_points}); },
        got);
    CHECK(got_error == want_error);
    if (!want_error.empty()) return std::nullopt;
    CHECK(got.ok == want.ok);
    CHECK(got.out_of_range == want.out_of_range);
    CHECK(got.reservoir_type == want.reservoir_type);
    CHECK((got.message == solved_message()) == want.ok);
    CHECK(close(got.feasible_min_wan_m3, want.feasible_min_wan_m3, 1e-12));
    CHECK(close(got.feasible_max_wan_m3, want.feasible_max_wan_m3, 1e-12));
    if (want.ok && got.ok) {
        CHECK_SAME(got.zero_capacity_elevation_m, want.zero_capacity_elevation_m);
        CHECK(close(got.computed_volume_wan_m3, want.computed_volume_wan_m3, 1e-12));
        CHECK(rows_near(got.rows, want.rows, 1e-12, 0.0));
    }
    return want;
}

// Targets below, at, across and above the feasible range.
std::vector<double> targets_for(const SolveOutcome& first) {
    const double low = first.feasible_min_wan_m3, high = first.feasible_max_wan_m3;
    if (std::isnan(low)) return {0.0, 0.5 * high, high};
    const double span = high - low;
    return {0.5 * low, low, low + 1e-9 * span, low + 0.137 * span, low + 0.5 * span, low + 0.93 * span, high,
            high * 1.01 + 1.0};
}

}  // namespace

TEST_CASE(the_scan_gives_the_reference_solve_on_random_curves) {
    for (const std::size_t points : std::array<std::size_t, 7>{3, 4, 7, 25, 200, 1000, 5000}) {
        for (long long type = 1; type <= 4; ++type) {
            std::mt19937_64 rng(1000 * points + static_cast<std::size_t>(type));
            const Reservoir r = random_reservoir(rng, points);
            const std::optional<SolveOutcome> first = check_solve(r.curve, r.level, 0.0, type);
            if (!first) continue;
            for (double target : targets_for(*first)) {
                check_solve(r.curve, r.level, target, type);
                if (points > 25) continue;
                for (long long scan_points : {0, 1, 2, 17}) check_solve(r.curve, r.level, target, type, scan_points);
            }
        }
    }
}

TEST_CASE(the_scan_gives_the_reference_solve_on_the_worked_example) {
    for (long long scan_points : {0, 1, 2, 3, 57, 4000}) {
        for (double target : {0.0, 16.0, 16.785905798, 41.6617257, 60.0, 103.98, 104.0, 150.0}) {
            check_solve(kWorked, 108.0, target, 0, scan_points);
        }
    }
}

TEST_CASE(the_scan_gives_the_reference_solve_where_decisions_are_close) {
    struct Case {
        const Curve* curve;
        double level;
        long long type;
    };
    for (const Case& c : {Case{&kPlateau, 4.0, 1}, Case{&kPlateau, 3.5, 4}, Case{&kSteep, 8.0, 2},
                          Case{&kSteep, 1.5, 3}, Case{&kWorked, 106.0, 1}}) {
        const std::optional<SolveOutcome> first = check_solve(*c.curve, c.level, 0.0, c.type);
        CHECK(first.has_value());
        if (!first) continue;
        std::vector<double> targets = targets_for(*first);
        // The volumes of trials themselves: ties with scanned trials.
        const TrialEvaluator evaluator(*c.curve, c.level, first->reservoir_type);
        const double bottom = c.curve->elevation_m.front();
        for (int i = 0; i < 23; ++i) {
            const TrialSummary s = evaluator.summary(bottom + (c.level - bottom) * i / 22.0);
            if (s.valid) targets.push_back(s.total_volume_wan_m3);
        }
        for (double target : targets) check_solve(*c.curve, c.level, target, c.type);
    }
}

// ------------------------------------------------------------ the estimator

TEST_CASE(estimates_hold_the_kernel_volume_within_their_bound_at_any_h0_in_any_order) {
    long long estimated = 0, valid = 0;
    for (const std::size_t points : std::array<std::size_t, 6>{3, 5, 12, 60, 400, 3000}) {
        for (int round = 0; round < 6; ++round) {
            std::mt19937_64 rng(77 * points + static_cast<std::size_t>(round));
            const Reservoir r = random_reservoir(rng, points);
            const int type = 1 + round % 4;
            const TrialEvaluator evaluator(r.curve, r.level, type);
            const TrialEstimator estimator(evaluator);
            const double top = interpolate_curve(r.curve, r.level).capacity_wan_m3;
            const auto& z = r.curve.elevation_m;
            std::vector<double> h0s;
            for (int i = 0; i < 300; ++i) h0s.push_back(uniform(rng, z.front(), r.level));
            for (std::size_t i = 1; i + 1 < z.size() && z[i] < r.level; i += std::max<std::size_t>(1, points / 20)) {
                h0s.insert(h0s.end(), {z[i], std::nextafter(z[i], -1e300), z[i] + 1e-11, z[i] + 1e-9});
            }
            h0s.insert(h0s.end(), {z.front(), r.level, std::nextafter(r.level, -1e300)});
            std::shuffle(h0s.begin(), h0s.end(), rng);  // rising and falling
            for (double h0 : h0s) {
                const TrialEstimate e = estimator.estimate(h0);
                if (e.kind == TrialEstimate::Kind::Unsure) continue;
                const TrialSummary s = evaluator.summary(h0);
                CHECK(e.valid == s.valid);
                if (!s.valid || !e.valid) continue;
                ++valid;
                if (e.kind == TrialEstimate::Kind::Exact) {
                    CHECK_SAME(e.total_volume_wan_m3, s.total_volume_wan_m3);
                } else {
                    ++estimated;
                    CHECK(std::fabs(e.total_volume_wan_m3 - s.total_volume_wan_m3) <= e.error_bound);
                    // The bound is a rounding bound, not a licence.
                    CHECK(e.error_bound <= 1e-9 * std::max(1.0, top));
                }
            }
        }
    }
    CHECK(2 * estimated > valid);  // the closed form answered most valid trials
}

// ----------------------------------------------------------- placed years

namespace {

ProjectionRequest request_for(double level, long long type) {
    ProjectionRequest q;
    q.normal_level_m = level;
    q.requested_type = type;
    q.annual_sediment_load_wan_t = 1.0;
    q.annual_inflow_wan_m3 = 100.0;
    q.dry_density_t_m3 = 1.3;
    q.years = 10;
    return q;
}

// What a placed year is with every root refined on the kernel's volumes:
// the area-reduction years (others are placed alike by both); empty for a
// volume that has no crossing.
struct Reference {
    double zero_elevation_m;
    std::vector<DistributionRowValues> rows;
    bool refused;
};
std::optional<Reference> reference_placement(const ProjectionBasis& basis, double volume) {
    const EmpiricalScan& scan = basis.scan();
    const RootSearch::Neighbours n = scan.crossing_neighbours(volume);
    std::optional<double> h0;
    if (n.found && n.total_volume_wan_m3 == volume) {
        h0 = n.zero_elevation_m;
    } else if (n.found && n.has_next) {
        h0 = refine_crossing(*scan.evaluator(), volume, n.zero_elevation_m, n.total_volume_wan_m3,
                             n.next_zero_elevation_m, n.next_total_volume_wan_m3);
    }
    if (!h0) return std::nullopt;
    const Curve& curve = basis.curve();
    const double level = basis.settings().normal_level_m;
    Reference out{*h0, {}, false};
    const Trial trial = scan.evaluator()->trial(*h0);
    try {
        out.rows = distribution_rows(curve, level, trial.total_volume_wan_m3, trial.levels, trial.sediment_area,
                                     trial.sediment_volume);
    } catch (const NumericError&) {
        out.refused = true;
        return out;
    }
    const MethodTransition& t = basis.transition();
    if (t.active && volume < basis.unbounded_volume()) {
        out.zero_elevation_m = transition_zero_elevation(t, out.zero_elevation_m, volume);
        out.rows = transition_rows(t, std::move(out.rows), volume);
    }
    return out;
}

bool near_h0(double got, double want) { return std::fabs(got - want) <= 1e-9 * std::max(1.0, std::fabs(want)); }

// Places each volume both ways; returns how many were area reduction.
int check_placements(const ProjectionBasis& basis, const std::vector<double>& volumes) {
    int compared = 0;
    const MethodTransition& t = basis.transition();
    const double floor = 1e-9 * basis.initial_capacity_wan_m3();
    for (double volume : volumes) {
        if (!(volume >= 0.0) || (t.active && volume < t.smallest)) continue;
        const std::optional<Reference> want = reference_placement(basis, volume);
        if (!want) continue;
        YearPlacement got;
        bool refused = false;
        try {
            got = place_deposit(basis, volume, true);
        } catch (const NumericError&) {
            refused = true;
        }
        CHECK(refused == want->refused);
        if (refused || want->refused) continue;
        CHECK(got.status == YearStatus::Ok && got.method == PlacementMethod::AreaReduction);
        CHECK(got.zero_elevation_m.has_value());
        if (!got.zero_elevation_m) continue;
        if (!near_h0(*got.zero_elevation_m, want->zero_elevation_m)) {
            CHECK_CLOSE(*got.zero_elevation_m, want->zero_elevation_m, 1e-9);
        }
        const bool transition = t.active && volume < basis.unbounded_volume();
        CHECK(rows_near(got.rows, want->rows, 1e-9, floor, transition));
        // Without the rows, the same h₀ to the bit.
        const YearPlacement quick = place_deposit(basis, volume, false);
        CHECK_SAME(*quick.zero_elevation_m, *got.zero_elevation_m);
        ++compared;
    }
    return compared;
}

// Volumes across a basis's range: at and between kernel trials, near m, near
// V_c, near C₀, and between the closest pairs of neighbouring trials (where
// the volume curve is nearly flat).
std::vector<double> volumes_for(const ProjectionBasis& basis) {
    std::vector<double> out;
    const double c0 = basis.initial_capacity_wan_m3();
    const EmpiricalScan& scan = basis.scan();
    const TrialEvaluator* evaluator = scan.evaluator();
    if (evaluator == nullptr) return out;
    const auto& z = basis.curve().elevation_m;
    const double level = basis.settings().normal_level_m;
    std::vector<double> trials;
    for (int i = 1; i < 120; ++i) {
        const TrialSummary s = evaluator->summary(z.front() + (level - z.front()) * i / 120.0);
        if (s.valid && std::isfinite(s.total_volume_wan_m3)) trials.push_back(s.total_volume_wan_m3);
    }
    for (std::size_t i = 0; i < trials.size(); ++i) {
        out.push_back(trials[i]);
        out.push_back(trials[i] * (1.0 + 1e-7));
        if (i + 1 < trials.size()) {
            out.push_back(0.5 * (trials[i] + trials[i + 1]));
            out.push_back(trials[i] + 1e-6 * (trials[i + 1] - trials[i]));
        }
    }
    for (double share : {0.01, 0.1, 0.3, 0.5, 0.7, 0.9, 0.99, 0.999999}) out.push_back(share * c0);
    const MethodTransition& t = basis.transition();
    if (t.active) {
        for (double f : {1.0, 1.0 + 1e-12, 1.0 + 1e-6, 1.01, 1.3, 2.0}) out.push_back(t.smallest * f);
        const double vc = basis.unbounded_volume();
        if (std::isfinite(vc)) {
            for (double f : {1.0 - 1e-6, 1.0 - 1e-12, 1.0, 1.0 + 1e-12, 1.0 + 1e-6}) out.push_back(vc * f);
        }
    }
    return out;
}

}  // namespace

TEST_CASE(placed_years_are_the_kernel_placement_on_random_curves) {
    int compared = 0;
    for (const std::size_t points : std::array<std::size_t, 6>{4, 7, 25, 200, 1000, 5000}) {
        for (long long type = 1; type <= 4; ++type) {
            for (auto method : {SmallVolumeMethod::AreaIncrement, SmallVolumeMethod::None}) {
                std::mt19937_64 rng(31 * points + static_cast<std::size_t>(type));
                const Reservoir r = random_reservoir(rng, points);
                ProjectionRequest q = request_for(r.level, type);
                q.small_volume_method = method;
                try {
                    const ProjectionBasis basis(r.curve, q);
                    compared += check_placements(basis, volumes_for(basis));
                } catch (const NumericError&) {
                    // A curve the projection refuses (too few points to classify, no capacity).
                }
            }
        }
    }
    CHECK(compared > 3000);
}

TEST_CASE(placed_years_are_the_kernel_placement_on_shaped_curves) {
    struct Case {
        const Curve* curve;
        double level;
        long long type;
    };
    // The gorge, volumes capped at H's capacity, a point a hair above
    // another, and the worked example (all four types: the transition band).
    for (const Case& c : {Case{&kGorge, 35.0, 1}, Case{&kGorge, 35.0, 3}, Case{&kPlateau, 4.0, 1},
                          Case{&kPlateau, 3.5, 4}, Case{&kSteep, 8.0, 2}, Case{&kWorked, 108.0, 0},
                          Case{&kWorked, 108.0, 1}, Case{&kWorked, 108.0, 2}, Case{&kWorked, 108.0, 4},
                          Case{&kWorked, 106.0, 1}}) {
        const ProjectionBasis basis(*c.curve, request_for(c.level, c.type));
        CHECK(check_placements(basis, volumes_for(basis)) > 50);
    }
}

TEST_CASE(placed_years_are_the_kernel_placement_on_a_long_smooth_curve_with_a_dead_level) {
    // 5,000 points, 1,000 years, every year placed until the deposit reaches
    // the dead level: each year's h₀, the dead-storage year and the zones
    // of every reporting year.
    std::vector<double> z, a;
    for (int i = 0; i < 5000; ++i) {
        z.push_back(100.0 + 10.0 * i / 4999.0);
        a.push_back(0.42 * std::pow((z.back() - 100.0) / 10.0, 1.5));
    }
    const Curve curve = integrated(z, a, 0.0);
    ProjectionRequest q = request_for(108.0, 0);
    q.years = 1000;
    q.report_every_years = 50;
    q.annual_sediment_load_wan_t = 0.3;
    q.annual_inflow_wan_m3 = 520.0;
    q.dead_storage_level_m = 103.0;
    const ProjectionBasis basis(curve, q);
    const Projection p = project_sedimentation(basis, q, ProjectionDetail::Full);
    std::optional<long long> dead_year;
    int compared = 0;
    std::size_t report = 0;
    for (const ProjectionYear& y : p.years) {
        if (y.status != YearStatus::Ok || y.method != PlacementMethod::AreaReduction) continue;
        const std::optional<Reference> want = reference_placement(basis, y.deposit_volume_wan_m3);
        CHECK(want.has_value());
        if (!want) continue;
        CHECK(near_h0(*y.new_zero_elevation_m, want->zero_elevation_m));
        if (!dead_year && want->zero_elevation_m >= *q.dead_storage_level_m) dead_year = y.year;
        while (report < p.reports.size() && p.reports[report].year < y.year) ++report;
        if (report < p.reports.size() && p.reports[report].year == y.year) {
            const ProjectionReport& got = p.reports[report];
            CHECK(rows_near(got.rows, want->rows, 1e-9, 1e-9 * basis.initial_capacity_wan_m3()));
            ProjectionYear reference_year = y;
            reference_year.new_zero_elevation_m = want->zero_elevation_m;
            const ZoneStorage zones =
                zone_storage(basis.curve(), basis.settings(), basis.initial_capacity_wan_m3(), reference_year, want->rows);
            CHECK(near(*got.zones.dead_left_wan_m3, *zones.dead_left_wan_m3, 1e-9, 1e-9));
            CHECK(near(*got.zones.active_left_wan_m3, *zones.active_left_wan_m3, 1e-9, 1e-9));
        }
        ++compared;
    }
    CHECK(compared > 500);
    CHECK(dead_year.has_value() && p.dead_storage_year == dead_year);
}

// ------------------------------------------------------ area increment

namespace {

// The area-increment h₀ by halving alone: the first segment (the curve's
// points below H, then H) whose ends bracket the volume, bisected down to
// adjacent doubles.
double halved_increment_h0(const Curve& curve, double level, double volume) {
    auto g = [&](double h) { return area_increment_volume(curve, level, h); };
    std::vector<double> ends;
    for (double e : curve.elevation_m) {
        if (e < level) ends.push_back(e);
    }
    ends.push_back(level);
    std::size_t k = 1;
    while (k + 1 < ends.size() && !((g(ends[k - 1]) - volume) * (g(ends[k]) - volume) <= 0.0)) ++k;
    double lo = ends[k - 1], hi = ends[k];
    const bool rising = g(lo) <= g(hi);
    for (int i = 0; i < 200; ++i) {
        const double mid = lo + 0.5 * (hi - lo);
        if (!(lo < mid && mid < hi)) break;
        ((g(mid) < volume) == rising ? lo : hi) = mid;
    }
    return std::fabs(g(lo) - volume) <= std::fabs(g(hi) - volume) ? lo : hi;
}

}  // namespace

TEST_CASE(area_increment_h0_is_the_halving_h0_on_random_curves_and_a_gorge) {
    std::vector<Reservoir> reservoirs{{kGorge, 35.0}, {kWorked, 108.0}, {kSteep, 8.0}};
    for (const std::size_t points : std::array<std::size_t, 5>{4, 9, 40, 300, 3000}) {
        for (int round = 0; round < 5; ++round) {
            std::mt19937_64 rng(101 * points + static_cast<std::size_t>(round));
            reservoirs.push_back(random_reservoir(rng, points));
        }
    }
    int placed = 0;
    for (const Reservoir& r : reservoirs) {
        const double bottom_volume = area_increment_volume(r.curve, r.level, r.curve.elevation_m.front());
        const double top = interpolate_curve(r.curve, r.level).capacity_wan_m3;
        const AreaIncrementIndex index = area_increment_index(r.curve, r.level);
        std::mt19937_64 rng(9);
        for (int i = 0; i < 200; ++i) {
            const double volume = uniform(rng, bottom_volume, top) * (i % 7 == 0 ? 1.0 - 1e-12 : 1.0);
            if (!(volume > bottom_volume)) continue;
            const double want = halved_increment_h0(r.curve, r.level, volume);
            for (const AreaIncrementIndex* by : {&index, static_cast<const AreaIncrementIndex*>(nullptr)}) {
                const AreaIncrementPlacement got = place_by_area_increment(r.curve, r.level, volume, false, by);
                CHECK(got.ok);
                // The same crossing; rounding may move it by a few doubles.
                CHECK(std::fabs(got.zero_elevation_m - want) <= 1e-12 * std::max(1.0, std::fabs(want)));
                CHECK(std::fabs(area_increment_volume(r.curve, r.level, got.zero_elevation_m) - volume) <=
                      std::fabs(area_increment_volume(r.curve, r.level, want) - volume) + 1e-12 * volume);
            }
            ++placed;
        }
    }
    CHECK(placed > 3000);
}
