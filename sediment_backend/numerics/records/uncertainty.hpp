// The uncertainty analysis's records, each field described once
// (fields.hpp): what the case's "uncertainty" mapping holds.
#pragma once

#include "../fields.hpp"

namespace sediment::records {

using fields::Field;
using enum fields::Kind;

// The case's "uncertainty" mapping.
namespace uncertainty_input {
inline constexpr Field kSamples{"samples", "抽样次数", "次", "0", whole};
inline constexpr Field kSeed{"seed", "随机种子", "", "0", whole};
inline constexpr Field kLoadCv{"load_cv", "入库沙量变差系数", "", "0.00", number};
inline constexpr Field kInflowCv{"inflow_cv", "入库水量变差系数", "", "0.00", number};
inline constexpr Field kDensityCv{"density_cv", "干密度变差系数", "", "0.00", number};
inline constexpr Field kLoadMultipliers{"load_multipliers", "入库沙量倍比序列", "", "", numbers};
inline constexpr Field kInflowMultipliers{"inflow_multipliers", "入库水量倍比序列", "", "", numbers};
inline constexpr Field kDensityMultipliers{"density_multipliers", "干密度倍比序列", "", "", numbers};
inline constexpr Field kThreads{"threads", "线程数", "", "0", whole};
}  // namespace uncertainty_input

inline constexpr Field kUncertaintyInput[] = {
    uncertainty_input::kSamples,          uncertainty_input::kSeed,
    uncertainty_input::kLoadCv,           uncertainty_input::kInflowCv,
    uncertainty_input::kDensityCv,        uncertainty_input::kLoadMultipliers,
    uncertainty_input::kInflowMultipliers, uncertainty_input::kDensityMultipliers,
    uncertainty_input::kThreads,
};

}  // namespace sediment::records
