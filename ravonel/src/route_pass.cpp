// The exported routing pass: entry checks, start point, the per-step regime
// solve, the lower storage bound and the outputs.
#include "ravonel.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "numerics.hpp"

namespace {

using ravonel::count_t;

constexpr double at_bound_tolerance = 1e-9;  // storage within this of the bound is at it
constexpr double pass_through_tolerance = 0.001;

// Largest element count of a double array that fits in the address space. A
// larger count cannot describe a real array, and indexing by it could wrap.
constexpr count_t max_doubles = static_cast<count_t>(PTRDIFF_MAX) / sizeof(double);

// Regime indices are reported as int32_t, so at most 2^31 regimes.
constexpr count_t max_regimes = static_cast<count_t>(INT32_MAX) + 1;

struct Counts {
    count_t n_steps, n_curve, n_regimes, n_regime_levels, n_limit_levels, n_limit_outflows, n_dt;
};

int32_t check_counts(const Counts& c, const double* regime_levels, const double* limit_levels,
                     const double* limit_outflows) noexcept {
    if (c.n_steps < 2 || c.n_curve < 2 || c.n_dt != c.n_steps || c.n_steps > max_doubles ||
        c.n_curve > max_doubles) {
        return RVL_E_POINT_COUNT;
    }
    // n_regimes != 0 here, so a wrapped n_regime_levels + 1 (= 0) also fails.
    if (c.n_regimes == 0 || c.n_regimes != c.n_regime_levels + 1 || c.n_regimes > max_regimes ||
        c.n_regimes > max_doubles / c.n_curve) {
        return RVL_E_REGIME_COUNT;
    }
    if (c.n_regime_levels > 0 && regime_levels == nullptr) {
        return RVL_E_REGIME_LEVELS_ABSENT;
    }
    if (c.n_limit_levels > 0 && (limit_levels == nullptr || c.n_limit_levels > max_doubles)) {
        return RVL_E_LIMIT_LEVELS_ABSENT;
    }
    if (c.n_limit_outflows > 0 && (limit_outflows == nullptr || c.n_limit_outflows > max_doubles)) {
        return RVL_E_LIMIT_OUTFLOWS_ABSENT;
    }
    return RVL_OK;
}

}  // namespace

extern "C" RAVONEL_API int32_t RAVONEL_CALL rvl_route_pass_bound_v1(
    const double* inflow, uint64_t n_steps, const double* curve_level, uint64_t n_curve,
    const double* curve_storage, const double* outflow_table, uint64_t n_regimes,
    const double* regime_levels, uint64_t n_regime_levels, double start_storage,
    double start_level, const double* limit_levels, uint64_t n_limit_levels,
    const double* limit_outflows, uint64_t n_limit_outflows, const double* dt, uint64_t n_dt,
    uint64_t rise_steps, double max_outflow, int32_t uncapped_after_rise,
    int32_t cap_table_points, double* out_outflow, double* out_storage, double* out_level,
    int32_t* out_regime) {
    using namespace ravonel;

    if (inflow == nullptr || curve_level == nullptr || curve_storage == nullptr ||
        outflow_table == nullptr || dt == nullptr || out_outflow == nullptr ||
        out_storage == nullptr || out_level == nullptr || out_regime == nullptr) {
        return RVL_E_NULL_POINTER;
    }
    const Counts counts{n_steps, n_curve, n_regimes, n_regime_levels,
                        n_limit_levels, n_limit_outflows, n_dt};
    if (const int32_t status = check_counts(counts, regime_levels, limit_levels, limit_outflows);
        status != RVL_OK) {
        return status;
    }

    const Curve curve{curve_storage, curve_level, n_curve};
    const BandLimits bands{limit_levels, n_limit_levels, limit_outflows, n_limit_outflows};
    const bool uncapped = uncapped_after_rise != 0;
    const bool cap_points = cap_table_points != 0;

    std::fill(out_outflow, out_outflow + n_steps, 0.0);
    std::fill(out_storage, out_storage + n_steps, 0.0);
    std::fill(out_level, out_level + n_steps, 0.0);
    std::fill(out_regime, out_regime + n_steps, 0);

    // Point 0: the start state as given.
    count_t regime = regime_for_level(start_level, regime_levels, n_regime_levels);
    out_storage[0] = start_storage;
    out_level[0] = start_level;
    out_regime[0] = static_cast<int32_t>(regime);
    double outflow = 0.0;
    double storage = start_storage;

    for (count_t i = 1; i < n_steps; ++i) {
        const Step step{(inflow[i] + inflow[i - 1]) * 0.5, outflow, storage, dt[i]};
        const bool rising = i <= rise_steps;
        const bool plain = !uncapped && !rising && n_limit_outflows == 0;
        Constraints rules{bands, 0.0, false, cap_points, max_outflow};
        if (rising) {
            rules.flow_cap = inflow[i];
            rules.flow_cap_applies = true;
        } else if (!uncapped) {
            rules.flow_cap = max_outflow;
            rules.flow_cap_applies = true;
        }

        // Solve under the current regime; when the end level reaches a higher
        // regime, solve again under that one. The regime only rises.
        double outflow_end = 0.0;
        double storage_end = 0.0;
        for (;;) {
            if (regime >= n_regimes) {
                return RVL_E_REGIME_IN_SOLVE;
            }
            const double* row = outflow_table + regime * n_curve;
            outflow_end = plain ? solve_outflow_plain(step, curve, row)
                                : solve_outflow_constrained(step, curve, row, rules);
            storage_end = (step.mean_inflow - (outflow_end + step.start_outflow) * 0.5) * step.dt +
                          step.start_storage;
            const double level = interpolate_linear(storage_end, curve_storage, curve_level, n_curve);
            const count_t raised =
                std::max(regime, regime_for_level(level, regime_levels, n_regime_levels));
            if (raised == regime) {
                break;
            }
            regime = raised;
        }

        // Lower storage bound: at the bound the reservoir passes at most the
        // inflow; above it, it may release down to the bound but not below.
        if (step.dt > 0.0) {
            const double q = inflow[i];
            const bool at_bound = step.start_storage <= start_storage + at_bound_tolerance;
            if (at_bound && std::fabs(outflow_end - q) <= pass_through_tolerance) {
                outflow_end = q;
            } else if (storage_end < start_storage) {
                const double p = std::max(0.0, q);
                if (at_bound) {
                    outflow_end = std::min(p, outflow_end);
                } else {
                    const double m = std::max(
                        0.0, 2.0 * (step.mean_inflow - (start_storage - step.start_storage) / step.dt) -
                                 step.start_outflow);
                    outflow_end = std::min(std::max(p, m), outflow_end);
                }
            }
        }

        outflow = outflow_end;
        storage = (step.mean_inflow - (outflow + step.start_outflow) * 0.5) * step.dt +
                  step.start_storage;
        if (storage < start_storage) {
            storage = start_storage;
        }
        if (storage < curve_storage[0]) {
            storage = curve_storage[0];
        }
        const double level = interpolate_linear(storage, curve_storage, curve_level, n_curve);
        out_outflow[i] = outflow;
        out_storage[i] = storage;
        out_level[i] = level;
        regime = std::max(regime, regime_for_level(level, regime_levels, n_regime_levels));
        if (regime >= n_regimes) {
            return RVL_E_REGIME_AFTER_STEP;
        }
        out_regime[i] = static_cast<int32_t>(regime);
    }
    return RVL_OK;
}
