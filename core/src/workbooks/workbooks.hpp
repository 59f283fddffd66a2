// The results workbooks: one builder per workbook or sheet, each giving a
// workbook value (core/workbook/) that the one writer writes.
#pragma once

#include "../corvane.hpp"

#include <numerics/fields.hpp>

#include <workbook/report.hpp>
#include <workbook/workbook.hpp>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

// The names every builder uses.
using glue::get_or_none;
using glue::is_mapping;
using sediment::fields::Field;
using sediment::fields::headed;
using sediment::fields::titled;
using workbook::Cell;
using workbook::Chart;
using workbook::Sheet;
namespace report = workbook::report;

// ---- workbook_writer.cpp: the one writer of workbook values.
// Checks the value (workbook::check, a refusal being a ValueError), then
// writes it into a new openpyxl workbook: cells (a text always a text cell,
// even when it starts with "=" or spells an error code), charts, print
// set-up and the styling pass.
nb::object write_workbook(const workbook::Workbook& value);
// The saved file's bytes.
nb::object save_workbook(nb::handle book);

// ---- sheet_helpers.cpp: what the builders share on the Python side.
// A payload value as a cell: None empty, booleans, numbers (integers with
// their digits), texts; a list, tuple or mapping as its text form.
workbook::Cell cell_of(nb::handle value);
workbook::Row row_of(std::initializer_list<nb::handle> values);
// A row (name, value) for each pair that flatten gives; more pairs than the
// sheet holds (flatten stopped at one more) are refused at once.
void add_pairs(workbook::Sheet& sheet, nb::handle pairs);
// Empty for None, else float(efficiency) * 100.
workbook::Cell percent(nb::handle efficiency);
// str(value), where an integer too long for its text form (directly or inside
// a list, tuple or mapping) is the ValueError of a number out of range.
nb::object text_form(nb::handle value);
// A str as UTF-8, a lone surrogate kept in its three-byte form (which the
// workbook's check refuses in the user's words).
std::string utf8_of(nb::handle text);
// A float's or an integer's value (not a boolean's); nothing for anything else
// or an integer beyond a double.
std::optional<double> plain_number(nb::handle value);
// `container.get(key, [])`, kept only when it is a list or tuple.
nb::object list_of(nb::handle container, const char* key);

// The three curve lists (a missing one is empty) and the rows they give.
struct CurveColumns {
    nb::object elevation, area, capacity;
    Py_ssize_t length = 0;  // of the shortest list
    nb::object item(const nb::object& column, Py_ssize_t i) const;
};
CurveColumns curve_columns(nb::handle curve);
// Elevation (as a float) -> revised capacity of distribution rows; a later
// row replaces an earlier one, a NaN elevation matches nothing.
nb::object revised_capacities(nb::handle rows);
// The table's capacity at an elevation, None when it has none.
nb::handle revised_at(nb::handle table, nb::handle elevation);

// ---- complete_workbook.cpp: the complete results workbook.
workbook::Workbook complete_workbook(nb::handle project_name, nb::handle input, nb::handle result);
nb::object difference(nb::handle target, nb::handle computed);
nb::object review_label(nb::handle target, nb::handle computed);
void register_complete_workbook(nb::module_& m);

// ---- projection_workbook.cpp: the projection workbook.
inline constexpr const char* kProjectionFilenameEnding = "-淤积预测.xlsx";
workbook::Workbook projection_workbook(nb::handle project_name, nb::handle input, nb::handle result);

// ---- uncertainty_sheet.cpp: the projection workbook's sheet of an uncertainty analysis.
// The analysis is decoded once, then built with C++ values only.
void add_uncertainty_sheet(workbook::Workbook& book, nb::handle uncertainty);

// ---- survey_sheet.cpp: the projection workbook's sheet "复测对比" and cover lines of a calibration.
// Nothing for a projection without "calibration".
void add_survey_sheet(workbook::Workbook& book, nb::handle projection);
struct CalibrationCoverLine {
    std::string label;
    workbook::Cell value;
    std::string format;
    std::string remark;
};
std::vector<CalibrationCoverLine> calibration_cover_lines(nb::handle projection);

