// The routing pass as a C++ function of the library's own numerics, for code
// that links those numerics directly instead of loading the shared library.
// Parameters, results and status codes are those of rvl_route_pass_bound_v1
// (ravonel.h), which only forwards to it.
#pragma once

#include <cstdint>

namespace ravonel {

std::int32_t route_pass_bound(
    const double* inflow, std::uint64_t n_steps, const double* curve_level, std::uint64_t n_curve,
    const double* curve_storage, const double* outflow_table, std::uint64_t n_regimes,
    const double* regime_levels, std::uint64_t n_regime_levels, double start_storage,
    double start_level, const double* limit_levels, std::uint64_t n_limit_levels,
    const double* limit_outflows, std::uint64_t n_limit_outflows, const double* dt,
    std::uint64_t n_dt, std::uint64_t rise_steps, double max_outflow,
    std::int32_t uncapped_after_rise, std::int32_t cap_table_points, double* out_outflow,
    double* out_storage, double* out_level, std::int32_t* out_regime) noexcept;

}  // namespace ravonel
