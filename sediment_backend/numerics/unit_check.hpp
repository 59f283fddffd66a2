// Do the capacities of a curve agree with its areas? Between two points the
// capacity should grow by about the mean area times the height difference
// (km² × m × 100 = 万m³). A capacity column written in m³ or 亿m³, or areas in
// m², pass every validation of the curve and give plainly wrong results; this
// check names the likely factor instead.
#pragma once

#include <optional>
#include <string>

#include "curve.hpp"

namespace sediment {

// An interval disagrees when its capacity increment is more than this factor
// above or below mean area × height × 100.
inline constexpr double kUnitDisagreementFactor = 3.0;

struct CapacityUnitCheck {
    std::size_t intervals_compared = 0;   // intervals with a positive mean area
    std::size_t intervals_disagreeing = 0;
    // Median of increment / (mean area × height × 100) over the disagreeing
    // intervals with a positive increment; NaN when there is none.
    double median_ratio = 0.0;
    // The power of ten nearest to median_ratio (4 for about 10⁴, −6 for about
    // 10⁻⁶); empty when there is no such ratio or it rounds to 10⁰.
    std::optional<int> likely_power;
    // Most compared intervals (more than half, and at least two) disagree.
    bool disagrees = false;
    std::string message;  // the user's warning when disagrees, else empty
};

// The curve is validated first (its messages as validate_curve).
CapacityUnitCheck check_capacity_units(const Curve& curve);

}  // namespace sediment
