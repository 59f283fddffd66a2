// The flood regulation workbook (a cover with the inputs and the results of
// every flood, then one sheet per flood with its series and two charts:
// inflow and outflow, and the level, against time), and the sheet of the
// floods by projection year that the projection workbook adds. Report
// sheets: units in the headers, number formats, landscape, one page wide,
// the header repeated on every page; charts beside or below the data, their
// axes fitted to the values, the legend below. Read with lookups that treat
// anything that is not a mapping as absent.
#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane.hpp"

namespace corvane {
namespace {

using glue::get_or_none;
using glue::is_mapping;
using workbook::Cell;
using workbook::Chart;
using workbook::Column;
using workbook::Sheet;

constexpr const char* kCoverSheet = "项目说明";
constexpr const char* kYearsSheet = "调洪成果";
// Rows of a landscape A4 page at the default row height, with room to spare:
// a chart that would end beyond it starts on a new page.
constexpr std::size_t kRowsPerPage = 34;
constexpr std::size_t kChartRows = 18;  // a 9 cm chart at the default row height

nb::object item_at(nb::handle sequence, Py_ssize_t i) { return glue::checked(PySequence_GetItem(sequence.ptr(), i)); }

std::optional<double> number_of(nb::handle value) {
    if (PyFloat_Check(value.ptr())) return PyFloat_AsDouble(value.ptr());
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
        const double v = PyLong_AsDouble(value.ptr());
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        return v;
    }
    return std::nullopt;
}

// The smallest and largest finite number seen.
struct Range {
    std::optional<double> low, high;
    void add(std::optional<double> v) {
        if (!v || !std::isfinite(*v)) return;
        low = low ? std::min(*low, *v) : *v;
        high = high ? std::max(*high, *v) : *v;
    }
};

// Axis limits around a range on a round step (0.1, 0.5, 1, 5, 10 … of the span).
void fit_axis(const Range& r, std::optional<double>& low, std::optional<double>& high, bool from_zero) {
    if (!r.low || !r.high) return;
    const double span = std::max(*r.high - (from_zero ? 0.0 : *r.low), 1e-9);
    const double magnitude = std::pow(10.0, std::floor(std::log10(span)));
    double step = magnitude;
    for (double f : {0.1, 0.2, 0.5, 1.0}) {
        if (span / (f * magnitude) <= 10.0) {
            step = f * magnitude;
            break;
        }
    }
    low = from_zero ? 0.0 : std::floor(*r.low / step) * step;
    high = std::ceil(*r.high / step) * step;
    if (*high <= *low) high = *low + step;
}

// The width a text takes in a column, in characters: two for each wide
// (three-byte UTF-8, as CJK) character.
double display_width(const std::string& text) {
    double width = 0;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c & 0xC0) == 0x80) continue;
        width += c >= 0xE0 ? 2.0 : 1.0;
    }
    return width;
}

Chart scatter(const char* title, const char* x_title, const char* y_title, std::size_t first, std::size_t last,
              std::size_t last_row, std::string anchor) {
    Chart chart;
    chart.kind = Chart::Kind::scatter;
    chart.title = title;
    chart.x_title = x_title;
    chart.y_title = y_title;
    chart.first_column = first;
    chart.last_column = last;
    chart.last_row = last_row;
    chart.anchor = std::move(anchor);
    chart.width_cm = 16;
    chart.height_cm = 7.5;
    chart.legend = Chart::Legend::bottom;
    return chart;
}

void report_layout(Sheet& sheet, std::vector<Column> columns, std::size_t repeat_rows) {
    sheet.style = Sheet::Style::report;
    sheet.columns = std::move(columns);
    sheet.print.set = true;
    sheet.print.landscape = true;
    sheet.print.fit_to_width = true;
    sheet.print.repeat_rows = repeat_rows;
}

