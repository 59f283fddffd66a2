// The inventory's records, each field described once (fields.hpp): a row of
// its reservoir table (.csv) and a row of its summary. Python's inventory
// (sediment_backend/inventory.py) takes the columns, their order and kinds
// from here (RECORDS "inventory_row" and "inventory_summary").
#pragma once

#include "../fields.hpp"

namespace sediment::records {

using fields::Field;
using enum fields::Kind;

// A reservoir table's own columns. Beside them a row holds the projection's
// fields (kProjectionInput) and the uncertainty analysis's (kUncertaintyInput)
// under their keys, and the case's normal level and reservoir type under the
// keys of the input template's "基本参数" rows. Of its own columns the text is
// the reservoir's name and the lists of numbers are the capacity curve's.
namespace inventory_row {
inline constexpr Field kName{"name", "水库名称", "", "", text};
inline constexpr Field kElevations{"elevation_m", "库容曲线高程", "m", "0.000", numbers};
inline constexpr Field kAreas{"area_km2", "库容曲线水面面积", "km²", "0.000", numbers};
inline constexpr Field kCapacities{"capacity_wan_m3", "库容曲线库容", "万m³", "0.00", numbers};
}  // namespace inventory_row

inline constexpr Field kInventoryRow[] = {
    inventory_row::kName, inventory_row::kElevations, inventory_row::kAreas, inventory_row::kCapacities,
};

// A row of the inventory's summary: the fixed columns in order, then (the
// table field) one column per reporting year, named by the field's key, "_"
// and the year.
namespace inventory_summary {
inline constexpr Field kName{"name", "水库名称", "", "", text};
inline constexpr Field kSource{"source", "输入来源", "", "", text};
inline constexpr Field kInitialCapacity{"initial_capacity_wan_m3", "正常蓄水位以下初始库容", "万m³", "0.00", number};
inline constexpr Field kHalfLifeP5{"half_life_p5", "半淤年限P5", "年", "0.0", number};
inline constexpr Field kHalfLifeP50{"half_life_p50", "半淤年限P50", "年", "0.0", number};
inline constexpr Field kHalfLifeP95{"half_life_p95", "半淤年限P95", "年", "0.0", number};
inline constexpr Field kHalfLifeYear{"half_life_year", "中心预测半淤年份", "年", "0", whole};
inline constexpr Field kFullYear{"full_year", "中心预测淤满年份", "年", "0", whole};
inline constexpr Field kDeadStorageYear{"dead_storage_year", "中心预测死库容淤满年份", "年", "0", whole};
inline constexpr Field kNoHalfLifeShare{"no_half_life_share", "预测期内未半淤的抽样比例", "", "0.000", number};
inline constexpr Field kSamples{"samples", "抽样次数", "次", "0", whole};
inline constexpr Field kError{"error", "错误信息", "", "", text};
inline constexpr Field kCapacityLeft{"capacity_left_wan_m3_year", "报告年剩余库容", "万m³", "0.00", table};
}  // namespace inventory_summary

inline constexpr Field kInventorySummary[] = {
    inventory_summary::kName,          inventory_summary::kSource,          inventory_summary::kInitialCapacity,
    inventory_summary::kHalfLifeP5,    inventory_summary::kHalfLifeP50,     inventory_summary::kHalfLifeP95,
    inventory_summary::kHalfLifeYear,  inventory_summary::kFullYear,        inventory_summary::kDeadStorageYear,
    inventory_summary::kNoHalfLifeShare, inventory_summary::kSamples,       inventory_summary::kError,
    inventory_summary::kCapacityLeft,
};

}  // namespace sediment::records
