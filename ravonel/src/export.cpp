// The library's one exported function: the routing pass under its C name.
#include "ravonel.h"

#include "route_pass.hpp"

extern "C" RAVONEL_API int32_t RAVONEL_CALL rvl_route_pass_bound_v1(
    const double* inflow, uint64_t n_steps, const double* curve_level, uint64_t n_curve,
    const double* curve_storage, const double* outflow_table, uint64_t n_regimes,
    const double* regime_levels, uint64_t n_regime_levels, double start_storage,
    double start_level, const double* limit_levels, uint64_t n_limit_levels,
    const double* limit_outflows, uint64_t n_limit_outflows, const double* dt, uint64_t n_dt,
    uint64_t rise_steps, double max_outflow, int32_t uncapped_after_rise,
    int32_t cap_table_points, double* out_outflow, double* out_storage, double* out_level,
    int32_t* out_regime) {
    return ravonel::route_pass_bound(inflow, n_steps, curve_level, n_curve, curve_storage,
                                     outflow_table, n_regimes, regime_levels, n_regime_levels,
                                     start_storage, start_level, limit_levels, n_limit_levels,
                                     limit_outflows, n_limit_outflows, dt, n_dt, rise_steps,
                                     max_outflow, uncapped_after_rise, cap_table_points,
                                     out_outflow, out_storage, out_level, out_regime);
}
