// The sediment projection's records, each field described once
// (fields.hpp): what the case's "projection" mapping holds, and what a
// projection gives back (its years, its reporting years with the zones, the
// projection itself and, with resurveys, its calibration).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include "../fields.hpp"

namespace sediment::records {

using fields::Field;
using enum fields::Kind;

// The case's "projection" mapping (the template's sheet "淤积预测").
namespace projection_input {
inline constexpr Field kLoad{"annual_sediment_load_wan_t", "多年平均入库沙量", "万t", "0.00", number};
inline constexpr Field kInflow{"annual_inflow_wan_m3", "多年平均入库水量", "万m³", "0.00", number};
inline constexpr Field kBruneA{"brune_a_percent", "Brune系数a", "%", "0.0", number};
inline constexpr Field kBruneB{"brune_b", "Brune系数b", "", "0.00", number};
inline constexpr Field kDryDensity{"dry_density_t_m3", "淤积物干密度", "t/m³", "0.000", number};
inline constexpr Field kClay{"clay_fraction", "黏土比例", "", "0.00", number};
inline constexpr Field kSilt{"silt_fraction", "粉砂比例", "", "0.00", number};
inline constexpr Field kSand{"sand_fraction", "砂比例", "", "0.00", number};
inline constexpr Field kOperationType{"operation_type", "水库运用方式", "", "0", choice};
inline constexpr Field kYears{"years", "预测年限", "年", "0", whole};
inline constexpr Field kReportEvery{"report_every_years", "成果输出间隔", "年", "0", whole};
inline constexpr Field kDeadStorage{"dead_storage_level_m", "死水位", "m", "0.000", number};
inline constexpr Field kFloodLevel{"flood_level_m", "防洪高水位", "m", "0.000", number};
inline constexpr Field kTrapCurve{"trap_efficiency_curve", "拦沙率曲线", "", "", choice};
inline constexpr Field kSmallVolume{"small_volume_method", "小淤积量分配方法", "", "", choice};
inline constexpr Field kThresholds{"loss_thresholds_percent", "库容损失阈值", "%", "0.0", numbers};
inline constexpr Field kLoadSeries{"annual_sediment_load_series_wan_t", "逐年入库沙量", "万t", "0.00", numbers};
inline constexpr Field kInflowSeries{"annual_inflow_series_wan_m3", "逐年入库水量", "万m³", "0.00", numbers};
}  // namespace projection_input

inline constexpr Field kProjectionInput[] = {
    projection_input::kLoad,         projection_input::kInflow,       projection_input::kBruneA,
    projection_input::kBruneB,       projection_input::kDryDensity,   projection_input::kClay,
    projection_input::kSilt,         projection_input::kSand,         projection_input::kOperationType,
    projection_input::kYears,        projection_input::kReportEvery,  projection_input::kDeadStorage,
    projection_input::kFloodLevel,   projection_input::kTrapCurve,    projection_input::kSmallVolume,
    projection_input::kThresholds,   projection_input::kLoadSeries,   projection_input::kInflowSeries,
};

// A resurvey of the reservoir (one item of the case's "surveys" list): its
// year, and what it measured (a curve, or the capacity below the normal
// level) with the deposit's density.
namespace survey_input {
inline constexpr Field kYear{"year", "年份", "年", "0.0", number};
inline constexpr Field kCurve{"curve", "库容曲线", "", "", table};
inline constexpr Field kCapacity{"capacity_wan_m3", "正常蓄水位处库容", "万m³", "0.00", number};
inline constexpr Field kDensity{"density_t_m3", "实测干密度", "t/m³", "0.000", number};
}  // namespace survey_input

inline constexpr Field kSurveyInput[] = {
    survey_input::kYear, survey_input::kCurve, survey_input::kCapacity, survey_input::kDensity,
};

// The fields of one table followed by those of another: a record that
// extends another (its Python class a subclass of the other's).
template <std::size_t N, std::size_t M>
constexpr std::array<Field, N + M> joined(const Field (&first)[N], const Field (&second)[M]) {
    std::array<Field, N + M> out{};
    std::copy(second, second + M, std::copy(first, first + N, out.begin()));
    return out;
}

// One year of a projection (sediment_backend.models.ProjectionYear).
namespace projection_year {
inline constexpr Field kYear{"year", "年份", "", "0", whole};
// A fraction; the workbooks show it in percent.
inline constexpr Field kTrapEfficiency{"trap_efficiency", "年拦沙效率", "", "0.0", number};
inline constexpr Field kTrappedMass{"trapped_mass_wan_t", "累计拦沙量", "万t", "0.00", number};
inline constexpr Field kDryDensity{"dry_density_t_m3", "淤积体平均干密度", "t/m³", "0.000", number};
inline constexpr Field kDepositVolume{"deposit_volume_wan_m3", "累计淤积量", "万m³", "0.00", number};
inline constexpr Field kRemaining{"remaining_capacity_wan_m3", "年末剩余库容", "万m³", "0.00", number};
inline constexpr Field kCapacityLoss{"capacity_loss_percent", "库容损失率", "%", "0.0", number};
inline constexpr Field kZeroElevation{"new_zero_elevation_m", "新零库容高程", "m", "0.000", number};
inline constexpr Field kStatus{"status", "计算状态", "", "", text};
inline constexpr Field kMessage{"message", "计算说明", "", "", text};
inline constexpr Field kMethod{"method", "分配方法", "", "", choice};
}  // namespace projection_year

inline constexpr Field kProjectionYear[] = {
    projection_year::kYear,          projection_year::kTrapEfficiency, projection_year::kTrappedMass,
    projection_year::kDryDensity,    projection_year::kDepositVolume,  projection_year::kRemaining,
    projection_year::kCapacityLoss,  projection_year::kZeroElevation,  projection_year::kStatus,
    projection_year::kMessage,       projection_year::kMethod,
};

// A reporting year: its distribution rows and the capacity left by zone
// (sediment_backend.models.ProjectionReport). The dead zone lies below the
// dead-storage level, the active zone up to the normal level, the flood zone
// up to the flood level.
namespace projection_report {
inline constexpr Field kYear = projection_year::kYear;
inline constexpr Field kRows{"distribution_rows", "库容分布", "", "", table};
inline constexpr Field kDeadLeft{"dead_storage_left_wan_m3", "死库容剩余", "万m³", "0.00", number};
inline constexpr Field kActiveLeft{"active_storage_left_wan_m3", "兴利库容剩余", "万m³", "0.00", number};
inline constexpr Field kFloodLeft{"flood_storage_left_wan_m3", "防洪库容剩余", "万m³", "0.00", number};
inline constexpr Field kDeadLoss{"dead_storage_loss_percent", "死库容损失率", "%", "0.0", number};
inline constexpr Field kActiveLoss{"active_storage_loss_percent", "兴利库容损失率", "%", "0.0", number};
inline constexpr Field kFloodLoss{"flood_storage_loss_percent", "防洪库容损失率", "%", "0.0", number};
}  // namespace projection_report

inline constexpr Field kProjectionReport[] = {
    projection_report::kYear,       projection_report::kRows,       projection_report::kDeadLeft,
    projection_report::kActiveLeft, projection_report::kFloodLeft,  projection_report::kDeadLoss,
    projection_report::kActiveLoss, projection_report::kFloodLoss,
};

// The zones of a reporting year, in the order the zone sheet shows them:
// each zone's capacity left, then its loss.
inline constexpr Field kZoneColumns[] = {
    projection_report::kDeadLeft,  projection_report::kDeadLoss,  projection_report::kActiveLeft,
    projection_report::kActiveLoss, projection_report::kFloodLeft, projection_report::kFloodLoss,
};

// The projection (sediment_backend.models.SedimentProjection): what it found,
// and every input and assumption it used (the inputs' own fields).
namespace projection_result {
inline constexpr Field kReservoirType{"reservoir_type", "淤积类型", "", "0", whole};
inline constexpr Field kNormalLevel{"normal_level_m", "正常蓄水位高程", "m", "0.000", number};
inline constexpr Field kInitialCapacity{"initial_capacity_wan_m3", "初始库容", "万m³", "0.00", number};
inline constexpr Field kDensityMethod{"density_method", "干密度计算方法", "", "", choice};
inline constexpr Field kRows{"rows", "逐年成果", "", "", table};
inline constexpr Field kReports{"reports", "报告年份成果", "", "", table};
inline constexpr Field kHalfLife{"half_life_year", "库容减半年份", "年", "0", whole};
inline constexpr Field kFullYear{"full_year", "淤满年份", "年", "0", whole};
inline constexpr Field kDeadStorageYear{"dead_storage_year", "淤积至死水位年份", "年", "0", whole};
inline constexpr Field kFullYearFraction{"full_year_fraction", "淤满时刻", "年", "0.00", number};
inline constexpr Field kThresholdYears{"threshold_years", "库容损失阈值年份", "", "", table};
inline constexpr Field kDeadStorageMessage{"dead_storage_message", "死水位提示", "", "", text};
inline constexpr Field kInitialDensity{"initial_density_t_m3", "初始干密度W₁", "t/m³", "0.000", number};
inline constexpr Field kCompaction{"compaction_coefficient_t_m3", "压密系数K", "t/m³", "0.000", number};
}  // namespace projection_result

inline constexpr Field kSedimentProjection[] = {
    projection_result::kReservoirType,    projection_result::kNormalLevel,
    projection_result::kInitialCapacity,  projection_input::kLoad,
    projection_input::kInflow,            projection_result::kDensityMethod,
    projection_input::kOperationType,     projection_input::kYears,
    projection_result::kRows,             projection_result::kReports,
    projection_result::kHalfLife,         projection_result::kFullYear,
    projection_result::kDeadStorageYear,  projection_result::kFullYearFraction,
    projection_result::kThresholdYears,   projection_result::kDeadStorageMessage,
    projection_input::kTrapCurve,         projection_input::kBruneA,
    projection_input::kBruneB,            projection_input::kDryDensity,
    projection_result::kInitialDensity,   projection_result::kCompaction,
    projection_input::kSmallVolume,       projection_input::kDeadStorage,
    projection_input::kFloodLevel,        projection_input::kLoadSeries,
    projection_input::kInflowSeries,
};

// With resurveys (sediment_backend.models.SurveyedProjection): the
// projection's fields, then the calibration and its warnings.
namespace surveyed_projection {
inline constexpr Field kCalibration{"calibration", "复测率定成果", "", "", table};
inline constexpr Field kWarnings{"warnings", "复测提示", "", "", table};
inline constexpr Field kExtra[] = {kCalibration, kWarnings};
}  // namespace surveyed_projection

inline constexpr auto kSurveyedProjection = joined(kSedimentProjection, surveyed_projection::kExtra);

}  // namespace sediment::records