// A sheet title from a flood's name: the characters a sheet title cannot
// hold replaced, at most 31 characters, distinct from the titles taken.
std::string sheet_title(nb::handle name, std::set<std::string>& taken) {
    std::string text = glue::truthy(name) ? utf8_of(text_form(name)) : "洪水";
    for (char& c : text) {
        if (std::string_view("\\/?*[]:").find(c) != std::string_view::npos) c = '_';
    }
    // At most 31 characters (UTF-8 lead bytes counted).
    std::size_t count = 0, cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++count > 28) {
            cut = i;
            break;
        }
    }
    text.resize(cut);
    std::string title = text;
    for (int k = 2; taken.count(title) != 0; ++k) title = text + "(" + std::to_string(k) + ")";
    taken.insert(title);
    return title;
}

void write_flood_cover(workbook::Workbook& book, nb::handle project_name, nb::handle input, nb::handle result,
                       nb::handle flood) {
    Sheet& sheet = book.add(Sheet(kCoverSheet));
    report_layout(sheet, {Column{22, ""}, Column{16, "0.00"}, Column{16, "0.00"}, Column{16, "0.00"},
                          Column{16, "0.00"}, Column{16, "0.00"}, Column{16, "0.00"}, Column{14, "0.00"},
                          Column{12, ""}, Column{60, ""}},
                  0);
    nb::object given = lookup(input, "flood");
    sheet.add({Cell::of("水库调洪计算成果")});
    sheet.add({Cell::of("项目名称"), cell_of(project_name)});
    sheet.add({Cell::of("模块版本"), cell_of(lookup(result, "module_version", nb::str(kModuleVersion)))});
    sheet.add({Cell::of("计算时间"), cell_of(lookup(result, "generated_at"))});
    sheet.add({Cell::of("起调水位(m)"), cell_of(lookup(flood, "start_level_m"))});
    sheet.add({Cell::of("时段长(h)"), cell_of(lookup(flood, "time_step_h"))});
    sheet.add({Cell::of("坝顶高程(m)"), cell_of(lookup(flood, "crest_level_m"))});
    sheet.add({});
    nb::object curve = lookup(given, "discharge_curve");
    sheet.add({Cell::of("泄流能力曲线"), Cell::of("水位(m)"), Cell::of("泄量(m³/s)")});
    nb::object levels = list_of(curve, "level_m"), flows = list_of(curve, "discharge_m3_s");
    const Py_ssize_t n = std::min(PyObject_Size(levels.ptr()), PyObject_Size(flows.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i) {
        sheet.add({Cell::none(), cell_of(item_at(levels, i)), cell_of(item_at(flows, i))});
    }
    nb::object bands = lookup(given, "control_bands");
    nb::object band_levels = list_of(bands, "level_m"), band_flows = list_of(bands, "max_outflow_m3_s");
    sheet.add({Cell::of("控泄"), Cell::of("低于水位(m)"), Cell::of("最大下泄(m³/s)")});
    const Py_ssize_t bl = PyObject_Size(band_levels.ptr()), bf = PyObject_Size(band_flows.ptr());
    if (bf <= 0) sheet.add({Cell::none(), Cell::of("无")});
    for (Py_ssize_t i = 0; i < bf; ++i) {
        Cell level = i < bl ? cell_of(item_at(band_levels, i)) : Cell::of("及以上");
        sheet.add({Cell::none(), std::move(level), cell_of(item_at(band_flows, i))});
    }
    sheet.add({});
    sheet.add({Cell::of("洪水"), Cell::of("洪峰流量(m³/s)"), Cell::of("最大下泄(m³/s)"), Cell::of("最高水位(m)"),
               Cell::of("最高水位时刻(h)"), Cell::of("最高库容(万m³)"), Cell::of("调洪库容(万m³)"),
               Cell::of("安全超高(m)"), Cell::of("状态"), Cell::of("说明")});
    for (nb::handle f : list_of(flood, "floods")) {
        if (!is_mapping(f)) continue;
        sheet.add(row_of({get_or_none(f, "name"), get_or_none(f, "peak_inflow_m3_s"), get_or_none(f, "peak_outflow_m3_s"),
                          get_or_none(f, "peak_level_m"), get_or_none(f, "peak_time_h"),
                          get_or_none(f, "peak_storage_wan_m3"), get_or_none(f, "flood_storage_used_wan_m3"),
                          get_or_none(f, "freeboard_m"), get_or_none(f, "status"), get_or_none(f, "message")}));
    }
    sheet.add({});
    constexpr const char* kNotes[] = {
        "调洪按静库容（水量平衡）法逐时段演算：时段内入库水量减出库水量等于库容变化，",
        "时段末下泄流量取该时刻库水位的泄流能力，并不超过所在控泄级的最大下泄；",
        "起调水位即演算的最低水位。库容单位万m³，流量m³/s，水位m，时间h。",
    };
    for (const char* note : kNotes) sheet.add({note == kNotes[0] ? Cell::of("说明") : Cell::none(), Cell::of(note)});
}

void write_flood_sheet(workbook::Workbook& book, nb::handle flood, std::set<std::string>& taken) {
    Sheet& sheet = book.add(Sheet(sheet_title(get_or_none(flood, "name"), taken)));
    report_layout(sheet, {Column{12, "0.00"}, Column{16, "0.0"}, Column{16, "0.0"}, Column{12, "0.000"}}, 1);
    sheet.freeze = "A2";
    sheet.add({Cell::of("时间(h)"), Cell::of("入库流量(m³/s)"), Cell::of("下泄流量(m³/s)"), Cell::of("库水位(m)")});
    nb::object time = list_of(flood, "time_h"), inflow = list_of(flood, "inflow_m3_s");
    nb::object outflow = list_of(flood, "outflow_m3_s"), level = list_of(flood, "level_m");
    const Py_ssize_t n = std::min({PyObject_Size(time.ptr()), PyObject_Size(inflow.ptr()),
                                   PyObject_Size(outflow.ptr()), PyObject_Size(level.ptr())});
    Range times, flows, levels;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object t = item_at(time, i), q = item_at(inflow, i), o = item_at(outflow, i), z = item_at(level, i);
        times.add(number_of(t));
        flows.add(number_of(q));
        flows.add(number_of(o));
        levels.add(number_of(z));
        sheet.add(row_of({t, q, o, z}));
    }
    if (n < 2) return;
    const std::size_t last_row = sheet.rows.size();
    Chart hydrograph = scatter("入库与下泄流量过程", "时间（h）", "流量（m³/s）", 2, 3, last_row, "F2");
    hydrograph.x_number_format = "0";
    hydrograph.y_number_format = "0";
    fit_axis(times, hydrograph.x_min, hydrograph.x_max, true);
    fit_axis(flows, hydrograph.y_min, hydrograph.y_max, true);
    Chart stage = scatter("库水位过程", "时间（h）", "库水位（m）", 4, 4, last_row, "F19");
    stage.x_min = hydrograph.x_min;
    stage.x_max = hydrograph.x_max;
    stage.x_number_format = "0";
    stage.y_number_format = "0.0";
    fit_axis(levels, stage.y_min, stage.y_max, false);
    sheet.charts.push_back(std::move(hydrograph));
    sheet.charts.push_back(std::move(stage));
}

