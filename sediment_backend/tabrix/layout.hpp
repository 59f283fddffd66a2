// The input template's layout, written once: its sheets, and in each the
// fields (code, Chinese name, unit, note, how the value is read, the numbers
// the template accepts, the drop-down choices) or the point columns. The
// reader (reader.cpp, projection.cpp) and the template writer
// (python/sediment_backend/template.py, through tabrix.TEMPLATE_LAYOUT) both
// read it. Plain C++: no Python here.
//
// A row that fills a field of one of the numerics' records (the projection's
// and the uncertainty analysis's inputs, numerics/records/) takes that
// field's key, label, unit and kind from the record's table, and its
// drop-down from the field's choice table (records/choices.hpp): the row
// keeps only what is the template's own (its note, the numbers its cell
// accepts, and a code or name of its own where the sheet needs one).
//
// To add a field: add its row to the sheet's field table below (for a record
// field, first the field to its record's table). The template
// writes it (with its number check or drop-down list), and a sheet read field
// by field (the projection sheet) reads it; on "基本参数" the reader's
// read_case says what the field becomes in the case input.
// To add a sheet: add its table and a line in kSheets (kind, whether the reader
// requires it, whether a fresh template has it); a parameter sheet is then
// written and read like the others, its reading added where the case input is
// assembled (reader.cpp).
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include <numerics/fields.hpp>
#include <numerics/records/choices.hpp>
#include <numerics/records/flood.hpp>
#include <numerics/records/projection.hpp>
#include <numerics/records/uncertainty.hpp>