// ---- flood_workbook.cpp: the flood regulation workbook, and the projection's floods by year.
inline constexpr const char* kFloodFilenameEnding = "-调洪成果.xlsx";
// A "flood.regulation" result: a "flood" mapping, neither "distribution" nor "projection".
bool is_flood_result(nb::handle result);
// What the flood workbook shows, as C++ values: the cover's lines, the
// parameters as routed, the discharge curve and the bands as given, each
// flood's line (its numbers as the cover's columns list them) and the notes;
// then each flood's sheet with its title, the constant levels drawn beside
// its level (title and value) and its rows (the series, the constants, the
// storage when the result has it).
struct FloodWorkbookValue {
    workbook::Cell project_name, module_version, generated_at;
    std::vector<std::pair<const sediment::fields::Field*, workbook::Cell>> parameters;
    struct Pairs {
        std::vector<workbook::Cell> first, second;  // `first` may lack the last one (a band without a level)
    };
    Pairs discharge, bands;
    struct CoverFlood {
        workbook::Cell name;
        std::vector<workbook::Cell> numbers;  // in the order of the cover's columns
        workbook::Cell freeboard_ok;
        std::string status;  // in the user's words
    };
    std::vector<CoverFlood> floods;
    std::vector<std::string> messages;  // of the floods that were not simply routed
    std::vector<std::string> warnings;
    struct FloodSheet {
        std::string title;
        std::vector<std::pair<std::string, workbook::Cell>> constants;
        bool storage = false;
        std::vector<workbook::Row> rows;
    };
    std::vector<FloodSheet> sheets;
};
// The value of a "flood.regulation" result given back as plain data, decoded
// once (lookups that treat anything that is not a mapping as absent); what
// no sheet can hold is refused here, before the rest is decoded.
FloodWorkbookValue flood_workbook_value(nb::handle project_name, nb::handle input, nb::handle result);
workbook::Workbook flood_workbook(FloodWorkbookValue&& value);
workbook::Workbook flood_workbook(nb::handle project_name, nb::handle input, nb::handle result);
// The sheet "调洪成果" of a projection's floods by year, as C++ values: the
// first year's flood names, then for each year its cell and, per flood, the
// cells of its highest level, rise, largest outflow, freeboard, whether the
// freeboard suffices and whether it overtops, with its message when it was
// not routed normally.
struct FloodYearsSheet {
    struct Flood {
        std::vector<workbook::Cell> values;  // in the order of the sheet's quantities
        std::optional<std::string> note;
    };
    struct Year {
        workbook::Cell year;
        std::string year_text;  // as the notes name the year (set when a flood has a note)
        std::vector<Flood> floods;  // one per name
    };
    bool given = false;  // a projection with floods (its years may still be unreadable)
    std::vector<std::string> names;
    std::vector<Year> years;
};
// From a projection result's "flood" list as plain data, decoded once; too
// many floods for the sheet's columns are refused.
FloodYearsSheet flood_years_sheet(nb::handle years);
// The sheet (nothing for a projection without floods).
void add_flood_years_sheet(workbook::Workbook& book, const FloodYearsSheet& years);
// The sheet of a projection result (its "projection" mapping) with floods.
void add_flood_years_sheet(workbook::Workbook& book, nb::handle projection);

// ---- warnings_sheet.cpp: the warnings on the covers and the sheet "提示".
// The messages of a warnings list (what is not a mapping left out).
std::vector<std::string> warning_messages(nb::handle warnings);
// A cover's block "提示" below its tables: each warning a paragraph across
// `width` columns, "无" when there is none.
void warnings_block(workbook::Sheet& sheet, nb::handle warnings, std::size_t width);
void warnings_block(workbook::Sheet& sheet, std::vector<std::string> messages, std::size_t width);
// The last sheet "提示" of a results workbook: the kind and the message of each warning.
void add_warnings_sheet(workbook::Workbook& book, nb::handle warnings);

// ---- styling.cpp: header colour, frozen panes, filter, column widths.
struct HeaderStyle {
    nb::object fill, font, alignment;
    nb::object wrapped;   // the alignment of a report sheet's header: centred, wrapped
    nb::object centered;  // the alignments of a centred and of an indented column's cells
    nb::object indented;
    nb::object data_font;  // the data cells' font
    nb::object wrapping;  // a data cell whose text wraps within its column, top aligned
    nb::object note;      // a notes block's paragraph: wrapped, top left
};
// `named_font`: the header font names the workbooks' font (our writer's
// workbooks); without it only bold and white, as _style_workbook styles.
HeaderStyle header_style(nb::handle header_colour, bool named_font = false);
// The results workbooks' styling of one sheet.
void style_sheet(nb::handle sheet, const HeaderStyle& style);
void style_workbook(nb::handle workbook, nb::handle header_colour);
void register_styling(nb::module_& m);

}  // namespace corvane
