// The four reservoir types of the empirical area-reduction method: their
// type curves a(p) = C · p^m1 · (1 − p)^m2 and the automatic classification
// of a reservoir from the shape of its elevation-capacity curve.
#pragma once

#include "curve.hpp"

namespace sediment {

struct TypeCurve {
    double c;
    double m1;
    double m2;
};

inline constexpr int kFirstReservoirType = 1;
inline constexpr int kLastReservoirType = 4;

inline constexpr bool is_reservoir_type(long long type) noexcept {
    return type >= kFirstReservoirType && type <= kLastReservoirType;
}

// Fails with the type message unless 1 <= type <= 4.
void check_reservoir_type(long long type);

// The type curve and display name of a valid type.
const TypeCurve& type_curve(int type);
const char* type_name(int type);

// a(p) with p clipped to [0, 1] (NaN stays NaN).
double relative_sediment_area(double relative_depth, const TypeCurve& curve) noexcept;

struct Classification {
    int reservoir_type;
    double regression_slope_b;
    double shape_exponent_m;
    double r_squared;
};

// Least-squares line ln(depth) = a + b ln(capacity) through the points above
// the bottom, not above the normal level (1e-9 m allowance) and of positive capacity.
Classification classify_reservoir(const Curve& curve, double normal_level_m);

}  // namespace sediment
