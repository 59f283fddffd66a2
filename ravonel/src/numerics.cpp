#include "numerics.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>

#include "bisection.hpp"

namespace ravonel {
namespace {

constexpr double min_upper = 10000.0;    // smallest upper bracket

// First index k in [0, n] with xs[k] >= x. Every probe lies below n whatever
// the values (even unsorted or NaN), so the search never leaves the array.
count_t first_not_below(const double* xs, count_t n, double x) noexcept {
    count_t first = 0;
    count_t count = n;
    while (count > 0) {
        const count_t half = count / 2;
        if (xs[first + half] < x) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return first;
}

// The three cases of a curve lookup, with the ordinate at index k given by
// ordinate(k). Slope first, then times the offset, then plus the left
// ordinate.
template <class Ordinate>
double interpolate(double x, const double* xs, count_t n, Ordinate ordinate) noexcept {
    if (x < xs[0]) {
        return (ordinate(1) - ordinate(0)) / (xs[1] - xs[0]) * (x - xs[0]) + ordinate(0);
    }
    if (x > xs[n - 1]) {
        return (ordinate(n - 1) - ordinate(n - 2)) / (xs[n - 1] - xs[n - 2]) * (x - xs[n - 2]) +
               ordinate(n - 2);
    }
    count_t k = first_not_below(xs, n, x);
    if (k == 0) {
        return ordinate(0);
    }
    // x <= xs[n - 1] here, so k < n; kept as a guard for inconsistent curves.
    k = std::min(k, n - 1);
    if (xs[k] == x) {
        return ordinate(k);
    }
    return (ordinate(k) - ordinate(k - 1)) / (xs[k] - xs[k - 1]) * (x - xs[k - 1]) +
           ordinate(k - 1);
}

auto plain_ordinate(const double* ys) noexcept {
    return [ys](count_t k) noexcept { return ys[k]; };
}

auto capped_ordinate(const double* ys, double a, double b) noexcept {
    return [ys, a, b](count_t k) noexcept { return std::min(b, std::min(ys[k], a)); };
}

bool strictly_increasing(const double* xs, count_t n) noexcept {
    bool increasing = true;
    for (count_t k = 1; k < n; ++k) {
        increasing &= xs[k - 1] < xs[k];  // false for NaN as well
    }
    return increasing;
}

// bisect_values for the fixed point a = relation(clamped end storage for a).
template <class Relation>
double bisect(const Step& step, const Curve& curve, double hi, Relation relation) noexcept {
    return bisect_values(hi, [&](double a) noexcept {
        return relation(clamp_to_curve(end_storage(step, a), curve));
    });
}

// The same bisection, iterations in pairs: the trial of an iteration and the
// two trials that can follow it, (hi + a) / 2 if the lower end moves up to a
// and (a + lo) / 2 if the upper end moves down, depend only on the bracket,
// so all three are evaluated before either decision is taken. They do not
// wait for each other, which halves the chain of dependent arithmetic per
// iteration; the one not taken is discarded. Trials, decisions and result
// are those of bisect. Worth it where the relation is cheap: a relation that
// costs more than the chain's latency only makes the third evaluation wait.
//
// The relation here is the outflow row alone. Once both ends of the bracket
// are trials whose storages lie strictly inside the segment kept for the
// row, so does the storage of every later trial: the end storage falls (or,
// for dt <= 0, rises or stays) with the outflow, in floating point too, as
// every operation in it rounds monotonically. Those trials need neither the
// clamp to the curve (which leaves them as they are) nor the segment check,
// and the lookup is the kept segment's slope times the offset plus its left
// ordinate, as the tracker computes it; the tracker keeps what it had.
struct Pair {
    double lo;
    double hi;
    double result;
    double lo_storage;  // storage of the trial at lo, NaN while lo is not one
    double hi_storage;  // the same for hi
};

// One pair of iterations with the value of a trial from value(a, storage),
// which also gives the trial's storage. True when the solve ends.
template <class Value>
RAVONEL_INLINE bool pair_of_iterations(Pair& p, Value value) noexcept {
    const double a = (p.hi + p.lo) * 0.5;
    const double a_up = (p.hi + a) * 0.5;
    const double a_down = (a + p.lo) * 0.5;
    double s_up, s, s_down;
    // In order of falling storage, so each lookup starts near the last.
    const double v_up = value(a_up, s_up);
    const double v = value(a, s);
    const double v_down = value(a_down, s_down);
    const bool up = v > a;
    p.lo_storage = up ? s : p.lo_storage;
    p.hi_storage = up ? p.hi_storage : s;
    const double a_next = up ? a_up : a_down;
    const double v_next = up ? v_up : v_down;
    const double s_next = up ? s_up : s_down;
    if (settle(a, v, p.lo, p.hi, p.result) || settle(a_next, v_next, p.lo, p.hi, p.result)) {
        return true;
    }
    const bool up_next = v_next > a_next;
    p.lo_storage = up_next ? s_next : p.lo_storage;
    p.hi_storage = up_next ? p.hi_storage : s_next;
    return false;
}

// One iteration of bisect with the value of a trial from value(a, storage).
template <class Value>
RAVONEL_INLINE bool one_iteration(Pair& p, Value value) noexcept {
    const double a = (p.hi + p.lo) * 0.5;
    double s;
    const double v = value(a, s);
    const bool up = v > a;
    p.lo_storage = up ? s : p.lo_storage;
    p.hi_storage = up ? p.hi_storage : s;
    return settle(a, v, p.lo, p.hi, p.result);
}

double bisect_plain_in_pairs(const Step& step, CurveTracker& tracker, const double* row,
                             double hi) noexcept {
    static_assert(max_iterations % 2 == 0, "iterations go in pairs");
    const Curve& curve = tracker.curve();
    Pair p{0.0, hi, 0.0, std::numeric_limits<double>::quiet_NaN(),
           std::numeric_limits<double>::quiet_NaN()};
    const auto looked_up = [&step, &curve, &tracker, row](double a, double& u) noexcept {
        u = clamp_to_curve(end_storage(step, a), curve);
        return tracker.outflow_at(u, row);
    };
    int iteration = 0;
    KeptChord chord{};
    for (; iteration < max_iterations; iteration += 2) {
        if (pair_of_iterations(p, looked_up)) {
            return p.result;
        }
        // One branch, taken once: the four comparisons are combined.
        if (tracker.kept_outflow_chord(row, chord) &&
            ((chord.left < p.lo_storage) & (chord.left < p.hi_storage) &
             (p.lo_storage < chord.right) & (p.hi_storage < chord.right))) {
            iteration += 2;
            break;
        }
    }
    const auto on_chord = [&step, &chord](double a, double& u) noexcept {
        u = end_storage(step, a);
        return chord.slope * (u - chord.left) + chord.left_ordinate;
    };
    for (; iteration < max_iterations; iteration += 2) {
        if (pair_of_iterations(p, on_chord)) {
            return p.result;
        }
    }
    return p.lo;
}

// First index m in [0, n] with pred(m) false, for a pred that is true on
// [0, m) and false on [m, n): probed first at hint and outwards from it in
// steps that double, then by halving what is left.
template <class Pred>
count_t partition_point_near(count_t hint, count_t n, Pred pred) noexcept {
    count_t lo = 0;  // pred holds below lo
    count_t hi = n;  // and fails from hi on
    hint = std::min(hint, n);
    if (hint < n && pred(hint)) {
        lo = hint + 1;
        for (count_t stride = 1; n - lo >= stride; stride *= 2) {
            const count_t probe = lo + stride - 1;
            if (!pred(probe)) {
                hi = probe;
                break;
            }
            lo = probe + 1;
        }
    } else {
        hi = hint;
        for (count_t stride = 1; hi >= stride; stride *= 2) {
            const count_t probe = hi - stride;
            if (pred(probe)) {
                lo = probe + 1;
                break;
            }
            hi = probe;
        }
    }
    while (lo < hi) {
        const count_t mid = lo + (hi - lo) / 2;
        if (pred(mid)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Where the solvers may decide trials without evaluating them: finite step
// values and a positive step length, so that the end storage falls (in
// floating point too) as the trial outflow grows.
bool end_storage_falls(const Step& step) noexcept {
    return step.dt > 0.0 && std::isfinite(step.dt) && std::isfinite(step.mean_inflow) &&
           std::isfinite(step.start_outflow) && std::isfinite(step.start_storage);
}

// The outflow whose end storage, looked up on the row, gives that outflow
// back, in real arithmetic and approximately: only the starting point of
// bisect_around, which checks it. Segment k of the curve holds the fixed
// point when row[k - 1] < A(xs[k - 1]) and row[k] >= A(xs[k]), A(s) being
// the end outflow that leaves storage s; beyond the curve's ends the lookup
// is the end point's value. `hint` is the segment found last time.
double fixed_point_guess(const Step& step, const Curve& curve, const double* row,
                         count_t& hint) noexcept {
    const double* xs = curve.storage;
    const count_t n = curve.n;
    const auto below = [&](count_t k) noexcept {
        return row[k] < outflow_leaving(step, xs[k]);
    };
    const count_t k = partition_point_near(hint, n, below);
    hint = k;
    if (k == 0) {
        return row[0];
    }
    if (k == n) {
        return row[n - 1];
    }
    const double slope = (row[k] - row[k - 1]) / (xs[k] - xs[k - 1]);
    const double reach = (step.mean_inflow - 0.5 * step.start_outflow) * step.dt +
                         step.start_storage - xs[k - 1];
    return (slope * reach + row[k - 1]) / (1.0 + 0.5 * slope * step.dt);
}

// Storage at which the curve's level first reaches `level` (approximately),
// NaN above the curve's top.
double storage_at_level(const Curve& curve, double level) noexcept {
    const count_t k = first_not_below(curve.level, curve.n, level);
    if (k == 0) {
        return curve.storage[0];
    }
    if (k == curve.n) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double* xs = curve.storage;
    const double* zs = curve.level;
    return xs[k - 1] + (level - zs[k - 1]) / (zs[k] - zs[k - 1]) * (xs[k] - xs[k - 1]);
}

// Lookups of every segment never fall as storage grows: finite points and
// ordinates that do not fall, and on each segment the lookup just below its
// right end (the largest the segment's slope gives, as the lookup's formula
// rises with the storage) not above that end's ordinate. The formula taken
// at the right end itself would be simpler, but there its rounded slope
// often overshoots by an ulp, and such a row would always fall back to the
// full bisection. On a strictly increasing curve the lookup then rises with
// the storage in floating point too. Every segment is checked, without a way
// out early, so that the loop has no branches.
bool lookups_rise(const double* xs, const double* ys, count_t n) noexcept {
    // The largest double below a finite x, as std::nextafter(x, -inf) gives
    // it, without the library call.
    const auto below = [](double x) noexcept {
        if (x == 0.0) {
            return -std::numeric_limits<double>::denorm_min();
        }
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
        return std::bit_cast<double>(x > 0.0 ? bits - 1 : bits + 1);
    };
    bool rises = std::isfinite(xs[0]) && std::isfinite(ys[0]);
    for (count_t k = 1; k < n; ++k) {
        const double x = below(xs[k]);
        const double slope = (ys[k] - ys[k - 1]) / (xs[k] - xs[k - 1]);
        const bool overshoots = x > xs[k - 1] && !(slope * (x - xs[k - 1]) + ys[k - 1] <= ys[k]);
        rises &= std::isfinite(xs[k]) & std::isfinite(ys[k]) & (ys[k - 1] <= ys[k]) & !overshoots;
    }
    return rises;
}

}  // namespace

double interpolate_linear(double x, const double* xs, const double* ys, count_t n) noexcept {
    return interpolate(x, xs, n, plain_ordinate(ys));
}

double interpolate_capped(double x, const double* xs, const double* ys, count_t n, double a,
                          double b) noexcept {
    return interpolate(x, xs, n, capped_ordinate(ys, a, b));
}

double clamp_to_curve(double storage, const Curve& curve) noexcept {
    double u = storage;
    if (u < curve.storage[0]) {
        u = curve.storage[0];
    }
    if (u > curve.storage[curve.n - 1]) {
        u = curve.storage[curve.n - 1];
    }
    return u;
}

double plain_upper(const Curve& curve, const double* row) noexcept {
    return std::max(min_upper, 2.0 * row[curve.n - 1]);
}

double constrained_upper(const Step& step, const Curve& curve, const double* row,
                         const Constraints& rules) noexcept {
    double hi = plain_upper(curve, row);
    hi = std::max(2.0 * step.mean_inflow + step.start_outflow, hi);
    if (rules.flow_cap_applies) {
        hi = std::max(2.0 * rules.flow_cap, hi);
    }
    const BandLimits& bands = rules.bands;
    if (bands.n_outflows > 0) {
        double largest = bands.outflows[0];
        for (count_t k = 1; k < bands.n_outflows; ++k) {
            if (bands.outflows[k] > largest) {
                largest = bands.outflows[k];
            }
        }
        hi = std::max(2.0 * largest, hi);
    }
    return hi;
}

CurveTracker::CurveTracker(const Curve& curve) noexcept
    : curve_(curve), increasing_(strictly_increasing(curve.storage, curve.n)) {}

template <class Ordinate>
double CurveTracker::search(double x, SegmentSlope& kept, Ordinate ordinate) noexcept {
    const double* xs = curve_.storage;
    const count_t n = curve_.n;
    if (increasing_ && x == xs[0]) {
        // On the first point, where the solve's trials below the curve are
        // clamped: interpolate's search would end at index 0.
        kept.k = 0;
        return ordinate(0);
    }
    if (!increasing_ || !(x > xs[0]) || x > xs[n - 1]) {
        // Beyond either end, on the first point, NaN, or a curve whose
        // segments are not kept.
        kept.k = 0;
        return interpolate(x, xs, n, ordinate);
    }
    // interpolate's last case, on the segment that holds x.
    const count_t k = segment(x);
    if (xs[k] == x) {
        kept.k = 0;
        return ordinate(k);
    }
    kept.k = k;
    kept.slope = (ordinate(k) - ordinate(k - 1)) / (xs[k] - xs[k - 1]);
    return kept.slope * (x - xs[k - 1]) + ordinate(k - 1);
}

double CurveTracker::level_search(double storage) noexcept {
    level_.ys = curve_.level;
    return search(storage, level_, plain_ordinate(curve_.level));
}

double CurveTracker::outflow_search(double storage, const double* row) noexcept {
    outflow_.ys = row;
    return search(storage, outflow_, plain_ordinate(row));
}

double CurveTracker::capped_search(double storage, const double* row, double a,
                                   double b) noexcept {
    capped_.ys = row;
    capped_.a = std::bit_cast<std::uint64_t>(a);
    capped_.b = std::bit_cast<std::uint64_t>(b);
    return search(storage, capped_, capped_ordinate(row, a, b));
}

count_t CurveTracker::segment(double x) noexcept {
    // xs[k - 1] < x <= xs[k] holds for one k only, the one the binary search
    // finds. Widen a bracket xs[below] < x <= xs[above] from the last segment
    // in steps that double, then search inside it, so that a storage near the
    // last one takes few probes.
    const double* xs = curve_.storage;
    const count_t top = curve_.n - 1;
    const count_t last = last_;
    count_t below = 0;
    count_t above = top;
    if (last == 0) {
        // First search of the pass: the whole curve.
    } else if (x > xs[last]) {
        below = last;
        for (count_t stride = 1; top - below > stride; stride *= 2) {
            const count_t probe = below + stride;
            if (!(xs[probe] < x)) {
                above = probe;
                break;
            }
            below = probe;
        }
    } else if (xs[last - 1] < x) {
        return last;
    } else {
        above = last - 1;
        for (count_t stride = 1; above > stride; stride *= 2) {
            const count_t probe = above - stride;
            if (xs[probe] < x) {
                below = probe;
                break;
            }
            above = probe;
        }
    }
    // xs[below] < x <= xs[above]: a search of a fixed number of probes for
    // the bracket's length, without branches to guess (the curve is strictly
    // increasing, so any search finds the same segment).
    const double* first = xs + below + 1;
    count_t length = above - below;
    while (length > 1) {
        const count_t half = length / 2;
        first += static_cast<count_t>(first[half - 1] < x) * half;
        length -= half;
    }
    last_ = static_cast<count_t>(first - xs);
    return last_;
}

count_t regime_for_level(double level, const double* thresholds, count_t n) noexcept {
    // First index whose threshold is greater than the level.
    count_t first = 0;
    count_t count = n;
    while (count > 0) {
        const count_t half = count / 2;
        if (thresholds[first + half] > level) {
            count = half;
        } else {
            first += half + 1;
            count -= half + 1;
        }
    }
    return first;
}

bool band_limit_rises(const BandLimits& bands) noexcept {
    const count_t n_bands = std::min(bands.n_outflows, bands.n_levels);
    for (count_t k = 0; k < n_bands; ++k) {
        if (std::isnan(bands.levels[k]) || std::isnan(bands.outflows[k])) {
            return false;
        }
    }
    if (bands.n_outflows <= bands.n_levels || bands.n_levels == 0) {
        // A minimum over the bands above the level, which lose members as
        // it rises; or one constant band.
        return bands.n_outflows == 0 || !std::isnan(bands.outflows[0]);
    }
    // The last band's outflow joins the minimum from the last level on: the
    // limit must not fall there.
    const double top = bands.levels[bands.n_levels - 1];
    const double joining = bands.outflows[bands.n_levels];
    if (std::isnan(top) || std::isnan(joining)) {
        return false;
    }
    double before = std::numeric_limits<double>::infinity();
    double from = joining;
    for (count_t k = 0; k < n_bands; ++k) {
        if (bands.levels[k] >= top) {
            before = std::min(bands.outflows[k], before);
        }
        if (bands.levels[k] > top) {
            from = std::min(bands.outflows[k], from);
        }
    }
    return from >= before;
}

bool CurveTracker::rises(const double* ys) noexcept {
    RiseCheck& check = ys == curve_.level ? level_check_ : row_check_;
    if (check.ys != ys) {
        check = RiseCheck{ys, 0, -1};
    }
    if (check.state < 0) {
        if (++check.asked < 1 + curve_.n / 128) {
            return false;
        }
        check.state = increasing_ && lookups_rise(curve_.storage, ys, curve_.n) ? 1 : 0;
    }
    return check.state == 1;
}

double solve_outflow_plain(const Step& step, CurveTracker& curve, const double* row) noexcept {
    const Curve& shape = curve.curve();
    const double hi = plain_upper(shape, row);
    if (end_storage_falls(step) && curve.rises(row)) {
        const auto value = [&](double a) noexcept {
            return curve.outflow_at(clamp_to_curve(end_storage(step, a), shape), row);
        };
        const double guess = fixed_point_guess(step, shape, row, curve.fixed_point_hint());
        double result = 0.0;
        if (bisect_around(hi, guess, value, result)) {
            return result;
        }
    }
    return bisect_plain_in_pairs(step, curve, row, hi);
}

namespace {

// Bands the guess walks up at most. Each round reads every band twice, so
// the guess costs at most 2 * max_guess_rounds * n_levels reads, a fraction
// of what a full bisection reads (the band limit of every trial); a fixed
// point further up is left to bisect_around's check, which then falls back
// to that bisection.
constexpr count_t max_guess_rounds = 4;

// The fixed point of the constrained relation, approximately (see
// fixed_point_guess): the smaller of the row's fixed point and the flow cap,
// or lower where the band limit of the level binds: at the limit's value
// while the level stays in its band, else where the level reaches the band's
// top, and so on upwards, for at most max_guess_rounds bands.
double constrained_guess(const Step& step, CurveTracker& curve, const double* row,
                         const Constraints& rules) noexcept {
    const Curve& shape = curve.curve();
    double a = fixed_point_guess(step, shape, row, curve.fixed_point_hint());
    if (rules.flow_cap_applies) {
        a = std::min(rules.flow_cap, a);
    }
    const BandLimits& bands = rules.bands;
    if (bands.n_outflows == 0) {
        return a;
    }
    double level = curve.level_at(clamp_to_curve(end_storage(step, a), shape));
    for (count_t round = 0; round <= bands.n_levels && round < max_guess_rounds; ++round) {
        const double limit = band_outflow_limit(level, bands.levels, bands.n_levels,
                                                bands.outflows, bands.n_outflows);
        if (!(limit < a)) {
            return a;
        }
        double next = std::numeric_limits<double>::infinity();
        for (count_t k = 0; k < bands.n_levels; ++k) {
            if (bands.levels[k] > level) {
                next = std::min(bands.levels[k], next);
            }
        }
        const double s = storage_at_level(shape, next);
        if (!(s <= shape.storage[shape.n - 1])) {
            return limit;
        }
        const double at_next = outflow_leaving(step, s);
        if (!(at_next > limit)) {
            return limit;
        }
        a = at_next;
        level = next;
    }
    return a;
}

}  // namespace

double solve_outflow_constrained(const Step& step, CurveTracker& curve, const double* row,
                                 const Constraints& rules) noexcept {
    const double hi = constrained_upper(step, curve.curve(), row, rules);
    const auto capped = [&rules](double v) noexcept {
        return rules.flow_cap_applies ? std::min(rules.flow_cap, v) : v;
    };
    const BandLimits& bands = rules.bands;
    const auto band_limit = [&bands](double level) noexcept {
        return band_outflow_limit(level, bands.levels, bands.n_levels, bands.outflows,
                                  bands.n_outflows);
    };
    if (rules.cap_table_points) {
        return bisect(step, curve.curve(), hi, [&](double u) noexcept {
            const double level = curve.level_at(u);
            return capped(curve.capped_outflow_at(u, row, rules.max_outflow, band_limit(level)));
        });
    }
    const Curve& shape = curve.curve();
    if (rules.bands_rise && end_storage_falls(step) &&
        curve.rises(row) && (bands.n_outflows == 0 || curve.rises(shape.level))) {
        const auto value = [&](double a) noexcept {
            const double u = clamp_to_curve(end_storage(step, a), shape);
            if (bands.n_outflows == 0) {
                return capped(curve.outflow_at(u, row));
            }
            return capped(std::min(band_limit(curve.level_at(u)), curve.outflow_at(u, row)));
        };
        double result = 0.0;
        if (bisect_around(hi, constrained_guess(step, curve, row, rules), value, result)) {
            return result;
        }
    }
    // As bisect, with the same shortcut as bisect_plain_in_pairs: once both
    // ends of the bracket are trials strictly inside the one segment that the
    // level and the outflow row both keep, the later trials take the kept
    // slopes directly.
    Pair p{0.0, hi, 0.0, std::numeric_limits<double>::quiet_NaN(),
           std::numeric_limits<double>::quiet_NaN()};
    const auto looked_up = [&](double a, double& u) noexcept {
        u = clamp_to_curve(end_storage(step, a), shape);
        const double level = curve.level_at(u);
        return capped(std::min(band_limit(level), curve.outflow_at(u, row)));
    };
    int iteration = 0;
    KeptChord level{};
    KeptChord outflow{};
    for (; iteration < max_iterations; ++iteration) {
        if (one_iteration(p, looked_up)) {
            return p.result;
        }
        if (curve.kept_level_chord(level) && curve.kept_outflow_chord(row, outflow) &&
            ((level.left == outflow.left) & (level.right == outflow.right) &
             (outflow.left < p.lo_storage) & (outflow.left < p.hi_storage) &
             (p.lo_storage < outflow.right) & (p.hi_storage < outflow.right))) {
            ++iteration;
            break;
        }
    }
    const auto on_chords = [&](double a, double& u) noexcept {
        u = end_storage(step, a);
        const double z = level.slope * (u - level.left) + level.left_ordinate;
        return capped(
            std::min(band_limit(z), outflow.slope * (u - outflow.left) + outflow.left_ordinate));
    };
    for (; iteration < max_iterations; ++iteration) {
        if (one_iteration(p, on_chords)) {
            return p.result;
        }
    }
    return p.lo;
}

}  // namespace ravonel
