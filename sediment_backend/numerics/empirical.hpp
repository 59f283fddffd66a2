// The empirical area-reduction solver: scans candidate zero-capacity
// elevations, finds the one whose deposit matches the target volume and
// distributes that deposit over the points of the curve.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "candidates.hpp"
#include "classification.hpp"
#include "curve.hpp"
#include "trial.hpp"

namespace sediment {

inline constexpr double kDefaultRelativeTolerance = 0.0001;
inline constexpr long long kDefaultScanPoints = 4000;

struct DistributionRowValues {
    double elevation_m;
    double original_area_km2;
    double original_capacity_wan_m3;
    double sediment_area_km2;
    double sediment_volume_wan_m3;
    double revised_area_km2;
    double revised_capacity_wan_m3;
};

// One row per curve point, in curve order. Fails when a revised area or
// capacity is negative beyond the allowances (-1e-7 km², -1e-5 万m³).
std::vector<DistributionRowValues> distribution_rows(const Curve& curve, double normal_level_m,
                                                     double total_volume_wan_m3, std::span<const double> levels,
                                                     std::span<const double> sediment_area,
                                                     std::span<const double> sediment_volume);

// max(1e-6, max(1, target) · relative_tolerance).
double solver_tolerance(double target_wan_m3, double relative_tolerance);

struct SolveRequest {
    double normal_level_m;
    double target_volume_wan_m3;
    long long requested_type = 0;  // 0: the classified type
    double relative_tolerance = kDefaultRelativeTolerance;
    long long scan_points = kDefaultScanPoints;
    ScanKernel scan_kernel = ScanKernel::Envelope;  // the same outcome by either
};

struct SolveOutcome {
    Classification classification;  // as classified (the binding names the type)
    int reservoir_type = 0;         // the type solved for
    bool ok = false;
    double feasible_min_wan_m3 = 0.0;
    double feasible_max_wan_m3 = 0.0;
    double zero_capacity_elevation_m = 0.0;  // when ok
    double computed_volume_wan_m3 = 0.0;     // when ok
    std::vector<DistributionRowValues> rows;  // when ok
    std::string message;
};

// The whole solver; errors are raised as NumericError.
SolveOutcome solve_empirical_area_reduction(const Curve& curve, const SolveRequest& request);

}  // namespace sediment
