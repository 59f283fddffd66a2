// The sediment projection's records, each field described once
// (fields.hpp): what the case's "projection" mapping holds.
#pragma once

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

}  // namespace sediment::records
