// The sheet "复测对比" of the projection workbook, from the calibration a
// projection of a case with resurveys carries under "calibration": per survey
// the measured and projected capacity and deposit, the residual and the
// zones (the flood zone too when the projection has a flood level); the type fit of every surveyed curve; the capacity at the normal
// level against the year (projected, with the surveys beside it) and the
// original, surveyed and projected curves at the latest surveyed curve, each
// with its chart. Also the cover's lines on the calibration. The calibration
// is decoded once (lookups that treat anything that is not a mapping as
// absent); the sheet is built from C++ values only.
#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include <numerics/records/projection.hpp>
#include <workbook/report.hpp>

#include "workbooks.hpp"

namespace corvane {
namespace {

using workbook::report::kLevel;
using workbook::report::kPercent;
using workbook::report::kVolume;
namespace zone = sediment::records::projection_report;

constexpr const char* kSheet = "复测对比";
constexpr const char* kDensity = workbook::report::kDensity;
constexpr const char* kYears = "0.0";
constexpr const char* kNoteLabel = "说明";
// Ten leading columns, then the density and the mark of use. The flood zone makes it 14. The
// titles and the cells in build() must add up to the same count, since rows are filled by index
// without a bounds check.
constexpr std::size_t kWidth = 12;       // the survey table's columns without a flood zone
constexpr std::size_t kFloodColumns = 2;  // the flood zone's storage left and loss

// A missing key, like a mapping that is not one, gives an empty cell, so a gap in the payload
// leaves a gap in the table and does not fail the export.
Cell of(nb::handle mapping, const char* key) { return cell_of(is_mapping(mapping) ? get_or_none(mapping, key) : nb::none()); }

// Reads a number for arithmetic and never raises for a bad value: None, a boolean, text or a
// failed conversion gives the fallback. Booleans are refused by name because Python counts them as
// integers and True would read as 1.
double number_of(nb::handle value, double fallback) {
    if (value.is_none() || !PyNumber_Check(value.ptr()) || PyBool_Check(value.ptr())) return fallback;
    const double v = PyFloat_AsDouble(value.ptr());
    // A real -1.0 passes. Only with an error pending is it a failure, and that error must be
    // cleared or a later Python call would seem to have raised it.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return fallback;
    }
    return v;
}

// One row of the survey table. decode() fills the cells by position, so a new or moved member
// needs the same change there. The flood cells are filled in either case and written only when the
// table shows the zone.
struct SurveyLine {
    Cell year, measured_capacity, projected_capacity, measured_deposit, projected_deposit, residual, dead_left,
        active_left, dead_loss, active_loss, flood_left, flood_loss, density, used;
};

// One method tried on one survey. The survey's year is repeated on each of its lines, so a line
// can be read alone.
struct FitLine {
    Cell year, method, status, rms, max, zero_error, best;
};

// A point of the yearly projection leaves `measured` empty. A survey's point carries both
// capacities, which puts the two side by side in one row.
struct CapacityPoint {
    double year;
    double projected;
    std::optional<double> measured;
};

// What passes from decode() to build(). An empty `fits` or `curves` means that build() leaves that
// table out.
struct Tables {
    bool flood = false;  // the projection has a flood level: the survey table shows the flood zone
    std::vector<SurveyLine> surveys;
    std::vector<FitLine> fits;
    std::vector<CapacityPoint> capacity;
    Cell comparison_year;
    std::vector<std::array<Cell, 4>> curves;  // elevation, original, surveyed, projected
};

// A placement's status as the sheet says it.
// A placement method (type-1 … type-4, area-increment) in the user's words.
Cell method_text(nb::handle method) {
    // Only text can name a method. A name without a wording, or a value of another type, falls
    // through and is shown as it came.
    if (PyUnicode_Check(method.ptr())) {
        if (const char* text = workbook::report::status_text(utf8_of(method))) return Cell::of(text);
    }
    return cell_of(method);
}

// A status other than these two is shown unchanged, and None gives an empty cell.
Cell status_text(nb::handle status) {
    if (glue::equals_text(status, "ok")) return Cell::of("可分配");
    if (glue::equals_text(status, "infeasible")) return Cell::of("无法分配");
    return cell_of(status);
}

// Turns the payload into the sheet's tables in one pass: the yearly deposits become capacity
// points, each survey adds its line, its fits and, if complete, a capacity point, then the points
// are sorted by year and the curves are read last. Entries that are not mappings are skipped.
Tables decode(nb::handle projection, nb::handle calibration) {
    Tables t;
    // The flood level is asked of the projection and not of each survey, so all rows of the table
    // have the same columns.
    t.flood = !lookup(projection, "flood_level_m").is_none();
    const double c0 = number_of(lookup(projection, "initial_capacity_wan_m3"), 0.0);
    // The list starts with year 0 and no deposit, so the capacity series begins at the original
    // capacity and has a point even when the projection has no rows.
    std::vector<std::pair<double, double>> deposits{{0.0, 0.0}};
    for (nb::handle row : list_of(projection, "rows")) {
        if (!is_mapping(row)) continue;
        deposits.emplace_back(number_of(get_or_none(row, "year"), NAN), number_of(get_or_none(row, "deposit_volume_wan_m3"), NAN));
    }
    // Capacity is what the deposit leaves of the original: with 1000 at the start and 120
    // deposited, the point is 880.
    for (const auto& [year, deposit] : deposits) t.capacity.push_back({year, c0 - deposit, std::nullopt});
    for (nb::handle s : list_of(calibration, "surveys")) {
        if (!is_mapping(s)) continue;
        const double projected = number_of(get_or_none(s, "projected_deposit_wan_m3"), NAN);
        // The projected capacity is not read but derived from the projected deposit, in the same
        // way as the yearly points, so the table and the chart agree.
        t.surveys.push_back({of(s, "year"), of(s, "measured_capacity_wan_m3"), Cell::of(c0 - projected),
                             of(s, "measured_deposit_wan_m3"), of(s, "projected_deposit_wan_m3"), of(s, "residual_percent"),
                             of(s, "dead_storage_left_wan_m3"), of(s, "active_storage_left_wan_m3"),
                             of(s, "dead_storage_loss_percent"), of(s, "active_storage_loss_percent"),
                             of(s, "flood_storage_left_wan_m3"), of(s, "flood_storage_loss_percent"),
                             of(s, "density_t_m3"),
                             Cell::of(glue::truthy(get_or_none(s, "used")) ? "是" : "否（库容大于前次，未参与率定）")});
        // The surveyed capacity beside the projection, at the survey's own year.
        const double year = number_of(get_or_none(s, "year"), NAN);
        const double measured = number_of(get_or_none(s, "measured_capacity_wan_m3"), NAN);
        // A survey lacking one of the three numbers keeps its line in the survey table but adds no
        // point. The missing ones were read as NaN, which fails this test.
        if (std::isfinite(year) && std::isfinite(measured) && std::isfinite(projected)) {
            t.capacity.push_back({year, c0 - projected, measured});
        }
        // The best method is compared with each fit's raw name, before method_text() puts it into
        // words. A fit that does not match gets an empty text as its mark.
        nb::object best = get_or_none(s, "best_fit");
        for (nb::handle fit : list_of(s, "type_fit")) {
            if (!is_mapping(fit)) continue;
            nb::object method = get_or_none(fit, "method");
            t.fits.push_back({of(s, "year"), method_text(method), status_text(get_or_none(fit, "status")), of(fit, "rms_percent"),
                              of(fit, "max_percent"), of(fit, "zero_elevation_error_m"),
                              Cell::of(glue::equal(method, best) ? "最佳" : "")});
        }
    }
    // Whole years and the survey years in order; at the same year the survey's row comes last.
    std::stable_sort(t.capacity.begin(), t.capacity.end(),
                     [](const CapacityPoint& a, const CapacityPoint& b) { return a.year < b.year; });
    nb::object comparison = lookup(calibration, "curve_comparison");
    if (is_mapping(comparison)) {
        t.comparison_year = of(comparison, "year");
        nb::object z = list_of(comparison, "elevation_m");
        nb::object original = list_of(comparison, "original_capacity_wan_m3");
        nb::object surveyed = list_of(comparison, "surveyed_capacity_wan_m3");
        nb::object projected = list_of(comparison, "projected_capacity_wan_m3");
        // The four columns are read together up to the shortest: lengths 5, 5, 4 and 5 give four
        // rows. A column that is absent or no list counts as empty, so the whole table is then
        // dropped.
        const Py_ssize_t n = std::min({PyObject_Length(z.ptr()), PyObject_Length(original.ptr()),
                                       PyObject_Length(surveyed.ptr()), PyObject_Length(projected.ptr())});
        for (Py_ssize_t i = 0; i < n; ++i) {
            t.curves.push_back({cell_of(nb::borrow(z)[i]), cell_of(nb::borrow(original)[i]),
                                cell_of(nb::borrow(surveyed)[i]), cell_of(nb::borrow(projected)[i])});
        }
    }
    return t;
}

// Rows start at full width with empty cells, which keeps them equally long whichever of the tables
// they belong to.
workbook::Row blank_row(std::size_t width) { return workbook::Row(width); }

// Places a value in a row still being built; `column` counts from 1. Call it before that row is
// added and add no other row in between, because the format is recorded for the row that comes
// next.
void put(Sheet& sheet, workbook::Row& row, std::size_t column, Cell value, const char* format) {
    // Asked before the value is moved into the row, as the moved-from cell can no longer tell.
    const bool number = value.is_number();
    row[column - 1] = std::move(value);
    // With only the header on the sheet, rows.size() is 1 and the format goes to row 2, where this
    // row will land. Texts and empty cells get no format.
    if (number) sheet.cell_formats.push_back({sheet.rows.size() + 1, column, format});
}

// Titles fill the row from the left and the rest stays empty, so a narrow table can sit on the
// wide sheet. There must not be more titles than `width`.
void header(Sheet& sheet, std::size_t width, std::span<const char* const> titles) {
    workbook::Row row = blank_row(width);
    std::size_t c = 0;
    for (const char* title : titles) row[c++] = Cell::of(title);
    sheet.add(std::move(row));
}

void header(Sheet& sheet, std::size_t width, std::initializer_list<const char*> titles) {
    header(sheet, width, std::span<const char* const>(titles.begin(), titles.size()));
}

// For titles put together at run time, as those of the survey table are, where the flood columns
// may come in.
void header(Sheet& sheet, std::size_t width, const std::vector<std::string>& titles) {
    workbook::Row row = blank_row(width);
    std::size_t c = 0;
    for (const std::string& title : titles) row[c++] = Cell::of(title);
    sheet.add(std::move(row));
}

// Stacks the tables from top to bottom: surveys, fits, the note, capacity by year, curves. Then it
// fits the widths and places the charts. Rows are only ever appended, so a row number noted on the
// way still holds when a chart refers to it.
void build(workbook::Workbook& book, const Tables& t) {
    const std::size_t width = kWidth + (t.flood ? kFloodColumns : 0);
    Sheet& sheet = book.add(workbook::report::sheet(kSheet));
    std::vector<std::string> titles{"复测年份(年)", "实测库容(万m³)", "预测库容(万m³)", "实测淤积(万m³)", "预测淤积(万m³)",
                                    "残差(%)", titled(zone::kDeadLeft), titled(zone::kActiveLeft), "死库容损失(%)", "兴利库容损失(%)"};
    // The flood titles go between the losses and the density. The cells below follow the same
    // order, and a change to one needs the other.
    if (t.flood) titles.insert(titles.end(), {titled(zone::kFloodLeft), "防洪库容损失(%)"});
    titles.insert(titles.end(), {"干密度(t/m³)", "参与率定"});
    header(sheet, width, titles);
    sheet.header_rows = 1;
    for (const SurveyLine& s : t.surveys) {
        workbook::Row row = blank_row(width);
        put(sheet, row, 1, s.year, kYears);
        put(sheet, row, 2, s.measured_capacity, kVolume);
        put(sheet, row, 3, s.projected_capacity, kVolume);
        put(sheet, row, 4, s.measured_deposit, kVolume);
        put(sheet, row, 5, s.projected_deposit, kVolume);
        put(sheet, row, 6, s.residual, "0.00");
        put(sheet, row, 7, s.dead_left, kVolume);
        put(sheet, row, 8, s.active_left, kVolume);
        put(sheet, row, 9, s.dead_loss, kPercent);
        put(sheet, row, 10, s.active_loss, kPercent);
        // From here the position depends on the flood zone: density and mark stand in columns 11
        // and 12 without it, in 13 and 14 with it.
        std::size_t column = 11;
        if (t.flood) {
            put(sheet, row, column++, s.flood_left, kVolume);
            put(sheet, row, column++, s.flood_loss, kPercent);
        }
        put(sheet, row, column++, s.density, kDensity);
        row[column - 1] = s.used;
        sheet.add(std::move(row));
    }
    if (!t.fits.empty()) {
        sheet.add(blank_row(width));
        // The texts lead, each after a text or in the first column, so that none runs into a number.
        header(sheet, width, {"淤积分布方法", "状态", "最佳", "复测年份(年)", "均方根误差(%)", "最大误差(%)",
                              "零库容高程误差(m)"});
        for (const FitLine& f : t.fits) {
            workbook::Row row = blank_row(width);
            row[0] = f.method;
            row[1] = f.status;
            row[2] = f.best;
            put(sheet, row, 4, f.year, kYears);
            put(sheet, row, 5, f.rms, "0.00");
            put(sheet, row, 6, f.max, "0.00");
            put(sheet, row, 7, f.zero_error, kLevel);
            sheet.add(std::move(row));
        }
    }
    workbook::Row note = blank_row(width);
    // The label also marks this row for the width pass below, which finds it by this text in the
    // first column.
    note[0] = Cell::of(kNoteLabel);
    note[1] = Cell::of("实测淤积为原始库容减复测库容（正常蓄水位处）；残差为率定后预测淤积相对实测淤积的偏差；淤积分布误差为各原始曲线高程处"
                       "累计淤积量与复测（原始减复测库容）之差，以实测淤积量的百分数计。");
    sheet.add(blank_row(width));
    sheet.add(std::move(note));

    // The capacity at the normal level against the year, the surveys beside it.
    sheet.add(blank_row(width));
    header(sheet, width, {"年份(年)", "预测剩余库容(万m³)", "复测库容(万m³)"});
    // Taken right after the header is added, the row count is the header's own row number, counted
    // from 1.
    const std::size_t capacity_title = sheet.rows.size();
    for (const CapacityPoint& p : t.capacity) {
        workbook::Row row = blank_row(width);
        put(sheet, row, 1, Cell::of(p.year), kYears);
        put(sheet, row, 2, Cell::of(p.projected), kVolume);
        put(sheet, row, 3, Cell::of(p.measured), kVolume);
        sheet.add(std::move(row));
    }
    const std::size_t capacity_end = sheet.rows.size();
    // Both stay 0 without a curve table, and the test before the second chart then fails.
    std::size_t curves_title = 0, curves_end = 0;
    if (!t.curves.empty()) {
        sheet.add(blank_row(width));
        header(sheet, width, {"高程(m)", "原始库容(万m³)", "复测库容(万m³)", "预测库容(万m³)"});
        curves_title = sheet.rows.size();
        for (const auto& c : t.curves) {
            workbook::Row row = blank_row(width);
            put(sheet, row, 1, c[0], kLevel);
            put(sheet, row, 2, c[1], kVolume);
            put(sheet, row, 3, c[2], kVolume);
            put(sheet, row, 4, c[3], kVolume);
            sheet.add(std::move(row));
        }
        curves_end = sheet.rows.size();
    }

    // Widths that fit every table's headers and numbers (the note row runs on to the right).
    std::vector<workbook::Row> cells;
    // The note is one long sentence in the second column and would stretch that column far beyond
    // its numbers, so its row is left out of the measuring.
    for (const workbook::Row& row : sheet.rows) {
        if (!(!row.empty() && row[0].kind == Cell::Kind::text && row[0].text == kNoteLabel)) cells.push_back(row);
    }
    sheet.columns.assign(width, workbook::Column{});
    for (std::size_t c = 0; c < width; ++c) {
        // Ten is the least width, so a column with short or no content stays readable.
        sheet.columns[c].width = std::max(10.0, workbook::report::fitted_width(cells, c, "0.000", 30));
    }
    sheet.columns[width - 1].align = workbook::Column::Align::centered;  // 参与率定, beside the density
    // The sheet holds several tables: no header row of the first is frozen or printed over the others.
    sheet.freeze.clear();
    sheet.print.repeat_rows = 0;
    sheet.print.repeat_columns = 0;

    if (capacity_end > capacity_title) {
        Chart chart = workbook::report::scatter(sheet, "正常蓄水位以下库容：预测与复测", "年份（年）", "库容（万m³）");
        chart.columns = {2, 3};
        chart.marker_columns = {3};  // the surveys, each a point among blank rows
        chart.title_row = capacity_title;
        chart.last_row = capacity_end;
        chart.y_min = 0;
        chart.x_min = 0;
        // The points are sorted by year, so the last has the greatest. With year 0 alone the axis
        // would run from 0 to 0, hence at least 1.
        chart.x_max = std::max(t.capacity.back().year, 1.0);
        chart.x_number_format = "0";
        chart.y_number_format = "0";
        workbook::report::place_below(sheet, std::move(chart));
    }
    if (curves_end > curves_title) {
        if (!sheet.charts.empty()) {
            // The first chart takes no rows of its own, so blank rows are added for its height
            // before the second is placed. The quotient is cut to a whole number and two are
            // added: 15.6 rows make 17.
            const auto taken = static_cast<std::size_t>(sheet.charts.back().height_cm / workbook::report::kRowCm) + 2;
            for (std::size_t i = 0; i < taken; ++i) sheet.add(blank_row(width));
        }
        Chart chart = workbook::report::scatter(sheet, "最近一次复测时的库容曲线：原始、复测与预测", "高程（m）", "库容（万m³）");
        chart.columns = {2, 3, 4};
        chart.title_row = curves_title;
        chart.last_row = curves_end;
        chart.y_min = 0;
        // Row numbers count from 1 and iterators from 0, so the slice starts at the title less one
        // and ends after the last row. Title 40 and end 45 give the header and five data rows.
        const std::vector<workbook::Row> table(sheet.rows.begin() + static_cast<std::ptrdiff_t>(curves_title - 1),
                                               sheet.rows.begin() + static_cast<std::ptrdiff_t>(curves_end));
        // The axis is tied to the surveyed levels only when they span a range. A single level
        // would give equal ends, so the limits are then left unset.
        if (auto levels = workbook::report::extent(table, 0, 0); levels && levels->second > levels->first) {
            chart.x_min = levels->first;
            chart.x_max = levels->second;
        }
        chart.x_number_format = "0.0";
        chart.y_number_format = "0";
        workbook::report::place_below(sheet, std::move(chart));
    }
}

}  // namespace

