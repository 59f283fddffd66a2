// The flood regulation workbook (a cover with the inputs and every flood's
// results, then one sheet per flood with its series, a chart of inflow and
// outflow and a chart of the level against time), and the sheet of the floods
// by projection year that the projection workbook adds. Report sheets
// (core/workbook/report.hpp): units in the headers, number formats, fitted
// widths, landscape one page wide with the header on every page, charts
// below their table with fitted axes and the legend below. The plain data
// is decoded once (lookups that treat anything that is not a mapping as
// absent) into C++ values, from which the sheets are built; the columns'
// titles, units and formats are their fields' (numerics/records/flood.hpp).
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <numerics/records/flood.hpp>
#include <numerics/records/projection.hpp>
#include <workbook/report.hpp>

#include "workbooks.hpp"

namespace corvane {
namespace {

namespace field = sediment::records::flood;
namespace projection_input = sediment::records::projection_input;

constexpr const char* kCoverSheet = "项目说明";
constexpr const char* kYearsSheet = "调洪成果";

nb::object item_at(nb::handle sequence, Py_ssize_t i) { return glue::checked(PySequence_GetItem(sequence.ptr(), i)); }

Py_ssize_t size_of(nb::handle sequence) {
    const Py_ssize_t n = PyObject_Size(sequence.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// A title as the spreadsheet applications compare them: without regard to case.
std::string folded(const std::string& title) {
    nb::object text = glue::checked(
        PyUnicode_DecodeUTF8(title.data(), static_cast<Py_ssize_t>(title.size()), "surrogatepass"));
    return utf8_of(glue::checked(PyObject_CallMethod(text.ptr(), "lower", nullptr)));
}

// The titles a workbook's sheets have taken, as compared (folded), and the
// number each title's next namesake gets, so that many floods of one name
// cost one step each.
struct Titles {
    std::set<std::string> taken;
    std::map<std::string, int> next;
};

// A sheet title from a flood's name: the characters a sheet title cannot
// hold replaced (an apostrophe cannot begin or end one), at most 28
// characters, distinct from the titles taken whatever the case (Excel also
// reserves "History").
std::string sheet_title(nb::handle name, Titles& titles) {
    std::string text = glue::truthy(name) ? utf8_of(text_form(name)) : "";
    if (text.find_first_not_of(' ') == std::string::npos) text = "洪水";
    for (char& c : text) {
        if (std::string_view("\\/?*[]:").find(c) != std::string_view::npos) c = '_';
    }
    std::size_t count = 0, cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++count > 28) {
            cut = i;
            break;
        }
    }
    text.resize(cut);
    if (text.front() == '\'') text.front() = '_';
    if (text.back() == '\'') text.back() = '_';
    const std::string base = folded(text);
    std::string title = text, key = base;
    int& k = titles.next.try_emplace(base, 2).first->second;
    // The sheet its charts may move to (the title and "图") is taken with it.
    const auto free = [&titles](const std::string& folded_title) {
        return titles.taken.count(folded_title) == 0 && titles.taken.count(folded_title + "图") == 0 &&
               folded_title != "history";
    };
    // Both fit a sheet title's 31 characters: a numbered title gives up the
    // characters its number takes beyond 28 + 2.
    const auto prefix = [&text](std::size_t characters) {
        std::size_t seen = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++seen > characters) return text.substr(0, i);
        }
        return text;
    };
    while (!free(key)) {
        const std::string number = "(" + std::to_string(k++) + ")";
        title = prefix(30 - number.size()) + number;
        key = folded(title);
    }
    titles.taken.insert(key);
    titles.taken.insert(key + "图");
    return title;
}

// A flood's status in the user's words, 漫顶 added when its peak is above the crest.
std::string flood_status_text(nb::handle flood, nb::handle crest) {
    nb::object status = get_or_none(flood, field::kStatus.key);
    const char* named = PyUnicode_Check(status.ptr()) ? report::status_text(utf8_of(status)) : nullptr;
    std::string text = named != nullptr ? named : utf8_of(text_form(status));
    nb::object overtopping = get_or_none(flood, field::kOvertopping.key);
    bool over = overtopping.ptr() == Py_True;
    if (overtopping.is_none()) {
        nb::object peak = get_or_none(flood, field::kPeakLevel.key);
        over = PyFloat_Check(peak.ptr()) && PyFloat_Check(crest.ptr()) && PyFloat_AsDouble(peak.ptr()) > PyFloat_AsDouble(crest.ptr());
    }
    const std::string overtopped = report::status_text(field::kOvertopping.key);
    if (over) text = glue::equals_text(status, "ok") ? overtopped : text + "，" + overtopped;
    return text;
}

