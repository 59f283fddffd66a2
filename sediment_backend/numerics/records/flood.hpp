// The flood regulation's records, each field described once: the "flood"
// mapping of a case (its parameters, the discharge curve, the control bands
// and each flood's hydrograph), and the results of a regulation, of each
// routed flood and of each flood on a projection year's curve. A field that
// two records share (the start level of the input and of the regulation, the
// peak level of a flood and of a flood in a projection year) is one constant
// that both tables hold.
#pragma once

#include <numerics/fields.hpp>

namespace sediment::records {

namespace flood {
using sediment::fields::Field;
using enum sediment::fields::Kind;

inline constexpr const char* kLevelFormat = "0.000";   // m
inline constexpr const char* kHoursFormat = "0.00";    // h
inline constexpr const char* kFlowFormat = "0.0";      // m³/s
inline constexpr const char* kVolumeFormat = "0.00";   // 万m³

// ---- the "flood" mapping
inline constexpr Field kStartLevel{"start_level_m", "起调水位", "m", kLevelFormat};
inline constexpr Field kTimeStep{"time_step_h", "时段长", "h", kHoursFormat};
inline constexpr Field kCrestLevel{"crest_level_m", "坝顶高程", "m", kLevelFormat};
inline constexpr Field kDischargeCurve{"discharge_curve", "泄流能力曲线", "", "", table};
inline constexpr Field kControlBands{"control_bands", "控泄", "", "", table};
inline constexpr Field kFloods{"floods", "洪水过程", "", "", table};

// ---- the discharge curve and the control bands (a level column each)
inline constexpr Field kLevel{"level_m", "水位", "m", kLevelFormat, numbers};
inline constexpr Field kDischarge{"discharge_m3_s", "泄量", "m³/s", kFlowFormat, numbers};
inline constexpr Field kMaxOutflow{"max_outflow_m3_s", "最大下泄", "m³/s", kFlowFormat, numbers};

// ---- one flood's hydrograph (its time step the mapping's when absent)
inline constexpr Field kName{"name", "名称", "", "", text};
inline constexpr Field kInflow{"inflow_m3_s", "入库流量过程", "m³/s", kFlowFormat, numbers};
inline constexpr Field kRequiredFreeboard{"required_freeboard_m", "安全超高", "m", kLevelFormat};

// ---- a routed flood
inline constexpr Field kFloodName{"name", "洪水名称", "", "", text};
inline constexpr Field kPeakInflow{"peak_inflow_m3_s", "洪峰流量", "m³/s", kFlowFormat};
inline constexpr Field kPeakOutflow{"peak_outflow_m3_s", "最大下泄", "m³/s", kFlowFormat};
inline constexpr Field kPeakLevel{"peak_level_m", "最高水位", "m", kLevelFormat};
inline constexpr Field kPeakStorage{"peak_storage_wan_m3", "最高库容", "万m³", kVolumeFormat};
inline constexpr Field kStorageUsed{"flood_storage_used_wan_m3", "调洪库容", "万m³", kVolumeFormat};
inline constexpr Field kPeakTime{"peak_time_h", "最高水位时刻", "h", kHoursFormat};
inline constexpr Field kFreeboard{"freeboard_m", "安全超高", "m", kLevelFormat};
inline constexpr Field kBeyondCurve{"beyond_curve", "最高库容超出曲线", "", "", flag};
inline constexpr Field kStatus{"status", "调洪状态", "", "", choice};
inline constexpr Field kMessage{"message", "调洪说明", "", "", text};
inline constexpr Field kTime{"time_h", "时间", "h", kHoursFormat, table};
inline constexpr Field kInflowSeries{"inflow_m3_s", "入库流量", "m³/s", kFlowFormat, table};
inline constexpr Field kOutflowSeries{"outflow_m3_s", "下泄流量", "m³/s", kFlowFormat, table};
inline constexpr Field kLevelSeries{"level_m", "库水位", "m", kLevelFormat, table};
inline constexpr Field kStorageSeries{"storage_wan_m3", "库容过程", "万m³", kVolumeFormat, table};
inline constexpr Field kOvertopping{"overtopping", "是否漫顶", "", "", flag};
inline constexpr Field kRequirement{"required_freeboard_m", "要求安全超高", "m", kLevelFormat};
inline constexpr Field kFreeboardOk{"freeboard_ok", "满足安全超高", "", "", flag};
inline constexpr Field kRoutedFloods{"floods", "各场洪水调洪结果", "", "", table};

// ---- a flood on a projection year's curve
inline constexpr Field kRise{"rise_m", "水位抬高", "m", kLevelFormat};

}  // namespace flood

// The "flood" mapping of a case.
inline constexpr fields::Field kFloodInput[] = {flood::kStartLevel,     flood::kTimeStep,      flood::kCrestLevel,
                                                flood::kDischargeCurve, flood::kControlBands, flood::kFloods};
// Its "discharge_curve" and "control_bands".
inline constexpr fields::Field kFloodDischargeCurve[] = {flood::kLevel, flood::kDischarge};
inline constexpr fields::Field kFloodControlBands[] = {flood::kLevel, flood::kMaxOutflow};
// Each item of its "floods".
inline constexpr fields::Field kFloodHydrograph[] = {flood::kName, flood::kInflow, flood::kTimeStep,
                                                     flood::kRequiredFreeboard};

// A regulation: its parameters as routed and its floods (kFloodResult each).
inline constexpr fields::Field kFloodRegulation[] = {flood::kStartLevel, flood::kTimeStep, flood::kCrestLevel,
                                                     flood::kRoutedFloods};
// One routed flood: its values, its series (one value per time point), its safety.
inline constexpr fields::Field kFloodResult[] = {
    flood::kFloodName,    flood::kPeakInflow,    flood::kPeakOutflow,    flood::kPeakLevel,  flood::kPeakStorage,
    flood::kStorageUsed,  flood::kPeakTime,      flood::kFreeboard,      flood::kBeyondCurve, flood::kStatus,
    flood::kMessage,      flood::kTime,          flood::kInflowSeries,   flood::kOutflowSeries, flood::kLevelSeries,
    flood::kStorageSeries, flood::kOvertopping,  flood::kRequirement,    flood::kFreeboardOk};
// One flood on a projection year's curve (no values when it was not routed).
inline constexpr fields::Field kFloodYearResult[] = {flood::kFloodName, flood::kPeakLevel,  flood::kRise,
                                                     flood::kPeakOutflow, flood::kFreeboard, flood::kStatus,
                                                     flood::kMessage,   flood::kOvertopping, flood::kFreeboardOk};

}  // namespace sediment::records