// Without a calibration the book is left as it is, with no empty sheet added.
void add_survey_sheet(workbook::Workbook& book, nb::handle projection) {
    nb::object calibration = lookup(projection, "calibration");
    if (!is_mapping(calibration)) return;
    build(book, decode(projection, calibration));
}

// Each line holds a label, a value, its number format and a remark. Without a calibration the list
// is empty, otherwise the same lines come in the same order, with empty cells where a value is
// missing.
std::vector<CalibrationCoverLine> calibration_cover_lines(nb::handle projection) {
    std::vector<CalibrationCoverLine> lines;
    nb::object c = lookup(projection, "calibration");
    if (!is_mapping(c)) return lines;
    // Only "load" is told apart. Any other parameter, a missing one included, is worded as the
    // trapping rate.
    const bool load = glue::equals_text(get_or_none(c, "parameter"), "load");
    lines.push_back({"复测率定参数", Cell::of(load ? "入库沙量" : "拦沙率"), "",
                     "使预测淤积量与各次复测淤积量的对数残差平方和最小"});
    lines.push_back({"率定系数", of(c, "factor"), "0.0000", ""});
    lines.push_back({"率定后" + titled(sediment::records::projection_input::kLoad),
                     of(c, "calibrated_annual_sediment_load_wan_t"), kVolume, ""});
    nb::object best = get_or_none(c, "best_fit");
    lines.push_back({"复测最佳淤积分布", method_text(best), "", "最近一次有库容曲线的复测"});
    // None is an answer here: the cell stays empty and the remark says that a single survey leaves
    // nothing to check against.
    nb::object hindcast = get_or_none(c, "hindcast_error_percent");
    lines.push_back({"后验检验误差(%)", cell_of(hindcast), "0.00",
                     hindcast.is_none() ? "仅一次复测，无法检验" : "用前几次复测率定、预测最后一次复测的偏差"});
    nb::object start = get_or_none(c, "start_year");
    // A start year counts only above zero. Missing, 0 or not a number all read as 0, which leaves
    // the cell empty and picks the remark on the original curve; 12 is shown as the year from
    // which the projection continues.
    const bool continued = number_of(start, 0.0) > 0.0;
    lines.push_back({"续算起始年份(年)", continued ? cell_of(start) : Cell::none(), kYears,
                     continued ? "此后各年自该次复测库容曲线继续预测，此前为率定后的预测值" : "无复测库容曲线，自原始库容曲线预测"});
    return lines;
}

}  // namespace corvane
