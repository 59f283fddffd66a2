#include "detanor.hpp"

#include <cmath>

#include "errors.hpp"

namespace sediment {
namespace {

// Clamp to [0, 1] the way max(0.0, e) then min(1.0, .) do in the host
// language: a NaN falls to the lower bound.
double clamp_unit(double e) {
    const double lower = e > 0.0 ? e : 0.0;
    return lower < 1.0 ? lower : 1.0;
}

// NaN and infinities pass the range checks (NaN compares false, +inf is in
// range), so they are refused after them: an infinite or missing quantity
// gives no trap efficiency, not a confident 0 or 1.
void require_finite(double value, const char* message) {
    if (!std::isfinite(value)) fail_value(message);
}

}  // namespace

double brune_detanor(double reservoir_capacity, double annual_inflow_volume, double a_percent, double b) {
    if (reservoir_capacity < 0.0) fail_value("水库库容不能为负数。");
    if (annual_inflow_volume <= 0.0) fail_value("多年平均年入流量必须大于0。");
    if (!(0.0 < a_percent && a_percent <= 100.0) || b <= 0.0) {
        fail_value("Brune参数a应在0～100之间，b必须大于0。");
    }
    require_finite(reservoir_capacity, "水库库容必须为有限数值。");
    require_finite(annual_inflow_volume, "多年平均年入流量必须为有限数值。");
    require_finite(b, "Brune参数b必须为有限数值。");  // a non-finite a fails the range check
    const double ratio = reservoir_capacity / annual_inflow_volume;
    const double e = a_percent * (1.0 - 2.0 * std::exp(-b * std::pow(ratio, 0.35)));
    return clamp_unit(e / 100.0);
}

double chen_detanor(double settling_velocity_m_s, double discharge_m3_s, double surface_area_km2) {
    if (settling_velocity_m_s < 0.0) fail_value("沉速不能为负数。");
    if (discharge_m3_s <= 0.0 || surface_area_km2 <= 0.0) fail_value("流量和水面面积必须大于0。");
    require_finite(settling_velocity_m_s, "沉速必须为有限数值。");
    require_finite(discharge_m3_s, "流量和水面面积必须为有限数值。");
    require_finite(surface_area_km2, "流量和水面面积必须为有限数值。");
    const double area_m2 = surface_area_km2 * 1000000.0;
    const double loading = discharge_m3_s / area_m2;
    if (loading == 0.0) fail_zero_division();
    return clamp_unit(1.0 - std::exp(-settling_velocity_m_s / loading));
}

}  // namespace sediment
