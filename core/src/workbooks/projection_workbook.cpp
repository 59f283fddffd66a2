// The projection workbook, a report to hand in: a cover with every input and
// assumption, the yearly table with the remaining capacity over the years, the
// capacity curves of the reporting years side by side, and (with a dead-storage
// or flood level) the storage left by zone in the reporting years. Each page prints
// landscape, one page wide, with the header row and the first column on every
// page; numbers carry a format per column and units in their headers; each
// chart sits below its table, on a page of its own when the table leaves no
// room, with axes fitted to the data and the legend below.
//
// The result is decoded once (decode()) with lookups that treat anything that
// is not a mapping as absent and leave out the cover lines of missing keys;
// build() turns the decoded report into a workbook value with C++ values only,
// laid out by the report sheet rules every workbook of ours shares
// (core/workbook/report.hpp).
#include <algorithm>
#include <cmath>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <numerics/projection.hpp>  // the Lara-Pemberton coefficients
#include <numerics/records/projection.hpp>
#include <workbook/report.hpp>

#include "workbooks.hpp"

namespace corvane {
namespace {

namespace in = sediment::records::projection_input;
namespace out = sediment::records::projection_result;
namespace year_field = sediment::records::projection_year;

constexpr const char* kCoverSheet = "项目说明";
constexpr const char* kYearsSheet = "逐年淤积过程";
constexpr const char* kCurvesSheet = "报告年份库容曲线";
constexpr const char* kZonesSheet = "库容分区";
constexpr const char* kNotReached = "预测期内未达到";

// ---- the decoded report --------------------------------------------------

struct CoverLine {
    std::string label;
    Cell value;
    std::string format;  // empty: as it stands
    std::string remark;
};

struct Report {
    std::vector<CoverLine> cover;
    std::vector<std::string> notes;     // the cover's notes block: units, assumptions
    std::vector<std::string> warnings;  // the cover's block "提示"
    std::vector<workbook::Row> years;   // the yearly table's rows, ten cells each
    std::vector<std::string> year_notes;  // what a year says beyond its numbers
    std::string last_note, first_year;    // the run of years the last note covers
    std::vector<std::string> curve_headers;  // one per reporting year
    std::vector<workbook::Row> curves;  // elevation, then one capacity per reporting year
    bool zones = false;                 // a dead-storage or flood level: the zone table
    std::vector<workbook::Row> zone_rows;  // year, method, then capacity left and loss of each zone
};

// ---- decoding: the one place that reads the result ----------------------

// The first of the mappings that holds `key` with a value other than None.
nb::object first_of(std::initializer_list<nb::handle> sources, const char* key) {
    for (nb::handle source : sources) {
        nb::object value = lookup(source, key);
        if (!value.is_none()) return value;
    }
    return nb::none();
}

class CoverWriter {
public:
    explicit CoverWriter(std::vector<CoverLine>& lines) : lines_(lines) {}
    // A line for a value that is there; nothing for None.
    void add(std::string label, nb::handle value, const char* format = "", std::string remark = {}) {
        if (value.is_none()) return;
        lines_.push_back({std::move(label), cell_of(value), format, std::move(remark)});
    }
    // A line titled and formatted as the field.
    void add(const Field& field, nb::handle value, std::string remark = {}) {
        add(titled(field), value, field.format, std::move(remark));
    }
    void text(const char* label, std::string text) { lines_.push_back({label, Cell::of(std::move(text)), "", {}}); }
    // A year that may not be reached: the line stays, its remark says so.
    void year(const Field& field, nb::handle value, bool projected) {
        lines_.push_back({field.label, cell_of(value), field.format, value.is_none() && projected ? kNotReached : ""});
    }

private:
    std::vector<CoverLine>& lines_;
};

nb::object density_method_text(nb::handle method) {
    if (glue::equals_text(method, "constant")) return nb::str("恒定干密度");
    if (glue::equals_text(method, "lara_pemberton")) return nb::str("Lara-Pemberton初始干密度，Miller压密");
    return nb::borrow(method);
}

// The entry of a choice's code (nullptr when it is none of them).
const sediment::fields::Choice* choice_of(std::span<const sediment::fields::Choice> choices, nb::handle code) {
    for (const sediment::fields::Choice& entry : choices) {
        if (glue::equals_text(code, entry.code)) return &entry;
    }
    return nullptr;
}

// The drop-down label of a choice's code (the code itself when it is none of them).
nb::object choice_label(std::span<const sediment::fields::Choice> choices, nb::handle code) {
    const sediment::fields::Choice* entry = choice_of(choices, code);
    return entry ? nb::object(nb::str(entry->label)) : nb::borrow(code);
}

// Each trap-efficiency curve's equation, x = C/I (the fitted form's for a code of none).
const char* trap_equation(nb::handle code) {
    const sediment::fields::Choice* entry = choice_of(sediment::records::kTrapCurves, code);
    return (entry ? entry : &sediment::records::kTrapCurves[0])->remark;
}

nb::object placement_text(nb::handle method) {
    if (glue::equals_text(method, "area-reduction")) return nb::str("经验面积缩减法");
    if (glue::equals_text(method, "area-increment")) return nb::str("面积增量法");
    if (glue::equals_text(method, "none")) return nb::str("未分配");
    return nb::borrow(method);
}

// How many values a series has (0 for anything that is not a list or tuple).
std::size_t series_length(nb::handle series) {
    return glue::is_list_or_tuple(series) ? static_cast<std::size_t>(PyObject_Size(series.ptr())) : 0;
}

std::string operation_text(nb::handle type) {
    const std::optional<double> number = plain_number(type);
    for (const auto& choice : sediment::records::kOperationTypes) {
        if (number && *number == std::strtod(choice.code, nullptr)) return choice.label;
    }
    return {};
}

// W₁ and K of the deposit (t/m³): the result's, else weighted from the
// fractions by the Lara-Pemberton table of the operation type.
void add_density_coefficients(CoverWriter& cover, nb::handle projection, nb::handle given, nb::handle type) {
    nb::object w1 = lookup(projection, "initial_density_t_m3");
    nb::object k = lookup(projection, "compaction_coefficient_t_m3");
    if (w1.is_none() || k.is_none()) {
        const std::optional<double> op = plain_number(type);
        std::optional<double> f[3];
        const Field* fractions[] = {&in::kClay, &in::kSilt, &in::kSand};
        for (std::size_t i = 0; i < 3; ++i) f[i] = plain_number(first_of({projection, given}, fractions[i]->key));
        if (!op || !sediment::is_operation_type(static_cast<long long>(*op)) || *op != std::trunc(*op) || !f[0] ||
            !f[1] || !f[2]) {
            return;
        }
        const sediment::DensityCoefficients& c = sediment::density_coefficients(static_cast<int>(*op));
        w1 = nb::float_((*f[0] * c.w1_clay + *f[1] * c.w1_silt + *f[2] * c.w1_sand) / 1000.0);
        k = nb::float_((*f[0] * c.k_clay + *f[1] * c.k_silt + *f[2] * c.k_sand) / 1000.0);
    }
    cover.add(out::kInitialDensity, w1, "Lara-Pemberton（1963），按泥沙组成加权");
    cover.add(out::kCompaction, k, "Miller（1953）：Wₜ = W₁ + 0.4343·K·(t/(t−1)·ln t − 1)");
}

void decode_cover(Report& report, nb::handle project_name, nb::handle input, nb::handle result,
                  nb::handle projection) {
    nb::object given = lookup(input, "projection");
    nb::object detanor = lookup(input, "detanor");
    CoverWriter cover(report.cover);
    cover.add("项目名称", project_name);
    cover.add("模块版本", lookup(result, "module_version", nb::str(kModuleVersion)));
    cover.add("计算时间", lookup(result, "generated_at"));
    // The inputs and what was assumed for them.
    cover.add("经验法淤积类型", lookup(projection, "reservoir_type"), "0", "1 湖泊型、2 山麓型、3 山地型、4 峡谷型");
    cover.add("正常蓄水位(m)", lookup(projection, "normal_level_m"), report::kLevel);
    cover.add(out::kInitialCapacity, lookup(projection, out::kInitialCapacity.key), "正常蓄水位以下，由库容曲线线性插值");
    const std::size_t load_years = series_length(lookup(projection, in::kLoadSeries.key));
    const std::size_t inflow_years = series_length(lookup(projection, in::kInflowSeries.key));
    auto series_remark = [](std::size_t n) {
        return n == 0 ? std::string("全期取常数") : "按逐年序列（" + std::to_string(n) + "个值），此为其平均值";
    };
    cover.add(in::kLoad, lookup(projection, in::kLoad.key), series_remark(load_years));
    cover.add(in::kInflow, lookup(projection, in::kInflow.key), series_remark(inflow_years));
    // The trap-efficiency curve; Brune's a and b only for the fitted form that uses them.
    nb::object curve = lookup(projection, in::kTrapCurve.key);
    const bool fitted = curve.is_none() || glue::equals_text(curve, sediment::records::kDefaultTrapCurve);
    if (!curve.is_none()) {
        cover.add(in::kTrapCurve.label, choice_label(sediment::records::kTrapCurves, curve), "",
                  std::string(trap_equation(curve)) + "，x = 年初剩余库容/年入库水量");
    }
    // The result holds the coefficients used; the input says whether they were given.
    nb::object a = first_of({projection, given, detanor}, in::kBruneA.key);
    nb::object b = first_of({projection, given, detanor}, in::kBruneB.key);
    // A default is one the case left out (the result states every coefficient it used).
    const bool default_a = first_of({given, detanor}, in::kBruneA.key).is_none();
    const bool default_b = first_of({given, detanor}, in::kBruneB.key).is_none();
    if (!lookup(projection, in::kInflow.key).is_none()) {
        if (default_a) a = nb::float_(sediment::kBruneDefaultAPercent);
        if (default_b) b = nb::float_(sediment::kBruneDefaultB);
    }
    if (fitted) {
        cover.add(in::kBruneA, a, default_a ? "未填写，取默认值" : "");
        cover.add(in::kBruneB, b, default_b ? "未填写，取默认值" : "");
    }
    nb::object method = lookup(projection, out::kDensityMethod.key);
    cover.add(out::kDensityMethod.label, density_method_text(method));
    if (glue::equals_text(method, "constant")) {
        cover.add(in::kDryDensity, first_of({projection, given}, in::kDryDensity.key), "恒定，不计压密");
    }
    nb::object type = lookup(projection, in::kOperationType.key);
    if (!glue::equals_text(method, "constant")) {
        for (const Field* fraction : {&in::kClay, &in::kSilt, &in::kSand}) {
            cover.add(*fraction, first_of({projection, given}, fraction->key));
        }
    }
    cover.add(in::kOperationType, type, operation_text(type));
    if (glue::equals_text(method, "lara_pemberton")) add_density_coefficients(cover, projection, given, type);
    cover.add(in::kDeadStorage, first_of({projection, given}, in::kDeadStorage.key));
    cover.add(in::kFloodLevel, first_of({projection, given}, in::kFloodLevel.key));
    nb::object small = lookup(projection, in::kSmallVolume.key);
    if (!small.is_none()) {
        cover.add(in::kSmallVolume.label, choice_label(sediment::records::kSmallVolumeMethods, small), "",
                  glue::equals_text(small, "none") ? "淤积量小于经验曲线最小可分配量的年份不分配"
                                                   : "淤积量小于经验曲线最小可分配量的年份按面积增量法分配");
    }
    nb::object years = lookup(projection, in::kYears.key);
    cover.add(in::kYears, years);
    cover.add(in::kReportEvery, first_of({projection, given}, in::kReportEvery.key), "另加最后一年");
    // The years reached, or that they are not within the period.
    const bool projected = !years.is_none();
    cover.year(out::kHalfLife, lookup(projection, out::kHalfLife.key), projected);
    cover.year(out::kFullYear, lookup(projection, out::kFullYear.key), projected);
    if (is_mapping(projection) && glue::has_key(projection, out::kFullYearFraction.key)) {
        nb::object moment = lookup(projection, out::kFullYearFraction.key);
        report.cover.push_back({titled(out::kFullYearFraction), cell_of(moment), out::kFullYearFraction.format,
                                moment.is_none() && projected ? kNotReached : ""});
    }
    nb::object dead_note = lookup(projection, out::kDeadStorageMessage.key);
    const nb::object dead_year = lookup(projection, out::kDeadStorageYear.key);
    report.cover.push_back({out::kDeadStorageYear.label, cell_of(dead_year), out::kDeadStorageYear.format,
                            glue::truthy(dead_note) ? utf8_of(text_form(dead_note))
                            : dead_year.is_none() && projected ? kNotReached : ""});
    nb::object thresholds = lookup(projection, out::kThresholdYears.key);
    if (is_mapping(thresholds)) {
        nb::object items = glue::checked(PyMapping_Items(thresholds.ptr()));
        for (nb::handle item : items) {
            nb::handle key = PyTuple_GetItem(item.ptr(), 0);
            nb::handle year = PyTuple_GetItem(item.ptr(), 1);
            if (!key.is_valid() || !year.is_valid()) throw nb::python_error();
            const std::string label = "库容损失达到" + utf8_of(text_form(key)) + "%年份";
            report.cover.push_back({label, cell_of(year), report::kYear, year.is_none() && projected ? kNotReached : ""});
        }
    }
    for (CalibrationCoverLine& line : calibration_cover_lines(projection)) {
        report.cover.push_back({std::move(line.label), std::move(line.value), std::move(line.format), std::move(line.remark)});
    }
    report.notes.push_back(fitted ? "库容与淤积体积单位 万m³，拦沙量单位 万t，干密度单位 t/m³；拦沙效率按 Brune 曲线由年初剩余库容计算。"
                              : "库容与淤积体积单位 万m³，拦沙量单位 万t，干密度单位 t/m³；拦沙效率按所选拦沙率曲线由年初剩余库容计算。");
    report.notes.push_back(fitted ? "入库沙量、水量与水库运用方式全期取多年平均值；Brune 曲线适用于常年蓄水的水库，剩余库容小于年入库水量约0.17%时不再拦沙。"
                              : "入库沙量、水量与水库运用方式全期取多年平均值或逐年序列；拦沙率曲线适用于常年蓄水的水库。");
    report.notes.push_back("每年淤积体积不超过初始库容：淤满之年只拦截剩余库容所能容纳的泥沙，此后不再拦沙。");
    report.notes.push_back("干密度为整个淤积体的平均值，不计分层；经验面积缩减法按类型曲线分配淤积，不给出沿程位置。");
}

// The yearly table's numbers after the year and the trap efficiency (in percent).
constexpr const Field* kYearColumns[] = {&year_field::kTrappedMass,  &year_field::kDryDensity,
                                         &year_field::kDepositVolume, &year_field::kRemaining,
                                         &year_field::kCapacityLoss, &year_field::kZeroElevation};

void decode_years(Report& report, nb::handle projection) {
    for (nb::handle row : list_of(projection, out::kRows.key)) {
        if (!is_mapping(row)) continue;
        workbook::Row cells = row_of({get_or_none(row, year_field::kYear.key)});
        cells.push_back(percent(get_or_none(row, year_field::kTrapEfficiency.key)));
        for (const Field* field : kYearColumns) cells.push_back(cell_of(get_or_none(row, field->key)));
        nb::object status = get_or_none(row, year_field::kStatus.key);
        const char* named = PyUnicode_Check(status.ptr()) ? report::status_text(utf8_of(status)) : nullptr;
        cells.push_back(named != nullptr ? Cell::of(named) : cell_of(status));
        nb::object message = get_or_none(row, year_field::kMessage.key);
        if (!glue::equals_text(status, "ok") && glue::truthy(message)) {
            std::string note = utf8_of(text_form(message));
            const std::string year = utf8_of(text_form(get_or_none(row, year_field::kYear.key)));
            // Years in a row with the same message are one note: 第3–7年：…
            if (!report.year_notes.empty() && report.last_note == note) {
                report.year_notes.back() = "第" + report.first_year + "–" + year + "年：" + note;
            } else {
                report.first_year = year;
                report.year_notes.push_back("第" + year + "年：" + note);
            }
            report.last_note = note;
        } else {
            report.last_note.clear();
        }
        cells.push_back(cell_of(placement_text(get_or_none(row, year_field::kMethod.key))));
        report.years.push_back(std::move(cells));
    }
}

// The curve's elevations from the input, else those of the first report with rows.
nb::object elevations(nb::handle input, nb::handle reports) {
    nb::object curve = lookup(input, "curve");
    if (is_mapping(curve)) {
        nb::object values = lookup(curve, "elevation_m", nb::list());
        if (glue::is_list_or_tuple(values)) return values;
    }
    nb::list found;
    for (nb::handle report : reports) {
        nb::object rows = list_of(report, "distribution_rows");
        if (PyObject_Size(rows.ptr()) <= 0) continue;
        for (nb::handle row : rows) {
            if (is_mapping(row)) found.append(get_or_none(row, "elevation_m"));
        }
        break;
    }
    glue::check_python_error();
    return found;
}

void decode_curves(Report& report, nb::handle input, nb::handle projection) {
    nb::object reports = list_of(projection, "reports");
    std::vector<nb::object> tables;
    for (nb::handle entry : reports) {
        if (!is_mapping(entry)) continue;
        report.curve_headers.push_back("第" + utf8_of(text_form(get_or_none(entry, "year"))) + "年库容(万m³)");
        tables.push_back(revised_capacities(list_of(entry, "distribution_rows")));
    }
    for (nb::handle elevation : elevations(input, reports)) {
        workbook::Row row{cell_of(elevation)};
        for (const nb::object& table : tables) row.push_back(cell_of(revised_at(table, elevation)));
        report.curves.push_back(std::move(row));
    }
}

void decode_zones(Report& report, nb::handle projection) {
    report.zones = !lookup(projection, in::kDeadStorage.key).is_none() || !lookup(projection, in::kFloodLevel.key).is_none();
    if (!report.zones) return;
    nb::object years = list_of(projection, out::kRows.key);
    for (nb::handle entry : list_of(projection, out::kReports.key)) {
        if (!is_mapping(entry)) continue;
        nb::object year = get_or_none(entry, year_field::kYear.key);
        nb::object method = nb::none();
        for (nb::handle row : years) {
            if (is_mapping(row) && glue::equal(get_or_none(row, year_field::kYear.key), year)) {
                method = get_or_none(row, year_field::kMethod.key);
            }
        }
        workbook::Row cells{cell_of(year), cell_of(placement_text(method))};
        for (const Field& zone : sediment::records::kZoneColumns) cells.push_back(cell_of(get_or_none(entry, zone.key)));
        report.zone_rows.push_back(std::move(cells));
    }
}

Report decode(nb::handle project_name, nb::handle input, nb::handle result) {
    nb::object projection = lookup(result, "projection");
    Report report;
    report.warnings = warning_messages(lookup(result, "warnings"));
    decode_cover(report, project_name, input, result, projection);
    decode_years(report, projection);
    decode_curves(report, input, projection);
    decode_zones(report, projection);
    return report;
}

// ---- building: C++ values only ------------------------------------------

void build_cover(workbook::Workbook& book, const Report& report) {
    Sheet& sheet = book.add(report::sheet(kCoverSheet));
    sheet.add({Cell::of("水库淤积预测成果"), Cell::none(), Cell::none()});
    for (const CoverLine& line : report.cover) {
        sheet.add({Cell::of(line.label), line.value, line.remark.empty() ? Cell::none() : Cell::of(line.remark)});
        if (!line.format.empty() && line.value.is_number()) sheet.cell_formats.push_back({sheet.rows.size(), 2, line.format});
    }
    std::vector<workbook::Row> labels(sheet.rows.begin() + 1, sheet.rows.end());
    sheet.columns = {{report::fitted_width(labels, 0, ""), {}}, {std::max(16.0, report::fitted_width(labels, 1, "0.000", 24)), {}},
                     {report::fitted_width(labels, 2, "", 90), {}}};
    sheet.columns[2].align = workbook::Column::Align::indented;  // a remark apart from its number
    sheet.print.repeat_columns = 0;  // the cover is narrow: one column of labels and no more
    sheet.merges.push_back({1, 1, 3});
    report::notes_block(sheet, "提示", report.warnings.empty() ? std::vector<std::string>{"无"} : report.warnings, 3);
    report::notes_block(sheet, "说明与假定", report.notes, 3);
}

void build_years(workbook::Workbook& book, const Report& report) {
    Sheet& sheet = book.add(report::sheet(kYearsSheet));
    // Some columns are titled apart from their field's label: the trap
    // efficiency in percent, and the titles every results workbook shares.
    sheet.add({Cell::of("年份(年)"), Cell::of("拦沙效率(%)"), Cell::of(titled(year_field::kTrappedMass)), Cell::of("干密度(t/m³)"),
               Cell::of("累计淤积体积(万m³)"), Cell::of("剩余库容(万m³)"), Cell::of(titled(year_field::kCapacityLoss)),
               Cell::of(titled(year_field::kZeroElevation)), Cell::of("状态"), Cell::of(year_field::kMethod.label)});
    for (const workbook::Row& row : report.years) sheet.add(row);
    std::vector<const char*> formats{year_field::kYear.format, year_field::kTrapEfficiency.format};
    for (const Field* field : kYearColumns) formats.push_back(field->format);
    formats.insert(formats.end(), {"", ""});
    report::fit_columns(sheet, formats);
    sheet.columns[8].align = workbook::Column::Align::centered;  // the status
    sheet.columns[9].align = workbook::Column::Align::centered;  // the placement method
    const std::size_t table_rows = sheet.rows.size();
    if (!report.year_notes.empty()) report::notes_block(sheet, "说明", report.year_notes, 10);
    if (table_rows <= 1) return;
    Chart chart = report::scatter(sheet, "剩余库容变化过程", "年份（年）", "剩余库容（万m³）");
    chart.last_row = table_rows;
    chart.columns = {6};
    chart.x_min = 0;
    if (auto years = report::extent(sheet.rows, 0, 0)) chart.x_max = std::max(years->second, 1.0);
    if (auto capacity = report::extent(sheet.rows, 4, 5)) {
        chart.y_min = 0;
        chart.y_max = report::round_up(capacity->second);
    }
    chart.x_number_format = report::kYear;
    chart.y_number_format = "0";
    report::place_below(sheet, std::move(chart));
}

// The reporting years the curves chart draws: all of up to 11, else 11 spread
// evenly from the first to the last (the table keeps every one).
std::vector<std::size_t> drawn_columns(std::size_t reports) {
    constexpr std::size_t kMaxCurves = 11;
    std::vector<std::size_t> columns;
    for (std::size_t i = 0; i < std::min(reports, kMaxCurves); ++i) {
        const std::size_t index = reports <= kMaxCurves ? i : (i * (reports - 1) + (kMaxCurves - 1) / 2) / (kMaxCurves - 1);
        columns.push_back(2 + index);
    }
    return columns;
}

void build_curves(workbook::Workbook& book, const Report& report) {
    Sheet& sheet = book.add(report::sheet(kCurvesSheet));
    workbook::Row header{Cell::of("高程(m)")};
    for (const std::string& title : report.curve_headers) header.push_back(Cell::of(title));
    sheet.add(std::move(header));
    for (const workbook::Row& row : report.curves) sheet.add(row);
    const std::size_t width = sheet.width();
    sheet.columns.push_back({report::fitted_width(sheet.rows, 0, report::kLevel), report::kLevel});
    for (std::size_t column = 1; column < width && column < workbook::kMaxColumns; ++column) {
        sheet.columns.push_back({report::fitted_width(sheet.rows, column, report::kVolume), report::kVolume});
    }
    const auto capacities = width > 1 ? report::extent(sheet.rows, 1, width - 1) : std::nullopt;
    if (!capacities || width > workbook::kMaxColumns) return;
    Chart chart = report::scatter(sheet, "各报告年份库容曲线", "高程（m）", "库容（万m³）");
    chart.columns = drawn_columns(width - 1);
    if (auto levels = report::extent(sheet.rows, 0, 0); levels && levels->second > levels->first) {
        chart.x_min = levels->first;
        chart.x_max = levels->second;
    }
    chart.y_min = 0;
    chart.y_max = report::round_up(capacities->second);
    chart.x_number_format = "0.0";
    chart.y_number_format = "0";
    report::place_below(sheet, std::move(chart));
}

void build_zones(workbook::Workbook& book, const Report& report) {
    if (!report.zones) return;
    Sheet& sheet = book.add(report::sheet(kZonesSheet));
    workbook::Row header{Cell::of("年份(年)"), Cell::of(year_field::kMethod.label)};
    std::vector<const char*> formats{year_field::kYear.format, ""};
    for (const Field& zone : sediment::records::kZoneColumns) {
        header.push_back(Cell::of(titled(zone)));
        formats.push_back(zone.format);
    }
    sheet.add(std::move(header));
    for (const workbook::Row& row : report.zone_rows) sheet.add(row);
    for (std::size_t column = 0; column < formats.size(); ++column) {
        sheet.columns.push_back({report::fitted_width(sheet.rows, column, formats[column]), formats[column]});
    }
    sheet.columns[1].align = workbook::Column::Align::centered;  // the method, between two numbers
}

workbook::Workbook build(const Report& report) {
    workbook::Workbook book;
    build_cover(book, report);
    build_years(book, report);
    build_curves(book, report);
    build_zones(book, report);
    return book;
}

}  // namespace

workbook::Workbook projection_workbook(nb::handle project_name, nb::handle input, nb::handle result) {
    workbook::Workbook book = build(decode(project_name, input, result));
    // The resurveys belong to the projection: their sheet comes before the floods'.
    add_survey_sheet(book, lookup(result, "projection"));
    add_flood_years_sheet(book, lookup(result, "projection"));
    nb::object uncertainty = lookup(result, "uncertainty");
    if (glue::is_mapping(uncertainty)) add_uncertainty_sheet(book, uncertainty);
    workbook::report::charts_to_own_sheets(book);
    return book;
}

}  // namespace corvane
