#include "numerics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ravonel {
namespace {

constexpr int max_iterations = 200;
constexpr double converged = 0.001;      // |trial - relation| that ends a solve
constexpr double min_bracket = 1e-6;     // bracket width that ends a solve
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

// Storage brought into the curve's range for a lookup.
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

// Storage at the end of the step for end outflow a.
double end_storage(const Step& step, double a) noexcept {
    return (step.mean_inflow - (a + step.start_outflow) * 0.5) * step.dt + step.start_storage;
}

// Bisection for the fixed point a = relation(clamped end storage for a).
// relation falls as a grows, so a value above the trial raises the lower end.
template <class Relation>
double bisect(const Step& step, const Curve& curve, double hi, Relation relation) noexcept {
    double lo = 0.0;
    for (int iteration = 0; iteration < max_iterations; ++iteration) {
        const double a = (hi + lo) * 0.5;
        const double v = relation(clamp_to_curve(end_storage(step, a), curve));
        if (v > a) {
            lo = a;
        } else {
            hi = a;
        }
        if (std::fabs(a - v) < converged) {
            return std::max(0.0, std::min(a, v));
        }
        if (hi - lo < min_bracket) {
            break;
        }
    }
    return lo;
}

}  // namespace

double interpolate_linear(double x, const double* xs, const double* ys, count_t n) noexcept {
    return interpolate(x, xs, n, [ys](count_t k) noexcept { return ys[k]; });
}

double interpolate_capped(double x, const double* xs, const double* ys, count_t n, double a,
                          double b) noexcept {
    return interpolate(x, xs, n,
                       [ys, a, b](count_t k) noexcept { return std::min(b, std::min(ys[k], a)); });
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

double band_outflow_limit(double level, const double* limit_levels, count_t n_levels,
                          const double* limit_outflows, count_t n_outflows) noexcept {
    if (n_outflows == 0) {
        return std::numeric_limits<double>::infinity();
    }
    double limit = std::numeric_limits<double>::infinity();
    const count_t n_bands = std::min(n_outflows, n_levels);
    for (count_t k = 0; k < n_bands; ++k) {
        if (limit_levels[k] > level) {
            limit = std::min(limit_outflows[k], limit);
        }
    }
    if (n_outflows > n_levels && (n_levels == 0 || level >= limit_levels[n_levels - 1])) {
        limit = std::min(limit_outflows[n_levels], limit);
    }
    return limit;
}

double solve_outflow_plain(const Step& step, const Curve& curve, const double* row) noexcept {
    const double hi = std::max(min_upper, 2.0 * row[curve.n - 1]);
    return bisect(step, curve, hi, [&curve, row](double u) noexcept {
        return interpolate_linear(u, curve.storage, row, curve.n);
    });
}

double solve_outflow_constrained(const Step& step, const Curve& curve, const double* row,
                                 const Constraints& rules) noexcept {
    double hi = std::max(min_upper, 2.0 * row[curve.n - 1]);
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
    return bisect(step, curve, hi, [&curve, row, &rules, &bands](double u) noexcept {
        const double level = interpolate_linear(u, curve.storage, curve.level, curve.n);
        const double limit =
            band_outflow_limit(level, bands.levels, bands.n_levels, bands.outflows, bands.n_outflows);
        double v = rules.cap_table_points
                       ? interpolate_capped(u, curve.storage, row, curve.n, rules.max_outflow, limit)
                       : std::min(limit, interpolate_linear(u, curve.storage, row, curve.n));
        if (rules.flow_cap_applies) {
            v = std::min(rules.flow_cap, v);
        }
        return v;
    });
}

}  // namespace ravonel