// 是 / 否 for a flag of the results, blank where it is not set (None).
Cell yes_no(nb::handle flag) {
    if (flag.ptr() == Py_True) return Cell::of("是");
    if (flag.ptr() == Py_False) return Cell::of("否");
    return Cell::none();
}

// ---- the regulation decoded: FloodWorkbookValue from the plain data, in
// the order the workbook shows it, each refusal where the workbook would meet it

// Refused before they are decoded: `more` rows below `rows` that a sheet cannot hold.
void refuse_beyond_the_rows(const std::string& title, std::size_t rows, Py_ssize_t more) {
    if (rows + static_cast<std::size_t>(more) > workbook::kMaxRows) {
        glue::raise(PyExc_ValueError, workbook::too_many_rows(title).message);
    }
}

// The input's columns of a table of the cover (the discharge curve, the bands).
FloodWorkbookValue::Pairs decode_pairs(nb::handle given, const Field& table, const Field& first, const Field& second,
                                       std::size_t rows) {
    nb::object values = lookup(given, table.key);
    nb::object a = list_of(values, first.key), b = list_of(values, second.key);
    const Py_ssize_t na = size_of(a), nb_ = size_of(b);
    refuse_beyond_the_rows(kCoverSheet, rows, nb_);
    FloodWorkbookValue::Pairs out;
    for (Py_ssize_t i = 0; i < nb_; ++i) {
        if (i < na) out.first.push_back(cell_of(item_at(a, i)));
        out.second.push_back(cell_of(item_at(b, i)));
    }
    return out;
}

// The floods' table of the cover: its numbers, in this order.
constexpr const Field* kCoverNumbers[] = {&field::kPeakInflow, &field::kPeakOutflow, &field::kPeakLevel,
                                          &field::kPeakTime,   &field::kPeakStorage, &field::kStorageUsed,
                                          &field::kFreeboard,  &field::kRequirement};
// A flood's sheet: its series, in this order.
constexpr const Field* kSeries[] = {&field::kTime, &field::kInflowSeries, &field::kOutflowSeries, &field::kLevelSeries};

void decode_cover(FloodWorkbookValue& out, nb::handle project_name, nb::handle input, nb::handle result,
                  nb::handle flood) {
    nb::object given = lookup(input, "flood");
    out.project_name = cell_of(project_name);
    out.module_version = cell_of(lookup(result, "module_version", nb::str(kModuleVersion)));
    out.generated_at = cell_of(lookup(result, "generated_at"));
    for (const Field& f : sediment::records::kFloodRegulation) {
        if (f.kind == sediment::fields::Kind::number) out.parameters.push_back({&f, cell_of(lookup(flood, f.key))});
    }
    // The cover's rows above each table: the title, three lines, the
    // parameters, a blank row, then the table's heading.
    std::size_t rows = 4 + out.parameters.size() + 2;
    out.discharge = decode_pairs(given, field::kDischargeCurve, field::kLevel, field::kDischarge, rows);
    rows += std::max<std::size_t>(out.discharge.second.size(), 1) + 1;
    out.bands = decode_pairs(given, field::kControlBands, field::kLevel, field::kMaxOutflow, rows);
    rows += std::max<std::size_t>(out.bands.second.size(), 1) + 2;
    const nb::object crest = lookup(flood, field::kCrestLevel.key);
    nb::object floods = list_of(flood, field::kRoutedFloods.key);
    refuse_beyond_the_rows(kCoverSheet, rows, size_of(floods));
    for (nb::handle f : floods) {
        if (!is_mapping(f)) continue;
        FloodWorkbookValue::CoverFlood& line = out.floods.emplace_back();
        line.name = cell_of(get_or_none(f, field::kFloodName.key));
        for (const Field* number : kCoverNumbers) line.numbers.push_back(cell_of(get_or_none(f, number->key)));
        line.freeboard_ok = yes_no(get_or_none(f, field::kFreeboardOk.key));
        line.status = flood_status_text(f, crest);
        nb::object message = get_or_none(f, field::kMessage.key);
        if (!glue::equals_text(get_or_none(f, field::kStatus.key), "ok") && glue::truthy(message)) {
            out.messages.push_back(utf8_of(text_form(get_or_none(f, field::kFloodName.key))) + "：" + utf8_of(text_form(message)));
        }
    }
    out.warnings = warning_messages(lookup(result, "warnings"));
}

