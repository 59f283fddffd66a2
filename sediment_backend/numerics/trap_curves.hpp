// Trap-efficiency curves a projection can choose: the fitted Brune form of
// brune_detanor, and published fits of Brune's (1953) curves by Dendy (1974)
// and Gill (1979), all on the ratio of capacity to mean annual inflow.
#pragma once

#include <iterator>
#include <string_view>

#include "records/choices.hpp"

namespace sediment {

enum class TrapCurve {
    BruneFit,          // brune_detanor with the coefficients a and b
    BruneMedianDendy,  // Dendy (1974): TE = 0.97^(0.19^log10(C/I))
    GillMedian,        // Gill (1979): TE = x / (0.012 + 1.02 x)
    GillCoarse,        // Gill (1979), highly flocculated and coarse-grained sediments
    GillFine,          // Gill (1979), colloidal, dispersed fine-grained sediments
};

// The option's codes are records::kTrapCurves, in the order of the enumeration.
static_assert(std::size(records::kTrapCurves) == static_cast<std::size_t>(TrapCurve::GillFine) + 1,
              "one entry per TrapCurve");

// The curve of a name, failing with a sentence naming the option.
TrapCurve trap_curve_of(std::string_view name);
std::string_view trap_curve_name(TrapCurve curve) noexcept;

// The curve's trap efficiency, a fraction in [0, 1], of a capacity (≥ 0)
// against a mean annual inflow (> 0) in one volume unit; a and b are used by
// BruneFit only. Finite for every finite capacity and positive inflow.
double trap_efficiency(TrapCurve curve, double capacity, double inflow, double a_percent, double b);

}  // namespace sediment
