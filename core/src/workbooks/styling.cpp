// Workbook styling: a coloured header row, frozen panes, an auto filter over
// the used range and column widths fitted to the content.
#include <algorithm>

#include <workbook/report.hpp>

#include "workbooks.hpp"
#include "../plugin/plugin.hpp"

namespace corvane {
namespace {

using namespace nb::literals;
using glue::checked;

// A column's width is its longest text plus three, held to 45: ten characters give 13, and from 42
// characters on the width stays at 45. A column without text still gets 3.
constexpr Py_ssize_t kWidthPadding = 3;
constexpr Py_ssize_t kMaxWidth = 45;

// Minus one is both a possible value and the mark of a failed conversion, so the error state
// decides which of the two it is.
long size_of(nb::handle sheet, const char* attribute) {
    const long value = PyLong_AsLong(sheet.attr(attribute).ptr());
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

// Characters of the value's text form; empty, zero, false and "" count nothing.
Py_ssize_t text_length(nb::handle value) {
    if (!glue::truthy(value)) return 0;
    // Text is measured as it stands and other values by their str() form, so 12.5 counts four. The
    // length is in code points, not in UTF-8 bytes.
    nb::object text = PyUnicode_Check(value.ptr()) ? nb::borrow(value) : glue::host_str(value);
    const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    if (length < 0) throw nb::python_error();
    return length;
}

}  // namespace

// The sheet's extent is read once, before the header cells are touched, and the filter, the header
// loop and the width pass all work from it. Only the fill, font and alignment of the style are
// used here.
void style_sheet(nb::handle sheet, const HeaderStyle& style) {
    const Imports& im = imports();
    // The pane is frozen at the cell below the header, so row 1 stays in view and no column is
    // held.
    sheet.attr("freeze_panes") = "A2";
    const long rows = size_of(sheet, "max_row");
    const long columns = size_of(sheet, "max_column");
    // A sheet with nothing under its header gets no filter. Ten rows and four columns give the
    // range A1:D10.
    if (rows > 1) {
        nb::object last_column = im.get_column_letter(columns);
        nb::object ref = nb::str("A1:{}{}").format(last_column, rows);
        sheet.attr("auto_filter").attr("ref") = ref;
    }
    for (long column = 1; column <= columns; ++column) {
        nb::object cell = sheet.attr("cell")("row"_a = 1, "column"_a = column);
        cell.attr("fill") = style.fill;
        cell.attr("font") = style.font;
        cell.attr("alignment") = style.alignment;
    }
    nb::object column_values = sheet.attr("iter_cols")("min_row"_a = 1, "max_row"_a = rows, "min_col"_a = 1,
                                                       "max_col"_a = columns, "values_only"_a = true);
    nb::object dimensions = sheet.attr("column_dimensions");
    // The column iterator yields bare values without their position, so the number is counted
    // alongside, from 1 as the sheet counts.
    long column = 0;
    for (nb::handle values : column_values) {
        ++column;
        Py_ssize_t longest = 0;
        for (nb::handle value : values) longest = std::max(longest, text_length(value));
        const Py_ssize_t width = std::min(longest + kWidthPadding, kMaxWidth);
        dimensions[im.get_column_letter(column)].attr("width") = width;
    }
}

namespace {

void py_style_workbook(nb::handle workbook, glue::Text header_colour) { style_workbook(workbook, header_colour); }

}  // namespace

HeaderStyle header_style(nb::handle header_colour, bool named_font) {
    const Imports& im = imports();
    namespace report = workbook::report;
    // The members are filled by position, so this order must match their declaration in
    // HeaderStyle. Swapping two of the alignments would still compile and style the wrong cells.
    return {
        im.styles_patternfill("fill_type"_a = "solid", "fgColor"_a = header_colour),
        named_font ? im.styles_font("name"_a = report::kFont, "charset"_a = report::kFontCharset, "bold"_a = true,
                                    "color"_a = "FFFFFF")
                   : im.styles_font("bold"_a = true, "color"_a = "FFFFFF"),
        im.styles_alignment("horizontal"_a = "center"),
        im.styles_alignment("horizontal"_a = "center", "vertical"_a = "center", "wrap_text"_a = true),
        im.styles_alignment("horizontal"_a = "center"),
        im.styles_alignment("horizontal"_a = "left", "indent"_a = 1),
        im.styles_font("name"_a = report::kFont, "charset"_a = report::kFontCharset, "sz"_a = 11, "family"_a = 2),
        im.styles_alignment("vertical"_a = "top", "wrap_text"_a = true),
        im.styles_alignment("horizontal"_a = "left", "vertical"_a = "top", "wrap_text"_a = true),
    };
}

void style_workbook(nb::handle workbook, nb::handle header_colour) {
    // Built before any sheet is touched, so a bad colour changes nothing.
    const HeaderStyle style = header_style(header_colour);
    // One style object serves all the sheets of the workbook. An error while styling a sheet ends
    // the loop, with the sheets before it already styled.
    nb::object sheets = workbook.attr("worksheets");
    for (nb::handle sheet : sheets) style_sheet(sheet, style);
}

void register_styling(nb::module_& m) {
    glue::add_functions(m, {
        glue::def<py_style_workbook>("_style_workbook",
                                     "Style every sheet: coloured header row, frozen panes, filter, fitted widths.",
                                     "workbook", "header_colour"),
    });
}

}  // namespace corvane