// A flood's sheet: its title (distinct from those taken), the constant
// levels drawn beside its own, its series.
void decode_sheet(FloodWorkbookValue& out, nb::handle flood, Titles& titles,
                  const std::vector<std::pair<nb::object, std::string>>& lines) {
    FloodWorkbookValue::FloodSheet& sheet = out.sheets.emplace_back();
    sheet.title = sheet_title(get_or_none(flood, field::kFloodName.key), titles);
    for (const auto& [value, title] : lines) {
        if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr())) continue;
        sheet.constants.push_back({title, cell_of(value)});
    }
    // Absent in results of earlier versions.
    nb::object storage = list_of(flood, field::kStorageSeries.key);
    const Py_ssize_t stored = size_of(storage);
    sheet.storage = stored > 0;
    nb::object series[std::size(kSeries)];
    Py_ssize_t n = PY_SSIZE_T_MAX;
    for (std::size_t k = 0; k < std::size(kSeries); ++k) {
        series[k] = list_of(flood, kSeries[k]->key);
        n = std::min(n, size_of(series[k]));
    }
    // Refused before a value is decoded: a series longer than the sheet's
    // rows (10,000,000 values took 2.3 GB to find that out), or than a chart reaches.
    refuse_beyond_the_rows(sheet.title, 1, n);
    if (n >= 2 && 1 + static_cast<std::size_t>(n) > workbook::kMaxChartRows) {
        glue::raise(PyExc_ValueError, workbook::too_long_for_a_chart(sheet.title).message);
    }
    sheet.rows.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        workbook::Row& row = sheet.rows.emplace_back();
        for (const nb::object& column : series) row.push_back(cell_of(item_at(column, i)));
        for (const auto& constant : sheet.constants) row.push_back(constant.second);
        if (sheet.storage) row.push_back(i < stored ? cell_of(item_at(storage, i)) : Cell::none());
    }
}

// ---- the workbook built from the decoded value

// Two-column rows under the table's label, the first column titled after `prefix`.
void cover_pairs(Sheet& sheet, const FloodWorkbookValue::Pairs& pairs, const Field& table, const char* prefix,
                 const Field& first, const Field& second, const char* last_label) {
    sheet.add({Cell::of(table.label), Cell::of(prefix + titled(first)), Cell::of(titled(second))});
    if (pairs.second.empty()) sheet.add({Cell::none(), Cell::of("无")});
    for (std::size_t i = 0; i < pairs.second.size(); ++i) {
        sheet.add({Cell::none(), i < pairs.first.size() ? pairs.first[i] : Cell::of(last_label), pairs.second[i]});
        if (sheet.rows.back()[1].is_number()) sheet.cell_formats.push_back({sheet.rows.size(), 2, first.format});
        if (sheet.rows.back()[2].is_number()) sheet.cell_formats.push_back({sheet.rows.size(), 3, second.format});
    }
}

