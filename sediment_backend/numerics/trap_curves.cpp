#include "trap_curves.hpp"

#include <cmath>
#include <cstddef>
#include <string>

#include "detanor.hpp"
#include "errors.hpp"
#include "records/projection.hpp"

namespace sediment {
namespace {

double unit_clamped(double e) noexcept { return e > 0.0 ? (e < 1.0 ? e : 1.0) : 0.0; }

// Gill's rational fits x^n / P(x), written as 1 / (P(x) / x^n) from x = 1 on
// so that a huge ratio cannot overflow x^n; below 1 the powers stay small.
double gill(TrapCurve curve, double x) noexcept {
    switch (curve) {
        case TrapCurve::GillMedian:
            return x < 1.0 ? x / (0.012 + 1.02 * x) : 1.0 / (1.02 + 0.012 / x);
        case TrapCurve::GillCoarse:
            return x < 1.0 ? x * x / (0.994701 * x * x + 0.006297 * x + 0.000003)
                           : 1.0 / (0.994701 + 0.006297 / x + 0.000003 / (x * x));
        default: {
            const double x2 = x * x;
            return x < 1.0 ? x2 * x / (1.02655 * x2 * x + 0.02621 * x2 - 0.000133 * x + 0.000001)
                           : 1.0 / (1.02655 + 0.02621 / x - 0.000133 / x2 + 0.000001 / (x2 * x));
        }
    }
}

}  // namespace

TrapCurve trap_curve_of(std::string_view name) {
    const auto& curves = records::kTrapCurves;
    if (const fields::Choice* curve = fields::find_choice(curves, name)) {
        return static_cast<TrapCurve>(curve - std::begin(curves));
    }
    fail_value(fields::one_of(records::projection_input::kTrapCurve, curves));
}

std::string_view trap_curve_name(TrapCurve curve) noexcept {
    return records::kTrapCurves[static_cast<std::size_t>(curve)].code;
}

double trap_efficiency(TrapCurve curve, double capacity, double inflow, double a_percent, double b) {
    if (curve == TrapCurve::BruneFit) return brune_detanor(capacity, inflow, a_percent, b);
    const double x = capacity / inflow;
    if (!(x > 0.0)) return 0.0;
    if (curve == TrapCurve::BruneMedianDendy) {
        // log10 of an infinite ratio is infinite, 0.19^inf is 0 and 0.97^0 is 1.
        return unit_clamped(std::pow(0.97, std::pow(0.19, std::log10(x))));
    }
    return unit_clamped(gill(curve, x));
}

}  // namespace sediment
