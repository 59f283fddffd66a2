// Numeric building blocks of the routing pass: curve lookups, the regime for
// a level, band outflow limits and the two end-of-step outflow solvers.
//
// All functions are pure: they read caller-owned arrays within the given
// counts, allocate nothing and keep no state. The arithmetic is written in a
// fixed operation order so that results are reproducible to the last bit;
// the library is compiled without floating-point contraction for the same
// reason.
#pragma once

#include <cstdint>

namespace ravonel {

using count_t = std::uint64_t;

// Reservoir curve: n >= 2 points, storage strictly increasing (the abscissa of
// every lookup), level the water level at each point.
struct Curve {
    const double* storage;
    const double* level;
    count_t n;
};

// One step's context for a solver: E, H, F and the step length.
struct Step {
    double mean_inflow;     // E: mean inflow over the step
    double start_outflow;   // H: outflow at the start of the step
    double start_storage;   // F: storage at the start of the step
    double dt;              // step length
};

// Outflow limits by level band.
struct BandLimits {
    const double* levels;
    count_t n_levels;
    const double* outflows;
    count_t n_outflows;
};

// Rules that only the constrained solver applies.
struct Constraints {
    BandLimits bands;
    double flow_cap;        // L
    bool flow_cap_applies;
    bool cap_table_points;  // cap the table points instead of the result
    double max_outflow;
};

// y at x, linear between points and linearly extrapolated beyond either end.
// xs ascending, n >= 2.
double interpolate_linear(double x, const double* xs, const double* ys, count_t n) noexcept;

// As interpolate_linear, but each ordinate used is first capped:
// ys[k] -> min(b, min(ys[k], a)).
double interpolate_capped(double x, const double* xs, const double* ys, count_t n,
                          double a, double b) noexcept;

// Number of thresholds <= level (thresholds ascending; n may be 0).
count_t regime_for_level(double level, const double* thresholds, count_t n) noexcept;

// Outflow limit at a level, +infinity when no band applies.
double band_outflow_limit(double level, const double* limit_levels, count_t n_levels,
                          const double* limit_outflows, count_t n_outflows) noexcept;

// End-of-step outflow (>= 0) under the regime row alone.
double solve_outflow_plain(const Step& step, const Curve& curve, const double* row) noexcept;

// End-of-step outflow (>= 0) under the regime row, band limits and caps.
double solve_outflow_constrained(const Step& step, const Curve& curve, const double* row,
                                 const Constraints& rules) noexcept;

}  // namespace ravonel