void write_flood_cover(workbook::Workbook& book, const FloodWorkbookValue& value) {
    Sheet& sheet = book.add(report::sheet(kCoverSheet));
    sheet.add({Cell::of("水库调洪计算成果")});
    sheet.add({Cell::of("项目名称"), value.project_name});
    sheet.add({Cell::of("模块版本"), value.module_version});
    sheet.add({Cell::of("计算时间"), value.generated_at});
    // The regulation's parameters as routed (its fields but the floods).
    for (const auto& [f, cell] : value.parameters) {
        sheet.add({Cell::of(titled(*f)), cell});
        if (cell.is_number()) sheet.cell_formats.push_back({sheet.rows.size(), 2, f->format});
    }
    sheet.add({});
    cover_pairs(sheet, value.discharge, field::kDischargeCurve, "", field::kLevel, field::kDischarge, "");
    cover_pairs(sheet, value.bands, field::kControlBands, "低于", field::kLevel, field::kMaxOutflow, "及以上");
    sheet.add({});
    // The floods' table: the name, the numbers, whether the freeboard suffices, the status.
    workbook::Row header{Cell::of("洪水")};
    for (const Field* f : kCoverNumbers) header.push_back(Cell::of(titled(*f)));
    header.push_back(Cell::of(field::kFreeboardOk.label));
    header.push_back(Cell::of("状态"));
    sheet.add(std::move(header));
    for (const FloodWorkbookValue::CoverFlood& flood : value.floods) {
        workbook::Row row{flood.name};
        row.insert(row.end(), flood.numbers.begin(), flood.numbers.end());
        row.push_back(flood.freeboard_ok);
        row.push_back(Cell::of(flood.status));
        sheet.add(std::move(row));
        for (std::size_t k = 0; k < std::size(kCoverNumbers); ++k) {
            if (flood.numbers[k].is_number()) sheet.cell_formats.push_back({sheet.rows.size(), k + 2, kCoverNumbers[k]->format});
        }
    }
    const std::size_t width = sheet.width();  // the flood table's, the widest
    // Columns fitted to the tables; the notes below wrap within them.
    std::vector<workbook::Row> table(sheet.rows.begin() + 1, sheet.rows.end());
    sheet.columns.clear();
    for (std::size_t column = 0; column < width; ++column) {
        const double fitted = report::fitted_width(table, column, column == 0 ? "" : "0.000", 24);
        sheet.columns.push_back({std::max(fitted, column == 0 ? 14.0 : 10.0), {}});
    }
    for (std::size_t column = 9; column <= 10 && column < width; ++column) {
        sheet.columns[column].align = workbook::Column::Align::centered;
    }
    sheet.merges.push_back({1, 1, width});
    if (!value.messages.empty()) report::notes_block(sheet, "各洪水说明", value.messages, width);
    warnings_block(sheet, value.warnings, width);
    report::notes_block(sheet, "说明",
                        {"调洪按静库容（水量平衡）法逐时段演算：时段内入库水量减出库水量等于库容变化，时段末下泄流量取该时刻库水位的"
                         "泄流能力，并不超过所在控泄级的最大下泄；入库流量小于起调水位的泄流能力时维持起调水位。"
                         "库容单位万m³，流量m³/s，水位m，时间h。"},
                        width);
    sheet.freeze.clear();
    sheet.print.repeat_rows = 0;
    sheet.print.repeat_columns = 0;
}

