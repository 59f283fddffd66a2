// Trap efficiency of a reservoir: the Brune curve and the Chen (1975) relation.
#pragma once

namespace sediment {

inline constexpr double kBruneDefaultAPercent = 97.0;
inline constexpr double kBruneDefaultB = 6.42;

// Brune trap efficiency as a fraction in [0, 1]. Capacity and inflow share one
// volume unit; a_percent is the upper limit in percent, b the shape coefficient.
// Out-of-range arguments, then non-finite ones, are refused with a value error.
double brune_detanor(double reservoir_capacity, double annual_inflow_volume,
                     double a_percent = kBruneDefaultAPercent, double b = kBruneDefaultB);

// Chen (1975) trap efficiency as a fraction in [0, 1]: 1 - exp(-w A / Q).
// Out-of-range arguments, then non-finite ones, are refused with a value error.
double chen_detanor(double settling_velocity_m_s, double discharge_m3_s, double surface_area_km2);

}  // namespace sediment
