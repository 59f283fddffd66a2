// One candidate zero-capacity elevation h₀ of the empirical area-reduction
// method: the reservoir is filled completely up to h₀ and, from h₀ to the
// normal level H, holds a deposit whose area follows the type curve scaled to
// meet the original area at h₀.
#pragma once

#include <vector>

#include "classification.hpp"
#include "curve.hpp"

namespace sediment {

// Largest excess of deposit area over original area that still counts as valid (km²).
inline constexpr double kGeometryAllowanceKm2 = 1e-8;

struct Trial {
    double zero_elevation_m = 0.0;
    double total_volume_wan_m3 = 0.0;  // deposit up to H, +inf for a degenerate trial
    std::vector<double> levels;        // ascending, from the curve bottom to H
    std::vector<double> original_area;
    std::vector<double> original_capacity;
    std::vector<double> sediment_area;
    std::vector<double> sediment_volume;  // cumulative
    double geometry_violation_km2 = 0.0;

    [[nodiscard]] bool valid() const noexcept { return geometry_violation_km2 <= kGeometryAllowanceKm2; }
};

// What a scan needs to know of a trial.
struct TrialSummary {
    double total_volume_wan_m3;
    bool valid;
};

// Evaluates trials for one curve, normal level and type. Everything that does
// not depend on h₀ (the levels at the curve points and at H, their original
// area and capacity and their relative sediment area) is computed once, so a
// trial costs one pass over the levels.
class TrialEvaluator {
public:
    // Checks the normal level, then the type. The curve must outlive the evaluator.
    TrialEvaluator(const Curve& curve, double normal_level_m, int reservoir_type);

    [[nodiscard]] TrialSummary summary(double zero_elevation_m) const;
    [[nodiscard]] Trial trial(double zero_elevation_m) const;

private:
    struct Outcome {
        double total_volume_wan_m3;
        double geometry_violation_km2;
    };
    // One pass over the levels; fills *out when given.
    Outcome run(double zero_elevation_m, Trial* out) const;

    const Curve& curve_;
    double normal_level_m_;
    double bottom_m_;
    double depth_m_;  // H - bottom
    TypeCurve type_curve_;
    std::vector<double> levels_;  // evaluation levels without h₀
    std::vector<double> area_;
    std::vector<double> capacity_;
    std::vector<double> relative_area_;
};

}  // namespace sediment
