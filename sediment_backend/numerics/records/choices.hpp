// The projection's choice fields, each with its table of entries (code,
// label, remark; fields.hpp), written once: the numerics parse a code and
// word their refusal from it, the template's drop-downs list its labels, the
// bindings take their defaults from its first entry and the workbooks show
// its labels. To add a trap-efficiency curve: add its entry below (in the
// order of sediment::TrapCurve) and its computation in trap_curves.cpp.
#pragma once

#include "../fields.hpp"

namespace sediment::records {

using fields::Choice;

// The trap-efficiency curves (trap_curves.hpp, in the order of TrapCurve),
// each with its equation in x = C/I as the report shows it.
inline constexpr Choice kTrapCurves[] = {
    {"brune-fit", "Brune拟合式", "TE = a·(1 − 2·exp(−b·x^0.35))"},
    {"brune-median-dendy", "Brune中值曲线（Dendy 1974）", "TE = 0.97^(0.19^lg x)"},
    {"gill-median", "Brune中值曲线（Gill 1979）", "TE = x/(0.012 + 1.02x)"},
    {"gill-coarse", "Brune上包线·粗颗粒（Gill 1979）", "TE = x²/(0.994701x² + 0.006297x + 0.000003)"},
    {"gill-fine", "Brune下包线·细颗粒（Gill 1979）", "TE = x³/(1.02655x³ + 0.02621x² − 0.000133x + 0.000001)"},
};

// Where a deposit too small for the type curves goes (in the order of
// sediment::SmallVolumeMethod).
inline constexpr Choice kSmallVolumeMethods[] = {{"area-increment", "面积增量法"}, {"none", "不分配"}};

// Lara and Pemberton's reservoir operation types 1 to 4 (their density
// table's rows, in order), each label led by its number.
inline constexpr Choice kOperationTypes[] = {
    {"1", "1 泥沙始终或基本淹没"}, {"2", "2 中等至较大消落"}, {"3", "3 水库通常放空"}, {"4", "4 河床泥沙"}};

// The defaults: each table's first entry.
inline constexpr const char* kDefaultTrapCurve = kTrapCurves[0].code;
inline constexpr const char* kDefaultSmallVolumeMethod = kSmallVolumeMethods[0].code;

}  // namespace sediment::records