namespace tabrix::layout {

// The numbers a cell accepts in the template (its data validation); `none`
// for a cell that is not a number.
enum class Bounds : unsigned char { none, any, non_negative, fraction };

// How the reader takes a parameter's value.
enum class Read : unsigned char {
    text,    // as it stands
    number,  // a number or blank (the parameter sheet's number rules)
    whole,   // a number or blank that must be whole, then an integer
    choice,  // one of the drop-down entries (or its code)
    numbers, // a list of numbers (sediment::fields::list_parts: commas, semicolons or spaces), one number, or blank
};

// A drop-down entry (its code, what the reader makes of it, and its label).
using Choice = sediment::fields::Choice;

struct Field {
    const char* code;
    const char* name;
    const char* unit;
    const char* note;
    Read read = Read::text;
    Bounds bounds = Bounds::none;
    std::span<const Choice> choices = {};  // a fresh template holds the first one
    const sediment::fields::Field* record = nullptr;  // the record field the row fills, if any
};

// How the reader takes a record field of this kind.
constexpr Read read_of(sediment::fields::Kind kind) {
    switch (kind) {
        case sediment::fields::Kind::number: return Read::number;
        case sediment::fields::Kind::whole: return Read::whole;
        case sediment::fields::Kind::numbers: return Read::numbers;
        case sediment::fields::Kind::choice: return Read::choice;
        default: return Read::text;
    }
}

// The row of a record field: its key, label, unit and kind from the record's
// table; the note, the numbers the cell accepts and the drop-down entries
// (for a choice) the template's.
constexpr Field row(const sediment::fields::Field& record, const char* note, Bounds bounds = Bounds::none,
                    std::span<const Choice> choices = {}) {
    return {record.key, record.label, record.unit, note, read_of(record.kind), bounds, choices, &record};
}

// The same row under a code (and name) of the template's own.
constexpr Field row_as(const char* code, const char* name, const Field& base) {
    Field out = base;
    out.code = code;
    out.name = name;
    return out;
}

// A column of a point sheet: its header, and the input message of its cells.
struct PointColumn {
    const char* header;
    const char* title;
    const char* prompt;
    Bounds bounds;
};

struct Sheet {
    enum class Kind : unsigned char { parameters, points };
    const char* title;
    Kind kind;
    bool required;     // a workbook without it is refused
    bool in_template;  // in every fresh template; otherwise only on request
    std::span<const Field> fields = {};         // parameter sheets
    std::span<const PointColumn> columns = {};  // point sheets
    const char* note = "";                      // point sheets: the note beside the headers
};

// A parameter sheet's columns and their widths in the template.
inline constexpr const char* kParameterHeaders[] = {"参数代码", "参数名称", "填写值", "单位", "说明"};
inline constexpr double kParameterWidths[] = {28, 20, 18, 10, 44};
inline constexpr std::size_t kCodeColumn = 0, kValueColumn = 2;
// A point sheet's three columns, the note column and their widths.
inline constexpr const char* kNoteHeader = "说明";
inline constexpr double kPointWidths[] = {14, 14, 14, 70};
// Rows of a point sheet that the template marks for input.
inline constexpr int kLastInputRow = 5000;

inline constexpr Choice kDistributionMethods[] = {
    {"empirical", "经验面积缩减法"}, {"v_shape", "V形简化分配"}, {"elongated_taper", "长锥形简化分配"}};
inline constexpr Choice kTrapMethods[] = {{"brune", "Brune"}, {"chen", "Chen"}};
inline constexpr Choice kReservoirTypes[] = {{"", "自动"}, {"1", "1"}, {"2", "2"}, {"3", "3"}, {"4", "4"}};

inline constexpr const char* kUnnamedProject = "未命名水库";

using enum Read;
using enum Bounds;
namespace projection_input = sediment::records::projection_input;
namespace uncertainty_input = sediment::records::uncertainty_input;

inline constexpr Field kParameters[] = {
    {"project_name", "工程名称", "", "留空时为“未命名水库”"},
    {"normal_level_m", "正常蓄水位", "m", "必填，须在库容曲线高程范围内", number, any},
    {"target_volume_wan_m3", "目标淤积量", "万m³", "必填", number, non_negative},
    {"distribution_method", "库容分配方法", "", "从下拉列表选择", choice, none, kDistributionMethods},
    {"reservoir_type", "经验法淤积类型", "", "自动，或1、2、3、4", choice, none, kReservoirTypes},
    {"shape_exponent", "简化形状指数", "", "简化分配方法使用，可留空", number, non_negative},
    {"detanor_method", "拦沙效率方法", "", "Brune或Chen", choice, none, kTrapMethods},
    {"reservoir_capacity_wan_m3", "拦沙效率计算库容", "万m³", "留空时取库容曲线最高点的库容", number, non_negative},
    row(projection_input::kInflow, "Brune法使用，留空时为0", non_negative),
    row(projection_input::kBruneA, "留空时为97", non_negative),
    row(projection_input::kBruneB, "留空时为6.42", any),
    {"settling_velocity_m_s", "泥沙沉速", "m/s", "Chen法使用，留空时为0", number, non_negative},
    {"discharge_m3_s", "流量", "m³/s", "Chen法使用，留空时为0", number, non_negative},
    {"surface_area_km2", "水面面积", "km²", "Chen法使用，留空时为0", number, non_negative},
    {"sedimentation_years", "淤积年限", "年", "取整数部分，留空时为0", number, non_negative},
    {"coarse_fraction", "三角洲淤积比例", "", "目标淤积量中形成三角洲的份额，留空时为1", number, fraction},
    {"delta_target_volume_m3", "三角洲目标淤积量", "m³", "留空时为目标淤积量×10000×三角洲淤积比例", number, non_negative},
    {"pivot_elevation_m", "三角洲转折点高程", "m", "留空时取正常蓄水位", number, any},
    {"topset_slope", "三角洲顶坡坡度", "", "留空时为0", number, non_negative},
    {"foreset_slope", "三角洲前坡坡度", "", "可留空（垂直前坡）", number, non_negative},
};

// The optional projection sheet, read field by field into the case input's
// "projection" mapping (blank cells as None).
inline constexpr Field kProjectionParameters[] = {
    row(projection_input::kLoad, "必填（填写逐年入库沙量时可留空），大于0", non_negative),
    row(projection_input::kInflow, "Brune法使用；留空时取“基本参数”页的值", non_negative),
    row(projection_input::kBruneA, "留空时取“基本参数”页的值，再留空为97", non_negative),
    row(projection_input::kBruneB, "留空时取“基本参数”页的值，再留空为6.42", non_negative),
    row(projection_input::kDryDensity, "填写时按恒定干密度计算（不计压密），此时不填泥沙组成", non_negative),
    row(projection_input::kClay, "0～1；不填干密度时按Lara-Pemberton法计算，三者之和为1", fraction),
    row(projection_input::kSilt, "0～1", fraction),
    row(projection_input::kSand, "0～1", fraction),
    row(projection_input::kOperationType, "从下拉列表选择，留空时为1", none, sediment::records::kOperationTypes),
    row(projection_input::kYears, "1～1000的整数；留空时取“基本参数”页的淤积年限", non_negative),
    row(projection_input::kReportEvery, "每隔几年输出一次库容分配，留空时为10", non_negative),
    row(projection_input::kDeadStorage, "可留空；须在库容曲线高程范围内", any),
    row(projection_input::kFloodLevel, "可留空；须高于正常蓄水位、在库容曲线高程范围内", any),
    row(projection_input::kTrapCurve, "从下拉列表选择，留空时为Brune拟合式（使用系数a、b）", none,
        sediment::records::kTrapCurves),
    row(projection_input::kSmallVolume, "淤积量小于经验曲线最小可分配量时的分配方法，留空时为面积增量法", none,
        sediment::records::kSmallVolumeMethods),
    row(projection_input::kThresholds, "可留空（50）；多个值用逗号分隔，如50,75,90"),
    row(projection_input::kLoadSeries, "可留空；每个预测年一个值，用逗号分隔，填写时代替多年平均入库沙量"),
    row(projection_input::kInflowSeries, "可留空；每个预测年一个值，用逗号分隔，填写时代替多年平均入库水量"),
    // The projection's uncertainty analysis, done when any of these is filled
    // (each the case input's "uncertainty" option of its record key). On this
    // sheet, among the projection's own fields, the count and the seed say
    // what they are for in their codes (and the count in its name).
    row_as("uncertainty_samples", "不确定性分析抽样次数",
           row(uncertainty_input::kSamples, "填写本项或以下任一项时另做不确定性分析；1～100000的整数，留空时为1000",
               non_negative)),
    row_as("uncertainty_seed", uncertainty_input::kSeed.label,
           row(uncertainty_input::kSeed, "不确定性分析使用；非负整数，留空时为0", non_negative)),
    row(uncertainty_input::kLoadCv, "不确定性分析使用；不小于0，留空时为0.3", non_negative),
    row(uncertainty_input::kInflowCv, "不确定性分析使用；不小于0，留空时为0.1", non_negative),
    row(uncertainty_input::kDensityCv, "不确定性分析使用；不小于0，留空时为0.15", non_negative),
};

// Whether a row of the projection sheet is one of the case input's
// "uncertainty" options: its record field is one of the uncertainty
// analysis's inputs (whose keys no projection input shares).
constexpr bool is_uncertainty_option(const Field& field) {
    return field.record != nullptr && sediment::fields::find(sediment::records::kUncertaintyInput, field.record->key);
}
static_assert([] {
    for (const sediment::fields::Field& f : sediment::records::kProjectionInput) {
        if (sediment::fields::find(sediment::records::kUncertaintyInput, f.key)) return false;
    }
    return true;
}());

inline constexpr PointColumn kCurveColumns[] = {
    {"Z", "Z 高程（m）", "曲线点的高程，自下而上递增，只填数字。", any},
    {"A", "A 水面面积（km²）", "该高程的水面面积，单位km²，只填数字。", non_negative},
    {"V", "V 库容（万m³）", "该高程以下的累计库容，单位万m³（1万m³ = 10000 m³），只填数字。", non_negative},
};
inline constexpr PointColumn kDeltaColumns[] = {
    {"X", "X 距离（m）", "自库尾向坝前递增的距离，单位m，只填数字。", any},
    {"ZB", "ZB 河床高程（m）", "该断面的河床高程，单位m，只填数字。", any},
    {"B", "B 有效宽度（m）", "该断面的有效宽度，单位m，只填数字。", non_negative},
};

inline constexpr Sheet kParameterSheet{"基本参数", Sheet::Kind::parameters, true, true, kParameters};
inline constexpr Sheet kCurveSheet{"库容曲线", Sheet::Kind::points, true, true, {}, kCurveColumns,
                                   "Z：高程（m）；A：水面面积（km²）；V：库容（万m³）。每行一个曲线点，高程自下而上递增。"};
inline constexpr Sheet kDeltaSheet{"三角洲纵剖面", Sheet::Kind::points, false, true, {}, kDeltaColumns,
                                   "X：距离（m，自库尾向坝前递增）；ZB：河床高程（m）；B：有效宽度（m）。不计算三角洲时可不填。"};
inline constexpr Sheet kProjectionSheet{"淤积预测", Sheet::Kind::parameters, false, false, kProjectionParameters};

// Every sheet, in the template's order.
inline constexpr const Sheet* kSheets[] = {&kParameterSheet, &kCurveSheet, &kDeltaSheet, &kProjectionSheet};

// The optional flood sheet "调洪计算", laid out apart from kSheets (its
// tables sit beside its parameters): the regulation's parameters in the
// parameter sheet's columns A–E, and beside them, each under its headers in
// row 1, the discharge curve, the optional control bands, and the flood
// hydrographs (a step number column, then one column per flood with its name
// as the header). The reader gives the case input's "flood" mapping only when
// the workbook has the sheet; the flood operation checks the values.
// A parameter of the flood sheet: its field (numerics/records/flood.hpp)
// gives its code, name and unit.
constexpr Field flood_parameter(const sediment::fields::Field& field, const char* note, Read read, Bounds bounds) {
    return {field.key, field.label, field.unit, note, read, bounds};
}

inline constexpr Field kFloodParameters[] = {
    flood_parameter(sediment::records::flood::kStartLevel, "必填；须在库容曲线高程范围内，且高于零库容高程", number, any),
    flood_parameter(sediment::records::flood::kTimeStep, "必填，大于0；洪水过程相邻两行的时间间隔", number, non_negative),
    flood_parameter(sediment::records::flood::kCrestLevel, "可留空；填写时计算安全超高（坝顶高程减最高水位）", number, any),
};

// A column of a flood sheet's table: its field in the table's mapping, the
// words its header puts before the field's title, its prompt and its numbers.
struct FloodColumn {
    const sediment::fields::Field* field;
    const char* header_prefix;
    const char* prompt;
    Bounds bounds;
};

// A table of the flood sheet: its field in the "flood" mapping (whose label
// names the table in messages), its columns (1-based) and whether it is required.
struct FloodTable {
    const sediment::fields::Field* field;
    int first_column;  // of its two columns
    FloodColumn columns[2];
    bool required;
};

// A column's header (the prefix, then "label（unit）"), and its input title
// ("table label（unit）").
inline std::string flood_header(const FloodColumn& column) {
    return column.header_prefix + sediment::fields::headed(*column.field);
}
inline std::string flood_title(const FloodTable& table, const FloodColumn& column) {
    return std::string(table.field->label) + " " + sediment::fields::headed(*column.field);
}

inline constexpr FloodTable kDischargeTable{
    &sediment::records::flood::kDischargeCurve, 7,
    {{&sediment::records::flood::kLevel, "泄流", "泄流能力曲线的水位，自下而上严格递增，单位m，只填数字。", any},
     {&sediment::records::flood::kDischarge, "", "该水位的泄流能力，随水位不减，单位m³/s，只填数字。", non_negative}},
    true};
inline constexpr FloodTable kBandTable{
    &sediment::records::flood::kControlBands, 10,
    {{&sediment::records::flood::kLevel, sediment::records::flood::kControlBands.label,
      "分级控泄：水位低于该值时下泄不超过右侧的最大下泄；最后一行可只填最大下泄，为最高控泄水位及以上的限泄。", any},
     {&sediment::records::flood::kMaxOutflow, "", "该级的最大下泄流量，单位m³/s，只填数字。", non_negative}},
    false};
inline constexpr const FloodTable* kFloodTables[] = {&kDischargeTable, &kBandTable};

// The hydrographs: the step number column, then the floods.
inline constexpr int kStepColumn = 13;
inline constexpr const char* kStepHeader = "时段序号";
inline constexpr const char* kFloodPrompt =
    "第2行填该场洪水要求的安全超高（m，可留空）；其下为各时刻的入库流量，自第0时段起逐行向下，单位m³/s，只填数字；表头为洪水名称。";
// An optional first row under the flood headers, marked by this label in the
// step number column: each flood's required freeboard (blank: none); the
// inflows then start in the row below.
inline std::string flood_freeboard_label() { return sediment::fields::headed(sediment::records::flood::kRequiredFreeboard); }
inline constexpr const char* kTemplateFloods[] = {"设计洪水", "校核洪水"};  // the headers of a fresh sheet
inline constexpr double kFloodTableWidth = 16;
// The floods a sheet holds at most (the columns right of the step column that
// the reader looks at, on every data row).
inline constexpr int kMaxFloods = 256;

struct FloodSheet {
    const char* title;
    std::span<const Field> fields;
    const char* note;
};
inline constexpr FloodSheet kFloodSheet{
    "调洪计算", kFloodParameters,
    "左侧填写调洪参数；右侧依次为泄流能力曲线、控泄（可不填）和洪水过程线（每场洪水一列，表头为洪水名称）。"};

// The optional resurvey sheet "库容复测": one block of rows per survey, each
// led by its year (in column A the label, in column B the value), then
// optionally the measured dry density and the capacity at the normal level,
// and the surveyed curve under a header row of its three columns, one point
// per row from the bottom up. Blocks may be separated by blank rows. The
// reader gives the case input's "surveys" list only when the workbook has the
// sheet; the projection checks the values.
struct SurveyItem {
    const char* label;
    const char* key;  // in the survey's mapping
    const char* prompt;
};
inline constexpr SurveyItem kSurveyYear{"复测年份", "year", "自水库开始蓄水起的年数，大于0，可带小数（如19.3）；每次复测一块，年份逐块递增。"};
inline constexpr SurveyItem kSurveyDensity{"实测干密度（t/m³）", "density_t_m3", "可留空：该次复测实测的淤积物平均干密度，大于0。"};
inline constexpr SurveyItem kSurveyCapacity{"正常蓄水位处库容（万m³）", "capacity_wan_m3",
                                            "只知道正常蓄水位处的复测库容时填写，此时不填下方的库容曲线。"};
inline constexpr const char* kSurveyCurveHeaders[] = {"高程（m）", "面积（km²）", "库容（万m³）"};
struct SurveySheet {
    const char* title;
    const char* note;
};
inline constexpr SurveySheet kSurveySheet{
    "库容复测",
    "每次复测一块：先填“复测年份”，可填“实测干密度”；再填复测库容曲线（表头行“高程（m）/面积（km²）/库容（万m³）”下每行一点，自下而上），"
    "或只填“正常蓄水位处库容”。块与块之间可空一行。"};

// The calibration options of the resurvey sheet, in a table of the parameter
// sheet's five columns beside the blocks (from column kCalibrationColumn, its
// headers in row kCalibrationHeaderRow under the sheet's note, then one field
// a row; the reader takes a field by its code wherever its row is). A filled
// value goes into the case
// input's projection mapping under "calibration" (blank: the projection's
// default); the projection checks the values.
inline constexpr Choice kCalibrationParameters[] = {{"load", "入库沙量"}, {"trap_efficiency", "拦沙率"}};
inline constexpr Field kCalibrationFields[] = {
    {"parameter", "率定参数", "", "从下拉列表选择按复测率定的量：入库沙量（乘以一个系数）或拦沙率（乘以一个系数，不超过100%），留空时为入库沙量",
     choice, none, kCalibrationParameters},
    {"error_cv", "复测淤积量测量误差变差系数", "", "复测淤积量的相对测量误差，大于0，留空时为0.05；用于按复测加权的不确定性分析",
     number, non_negative},
};
inline constexpr Sheet kCalibrationTable{kSurveySheet.title, Sheet::Kind::parameters, false, false, kCalibrationFields};
inline constexpr int kCalibrationColumn = 6;     // 1-based: column F holds the codes
inline constexpr int kCalibrationHeaderRow = 2;  // row 1 holds the sheet's note, which runs on along it
inline constexpr const char* kCalibrationKey = "calibration";  // in the projection mapping

// The field of a sheet with this code; nullptr when it has none.
constexpr const Field* field(const Sheet& sheet, std::string_view code) {
    for (const Field& f : sheet.fields) {
        if (code == f.code) return &f;
    }
    return nullptr;
}

}  // namespace tabrix::layout