void write_flood_sheet(workbook::Workbook& book, FloodWorkbookValue::FloodSheet&& value) {
    Sheet& sheet = book.add(report::sheet(value.title.c_str()));
    workbook::Row header;
    std::vector<const char*> formats;
    for (const Field* f : kSeries) {
        header.push_back(Cell::of(titled(*f)));
        formats.push_back(f->format);
    }
    for (const auto& constant : value.constants) {
        header.push_back(Cell::of(constant.first));
        formats.push_back(field::kCrestLevel.format);
    }
    if (value.storage) {
        header.push_back(Cell::of("库容(万m³)"));
        formats.push_back(field::kStorageSeries.format);
    }
    sheet.add(std::move(header));
    const std::size_t n = value.rows.size();
    sheet.rows.reserve(1 + n);
    for (workbook::Row& row : value.rows) sheet.add(std::move(row));
    const std::size_t constants = value.constants.size();
    report::fit_columns(sheet, formats);
    if (n < 2) return;
    const auto times = report::extent(sheet.rows, 0, 0);
    const std::string time_axis = headed(field::kTime);
    Chart hydrograph = report::scatter(sheet, "入库与下泄流量过程", time_axis.c_str(), "流量（m³/s）");
    hydrograph.columns = {2, 3};
    hydrograph.x_min = 0;
    if (times) hydrograph.x_max = times->second > 0 ? times->second : 1.0;  // the axis ends at the last time point
    hydrograph.y_min = 0;
    if (auto flows = report::extent(sheet.rows, 1, 2)) hydrograph.y_max = report::round_up(flows->second);
    hydrograph.x_number_format = "0";
    hydrograph.y_number_format = "0";
    Chart stage = report::scatter(sheet, "库水位过程", time_axis.c_str(), headed(field::kLevelSeries).c_str());
    stage.columns = {4};
    for (std::size_t k = 0; k < constants; ++k) stage.columns.push_back(5 + k);
    stage.x_min = hydrograph.x_min;
    stage.x_max = hydrograph.x_max;
    report::level_axis(stage, report::extent(sheet.rows, 3, 3 + constants));
    stage.x_number_format = "0";
    stage.y_number_format = "0.0";
    report::place_below(sheet, std::move(hydrograph));
    // The level chart below the flow chart, on a page of its own.
    const Chart& above = sheet.charts.back();
    const auto above_rows = static_cast<std::size_t>(std::ceil(above.height_cm / workbook::report::kRowCm));
    stage.width_cm = above.width_cm;
    stage.height_cm = above.height_cm;
    stage.legend = Chart::Legend::bottom;
    stage.anchor_column = 1;
    stage.anchor_row = above.anchor_row + above_rows + 3;
    sheet.print.row_breaks.push_back(stage.anchor_row - 2);
    sheet.charts.push_back(std::move(stage));
}

// A flood's value under `key` in a projection year's entry, by the flood's position.
nb::object year_value(nb::handle entry, std::size_t k, const char* key) {
    nb::object floods = list_of(entry, "floods");
    if (static_cast<Py_ssize_t>(k) >= size_of(floods)) return nb::none();
    nb::object f = item_at(floods, static_cast<Py_ssize_t>(k));
    return is_mapping(f) ? get_or_none(f, key) : nb::none();
}

}  // namespace

bool is_flood_result(nb::handle result) {
    return !result.is_none() && is_mapping(lookup(result, "flood")) && !glue::has_key(result, "distribution") &&
           !is_mapping(lookup(result, "projection"));
}

workbook::Workbook flood_workbook(nb::handle project_name, nb::handle input, nb::handle result) {
    return flood_workbook(flood_workbook_value(project_name, input, result));
}

FloodWorkbookValue flood_workbook_value(nb::handle project_name, nb::handle input, nb::handle result) {
    nb::object flood = lookup(result, "flood");
    FloodWorkbookValue out;
    decode_cover(out, project_name, input, result, flood);
    Titles titles;
    titles.taken.insert(folded(kCoverSheet));
    // The levels the level chart draws as lines beside the flood's: the crest
    // and the flood level of the case, each when given.
    const std::vector<std::pair<nb::object, std::string>> lines = {
        {lookup(flood, field::kCrestLevel.key), titled(field::kCrestLevel)},
        {lookup(lookup(input, "projection"), projection_input::kFloodLevel.key), titled(projection_input::kFloodLevel)}};
    for (nb::handle f : list_of(flood, field::kRoutedFloods.key)) {
        if (is_mapping(f)) decode_sheet(out, f, titles, lines);
    }
    return out;
}

workbook::Workbook flood_workbook(FloodWorkbookValue&& value) {
    workbook::Workbook book;
    write_flood_cover(book, value);
    for (FloodWorkbookValue::FloodSheet& sheet : value.sheets) write_flood_sheet(book, std::move(sheet));
    report::charts_to_own_sheets(book);
    return book;
}

namespace {

// Each flood's column of these fields; the overtopping one titled as its status.
constexpr const Field* kYearQuantities[] = {&field::kPeakLevel, &field::kRise,       &field::kPeakOutflow,
                                            &field::kFreeboard, &field::kFreeboardOk, &field::kOvertopping};

// The year and each quantity of each flood: refused before anything is decoded or built.
void refuse_beyond_the_columns(std::size_t floods) {
    if (1 + std::size(kYearQuantities) * floods > workbook::kMaxColumns) {
        glue::raise(PyExc_ValueError, workbook::too_many_columns(kYearsSheet).message);
    }
}

}  // namespace

