// The uncertainty analysis's records, each field described once
// (fields.hpp): what the case's "uncertainty" mapping holds, and the
// analysis's result (plain data: its reporting years, the half-life's
// histogram and, given resurveys, the weights).
#pragma once

#include "../fields.hpp"
#include "projection.hpp"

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

// One reporting year of the analysis: percentiles over the samples (each a
// mapping "P5" … "P95").
namespace uncertainty_report {
inline constexpr Field kYear = projection_year::kYear;
inline constexpr Field kRemaining{"remaining_capacity_wan_m3", "剩余库容分位数", "万m³", "0.00", table};
inline constexpr Field kZeroElevation{"new_zero_elevation_m", "新零库容高程分位数", "m", "0.000", table};
inline constexpr Field kPlaced{"placed_samples", "已定高程样本数", "", "0", whole};
// A fraction; the sheet shows it in percent.
inline constexpr Field kDeadFilled{"dead_storage_filled_share", "死库容淤满样本比例", "", "0.0", number};
}  // namespace uncertainty_report

inline constexpr Field kUncertaintyReport[] = {
    uncertainty_report::kYear, uncertainty_report::kRemaining, uncertainty_report::kZeroElevation,
    uncertainty_report::kPlaced, uncertainty_report::kDeadFilled,
};

// One bin of the half-life's histogram.
namespace uncertainty_bin {
inline constexpr Field kFrom{"from_year", "起始年", "", "0", whole};
inline constexpr Field kTo{"to_year", "终止年", "", "0", whole};
inline constexpr Field kCount{"count", "样本数", "", "0", whole};
// A fraction; the sheet shows it in percent.
inline constexpr Field kShare{"share", "样本比例", "", "0.0", number};
}  // namespace uncertainty_bin

inline constexpr Field kUncertaintyBin[] = {
    uncertainty_bin::kFrom, uncertainty_bin::kTo, uncertainty_bin::kCount, uncertainty_bin::kShare,
};

// The analysis's result.
namespace uncertainty_result {
inline constexpr Field kPercentiles{"percentiles", "百分位数", "", "0", numbers};
inline constexpr Field kReports{"reports", "报告年份分位数", "", "", table};
inline constexpr Field kHalfLife{"half_life_year", "库容减半年份", "年", "0.0", table};
inline constexpr Field kHistogram{"half_life_histogram", "库容减半年份分布", "", "", table};
// A fraction; the sheet shows it in percent.
inline constexpr Field kNoHalfLife{"no_half_life_share", "期内未减半", "", "0.0", number};
inline constexpr Field kSampleHalfLives{"sample_half_life_years", "各样本库容减半年份", "", "0", numbers};
// Per input ("load", "inflow", "density"): the draws' coefficient, None where the multipliers were given.
inline constexpr Field kCvs{"coefficients_of_variation", "变差系数", "", "", table};
inline constexpr Field kMultipliers{"multipliers", "抽样倍比", "", "", table};
}  // namespace uncertainty_result

inline constexpr Field kUncertaintyResult[] = {
    projection_result::kReservoirType, projection_result::kInitialCapacity, uncertainty_input::kSamples,
    uncertainty_input::kSeed,          uncertainty_input::kThreads,         uncertainty_result::kPercentiles,
    uncertainty_result::kReports,      uncertainty_result::kHalfLife,       uncertainty_result::kHistogram,
    uncertainty_result::kNoHalfLife,   uncertainty_result::kSampleHalfLives, uncertainty_result::kCvs,
    uncertainty_result::kMultipliers,
};

// Given resurveys, the samples are weighted by the surveys' likelihood: the
// result's fields, then these.
namespace weighted_uncertainty {
inline constexpr Field kEffective{"effective_sample_size", "按复测加权的有效样本数", "", "0.0", number};
inline constexpr Field kWeights{"weights", "样本权重", "", "", numbers};
inline constexpr Field kUnweightedHalfLife{"unweighted_half_life_year", "等权库容减半年份", "年", "0.0", table};
inline constexpr Field kExtra[] = {kEffective, kWeights, kUnweightedHalfLife, surveyed_projection::kCalibration,
                                   surveyed_projection::kWarnings};
}  // namespace weighted_uncertainty

inline constexpr auto kWeightedUncertaintyResult = joined(kUncertaintyResult, weighted_uncertainty::kExtra);

}  // namespace sediment::records
