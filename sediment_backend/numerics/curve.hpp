// The elevation-area-capacity curve of a reservoir: validation, linear
// interpolation, evaluation levels and trapezoidal integration.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sediment {

// km² × m → 万m³ (1 km² × 1 m = 10⁶ m³ = 100 万m³).
inline constexpr double kAreaDepthToWanM3 = 100.0;

// Three columns of one curve, point i being (elevation_m[i], area_km2[i], capacity_wan_m3[i]).
struct Curve {
    std::vector<double> elevation_m;
    std::vector<double> area_km2;
    std::vector<double> capacity_wan_m3;
};

struct AreaCapacity {
    double area_km2;
    double capacity_wan_m3;
};

// The column lengths must be equal and at least 3.
void check_curve_lengths(std::size_t elevations, std::size_t areas, std::size_t capacities);

// Finite values, strictly rising elevations, no negative area or capacity,
// capacities that never fall by more than 1e-9. Lengths are checked first.
void validate_curve(const Curve& curve);

// Linear interpolation of y over ascending x at `at`, clamped to the end values
// outside [x.front(), x.back()]; NaN stays NaN. x and y are non-empty and of equal length.
double interpolate(std::span<const double> x, std::span<const double> y, double at) noexcept;

// Fails with the range message when the elevation lies outside the curve
// (a NaN passes); the curve itself is not checked again.
void check_elevation_in_range(const Curve& curve, double elevation_m);

// Area and capacity at an elevation inside the curve's range.
AreaCapacity interpolate_curve(const Curve& curve, double elevation_m);

// The normal level must lie above the lowest point and at most at the highest.
void check_normal_level(const Curve& curve, double normal_level_m);

// Ascending, duplicate-free: every curve elevation not above the normal level,
// the normal level, and `extra` when it lies between the bottom and the normal level.
std::vector<double> evaluation_levels(const Curve& curve, double normal_level_m, std::optional<double> extra);

// Cumulative trapezoidal volume in 万m³ at every level (0 at the first).
std::vector<double> cumulative_trapezoid_wan_m3(std::span<const double> levels, std::span<const double> areas_km2);

}  // namespace sediment