FloodYearsSheet flood_years_sheet(nb::handle years) {
    FloodYearsSheet out;
    if (size_of(years) <= 0) return out;
    out.given = true;
    std::vector<nb::object> names;
    for (nb::handle f : list_of(item_at(years, 0), "floods")) {
        names.push_back(is_mapping(f) ? get_or_none(f, field::kFloodName.key) : nb::none());
    }
    const std::size_t nf = names.size();
    refuse_beyond_the_columns(nf);
    for (const nb::object& name : names) out.names.push_back(utf8_of(text_form(name)));
    for (nb::handle entry : years) {
        if (!is_mapping(entry)) continue;
        FloodYearsSheet::Year& year = out.years.emplace_back();
        nb::object number = get_or_none(entry, "year");
        year.year = cell_of(number);
        year.floods.resize(nf);
        for (const Field* q : kYearQuantities) {
            for (std::size_t k = 0; k < nf; ++k) {
                nb::object value = year_value(entry, k, q->key);
                year.floods[k].values.push_back(PyBool_Check(value.ptr()) ? yes_no(value) : cell_of(value));
            }
        }
        for (std::size_t k = 0; k < nf; ++k) {
            nb::object status = year_value(entry, k, field::kStatus.key);
            if (status.is_none() || glue::equals_text(status, "ok")) continue;
            if (year.year_text.empty()) year.year_text = utf8_of(text_form(number));
            year.floods[k].note = utf8_of(text_form(year_value(entry, k, field::kMessage.key)));
        }
    }
    return out;
}

void add_flood_years_sheet(workbook::Workbook& book, const FloodYearsSheet& years) {
    if (!years.given) return;
    const std::size_t nf = years.names.size();
    Sheet& sheet = book.add(report::sheet(kYearsSheet));
    workbook::Row header{Cell::of("年份(年)")};
    std::vector<const char*> formats{report::kYear};
    for (const Field* q : kYearQuantities) {
        const std::string title =
            q == &field::kOvertopping ? std::string(report::status_text(q->key)) : titled(*q);
        for (const std::string& name : years.names) {
            header.push_back(Cell::of(name + title));
            formats.push_back(q->format);
        }
    }
    sheet.add(std::move(header));
    std::vector<std::string> notes;  // what a year's routing says beyond its numbers
    for (const FloodYearsSheet::Year& year : years.years) {
        workbook::Row row{year.year};
        for (std::size_t q = 0; q < std::size(kYearQuantities); ++q) {
            for (const FloodYearsSheet::Flood& flood : year.floods) row.push_back(flood.values[q]);
        }
        for (std::size_t k = 0; k < nf; ++k) {
            if (year.floods[k].note) notes.push_back("第" + year.year_text + "年" + years.names[k] + "：" + *year.floods[k].note);
        }
        sheet.add(std::move(row));
    }
    report::fit_columns(sheet, formats, 90);
    const std::size_t table_rows = sheet.rows.size();
    if (!notes.empty()) report::notes_block(sheet, "说明", notes, formats.size());
    if (nf == 0 || table_rows < 2) return;
    Chart chart = report::scatter(sheet, "各报告年份调洪最高水位", "年份（年）",
                                  headed(field::kPeakLevel).c_str());
    chart.last_row = table_rows;
    for (std::size_t k = 0; k < nf; ++k) chart.columns.push_back(2 + k);
    chart.x_min = 0;
    const std::vector<workbook::Row> table(sheet.rows.begin(), sheet.rows.begin() + static_cast<std::ptrdiff_t>(table_rows));
    if (auto span = report::extent(table, 0, 0)) chart.x_max = std::max(span->second, 1.0);
    report::level_axis(chart, report::extent(table, 1, nf));
    chart.x_number_format = report::kYear;
    chart.y_number_format = "0.0";
    report::place_below(sheet, std::move(chart));
}

void add_flood_years_sheet(workbook::Workbook& book, nb::handle projection) {
    add_flood_years_sheet(book, flood_years_sheet(list_of(projection, "flood")));
}

}  // namespace corvane