// Each flood's value under `key` in a projection year's entry, by the flood's position.
nb::object year_value(nb::handle entry, std::size_t k, const char* key) {
    nb::object floods = list_of(entry, "floods");
    if (static_cast<Py_ssize_t>(k) >= PyObject_Size(floods.ptr())) return nb::none();
    nb::object f = item_at(floods, static_cast<Py_ssize_t>(k));
    return is_mapping(f) ? get_or_none(f, key) : nb::none();
}

}  // namespace

bool is_flood_result(nb::handle result) {
    return !result.is_none() && is_mapping(lookup(result, "flood")) && !glue::has_key(result, "distribution") &&
           !is_mapping(lookup(result, "projection"));
}

workbook::Workbook flood_workbook(nb::handle project_name, nb::handle input, nb::handle result) {
    nb::object flood = lookup(result, "flood");
    workbook::Workbook book;
    write_flood_cover(book, project_name, input, result, flood);
    std::set<std::string> taken{kCoverSheet};
    for (nb::handle f : list_of(flood, "floods")) {
        if (is_mapping(f)) write_flood_sheet(book, f, taken);
    }
    return book;
}

void add_flood_years_sheet(workbook::Workbook& book, nb::handle projection) {
    nb::object years = list_of(projection, "flood");
    if (PyObject_Size(years.ptr()) <= 0) return;
    std::vector<nb::object> names;
    nb::object first = item_at(years, 0);
    for (nb::handle f : list_of(first, "floods")) names.push_back(is_mapping(f) ? get_or_none(f, "name") : nb::none());
    const std::size_t nf = names.size();

    Sheet& sheet = book.add(Sheet(kYearsSheet));
    std::vector<Column> columns{Column{10, "0"}};
    workbook::Row header{Cell::of("年份(年)")};
    struct Quantity {
        const char* key;
        const char* label;
        const char* format;
    };
    constexpr Quantity kQuantities[] = {{"peak_level_m", "最高水位(m)", "0.00"},
                                        {"rise_m", "水位抬高(m)", "0.000"},
                                        {"peak_outflow_m3_s", "最大下泄(m³/s)", "0.0"},
                                        {"freeboard_m", "安全超高(m)", "0.00"}};
    for (const Quantity& q : kQuantities) {
        for (const nb::object& name : names) {
            std::string title = utf8_of(text_form(name)) + q.label;
            columns.push_back(Column{std::max(12.0, display_width(title) + 2.0), q.format});
            header.push_back(Cell::of(std::move(title)));
        }
    }
    header.push_back(Cell::of("说明"));
    columns.push_back(Column{40, ""});
    report_layout(sheet, std::move(columns), 1);
    sheet.freeze = "B2";
    sheet.add(std::move(header));

    Range year_range, level_range;
    for (nb::handle entry : years) {
        if (!is_mapping(entry)) continue;
        nb::object year = get_or_none(entry, "year");
        year_range.add(number_of(year));
        workbook::Row row{cell_of(year)};
        for (const Quantity& q : kQuantities) {
            for (std::size_t k = 0; k < nf; ++k) {
                nb::object value = year_value(entry, k, q.key);
                if (q.key == kQuantities[0].key) level_range.add(number_of(value));
                row.push_back(cell_of(value));
            }
        }
        std::string notes;
        for (std::size_t k = 0; k < nf; ++k) {
            nb::object status = year_value(entry, k, "status");
            if (glue::equals_text(status, "ok") || status.is_none()) continue;
            notes += (notes.empty() ? "" : "；") + utf8_of(text_form(year_value(entry, k, "message")));
        }
        row.push_back(Cell::of(notes));
        sheet.add(std::move(row));
    }
    if (nf == 0 || sheet.rows.size() < 2) return;
    const std::size_t last_row = sheet.rows.size();
    std::size_t chart_row = last_row + 3;
    if (chart_row + kChartRows > kRowsPerPage) {
        // Past the first page the chart starts on a page of its own.
        sheet.print.row_breaks.push_back(last_row + 1);
        chart_row = last_row + 3;
    }
    Chart chart = scatter("各报告年份调洪最高水位", "年份（年）", "最高水位（m）", 2, 1 + nf, last_row,
                          "B" + std::to_string(chart_row));
    chart.width_cm = 22;
    chart.height_cm = 9;
    chart.x_number_format = "0";
    chart.y_number_format = "0.0";
    fit_axis(year_range, chart.x_min, chart.x_max, true);
    fit_axis(level_range, chart.y_min, chart.y_max, false);
    sheet.charts.push_back(std::move(chart));
}

}  // namespace corvane
