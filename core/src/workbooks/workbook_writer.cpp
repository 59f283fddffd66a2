// The one writer: a workbook value becomes an openpyxl workbook, after the
// value's check has found nothing a saved workbook could not hold. Cells,
// the styling pass, charts and print set-up are written here and nowhere else.
#include <cmath>
#include <iterator>
#include <algorithm>
#include <string>
#include <vector>

#include <workbook/report.hpp>

#include "workbooks.hpp"
#include "../operations/operations.hpp"
#include "../plugin/plugin.hpp"

namespace corvane {
namespace {

using namespace nb::literals;
using glue::checked;
namespace wb = workbook;

// Decodes strictly: with no error handler named, invalid UTF-8 raises UnicodeDecodeError, rethrown
// here as a C++ exception. The length is passed, so a NUL byte inside the text does not cut it
// short. The decoder returns a new reference, which steal takes over without another increment.
nb::str text(const std::string& value) {
    PyObject* decoded = PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), nullptr);
    if (decoded == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(decoded);
}

// Maps one cell to the Python value openpyxl will store. An integer is parsed from its decimal
// text and not from the double beside it, because a double is exact only up to 2^53:
// 9007199254740993 would come back as 9007199254740992. A boolean is carried in the number field,
// where any non-zero value means true.
nb::object cell_object(const wb::Cell& cell) {
    switch (cell.kind) {
        case wb::Cell::Kind::empty: return nb::none();
        case wb::Cell::Kind::number: return checked(PyFloat_FromDouble(cell.number));
        case wb::Cell::Kind::integer: return checked(PyLong_FromString(cell.text.c_str(), nullptr, 10));
        case wb::Cell::Kind::text: return text(cell.text);
        case wb::Cell::Kind::boolean: return nb::bool_(cell.number != 0.0);
    }
    return nb::none();
}

// Texts that the workbook library would otherwise store as a formula or an error value.
bool needs_text_type(const wb::Cell& cell) {
    // A lone "=" is left alone, since openpyxl takes a text for a formula only when something
    // follows the sign. A leading "#" is caught whatever follows, which covers error values such
    // as "#N/A" and does no harm to other texts, as they are strings anyway.
    if (cell.kind != wb::Cell::Kind::text || cell.text.empty()) return false;
    return cell.text[0] == '#' || (cell.text[0] == '=' && cell.text.size() > 1);
}

// Does not return: each branch raises a ValueError with the refusal's own message. The two named
// kinds also pass a second exception type and text; a kind without a case of its own falls to the
// plain ValueError.
[[noreturn]] void refuse(const wb::Refusal& refusal) {
    switch (refusal.kind) {
        case wb::Refusal::Kind::control_character:
            glue::raise_from_new(PyExc_ValueError, refusal.message, imports().illegal_character_error.ptr(),
                                 "a control character a worksheet cannot hold");
        case wb::Refusal::Kind::number_out_of_range:
            glue::raise_from_new(PyExc_ValueError, refusal.message, PyExc_OverflowError,
                                 "int too large to convert to float");
        default: glue::raise(PyExc_ValueError, refusal.message);
    }
}

// Columns count from 1, as they do in openpyxl: 1 gives "A" and 28 gives "AB". The result is a
// Python string, so C++ callers convert it with utf8_of.
nb::object letter(std::size_t column) { return imports().get_column_letter(column); }

// Appends row after row to a sheet that must still be empty, so that row i of the value lands on
// worksheet row i + 1. The cell formats, merges and chart ranges written later address cells by
// that numbering.
void write_rows(nb::handle sheet, const wb::Sheet& value) {
    nb::object append = sheet.attr("append");
    long number = 0;
    for (const wb::Row& row : value.rows) {
        nb::object cells = checked(PyList_New(static_cast<Py_ssize_t>(row.size())));
        for (std::size_t i = 0; i < row.size(); ++i) {
            // PyList_SetItem takes over the reference even when it fails, hence release(); keeping
            // ownership here as well would free the object twice.
            if (PyList_SetItem(cells.ptr(), static_cast<Py_ssize_t>(i), cell_object(row[i]).release().ptr()) != 0) {
                throw nb::python_error();
            }
        }
        append(cells);
        // Counted up after the append, so that number is the 1-based row just written when the
        // loop below looks its cells up again.
        ++number;
        for (std::size_t i = 0; i < row.size(); ++i) {
            // The type is corrected after the append because openpyxl infers it when the value is
            // assigned. Setting it to "s" afterwards keeps the text as a plain string.
            if (needs_text_type(row[i])) sheet.attr("cell")(number, i + 1).attr("data_type") = "s";
        }
    }
}

// A cell range on the given sheet, with rows and columns counted from 1 and both ends included.
// Since no column is numbered 0, a last_column of 0 can stand for a range one column wide.
nb::object reference(nb::handle sheet, std::size_t column, std::size_t first_row, std::size_t last_row,
                     std::size_t last_column = 0) {
    if (last_column == 0) {
        return imports().chart_reference(sheet, "min_col"_a = column, "min_row"_a = first_row, "max_row"_a = last_row);
    }
    return imports().chart_reference(sheet, "min_col"_a = column, "min_row"_a = first_row, "max_col"_a = last_column,
                                     "max_row"_a = last_row);
}

// A chart over categories: its titles, the series first..last (each titled by
// its title row) against the categories of `x_column`, and its size.
nb::object over_categories(nb::object chart, nb::handle sheet, const wb::Chart& c) {
    chart.attr("title") = text(c.title);
    chart.attr("y_axis").attr("title") = text(c.y_title);
    chart.attr("x_axis").attr("title") = text(c.x_title);
    // The series range starts at the title row, whose cells become the series names, while the
    // categories start one row lower. With title_row 40 and last_row 45, the series hold rows 41
    // to 45 as values and the categories cover the same five rows; starting both at the same row
    // would shift the labels by one.
    chart.attr("add_data")(reference(sheet, c.first_column, c.title_row, c.last_row, c.last_column),
                           "titles_from_data"_a = true);
    chart.attr("set_categories")(reference(sheet, c.x_column, c.title_row + 1, c.last_row));
    chart.attr("width") = c.width_cm;
    chart.attr("height") = c.height_cm;
    return chart;
}

// A line chart says outright what openpyxl leaves to the reader's defaults:
// straight segments between the points (LibreOffice smooths a line chart that
// does not say so, which bends a capacity curve below zero).
nb::object line_chart(nb::handle sheet, const wb::Chart& c) {
    nb::object chart = over_categories(imports().chart_linechart(), sheet, c);
    chart.attr("smooth") = false;
    // The flag is set on each series too, which works only after over_categories has added them.
    for (nb::handle series : chart.attr("series")) series.attr("smooth") = false;
    return chart;
}

// Columns over categories: a histogram's bins.
nb::object bar_chart(nb::handle sheet, const wb::Chart& c) {
    nb::object chart = over_categories(imports().chart_barchart(), sheet, c);
    // "col" draws upright columns, where "bar" would lay them on their side. The gap is a
    // percentage of a column's width, so at 10 neighbouring bins nearly touch, as in a histogram.
    chart.attr("type") = "col";
    chart.attr("gapWidth") = 10;
    return chart;
}

// Stacked areas over categories, the first unfilled: bands whose widths the
// further series give, lighter outside and darker inside; lines (a median) on top.
nb::object band_chart(nb::handle sheet, const wb::Chart& c) {
    const Imports& im = imports();
    nb::object chart = over_categories(im.chart_areachart(), sheet, c);
    // Stacking adds each series to those before it, so the columns after the first must hold
    // widths and not levels. With a first value of 10 and a next one of 5, the second area spans
    // 10 to 15.
    chart.attr("grouping") = "stacked";
    // For columns 2 to 5 this gives 3 bands: series 0 is the invisible base, 1 and 3 get the light
    // colour and 2 the dark one. With a single band, k is 1 and that band counts as outer.
    const std::size_t bands = c.last_column - c.first_column;  // above the unfilled first
    std::size_t k = 0;
    for (nb::handle series : chart.attr("series")) {
        nb::object shape = im.chart_graphical_properties();
        if (k == 0) {
            shape.attr("noFill") = true;
        } else {
            const bool outer = k == 1 || k == bands;
            shape.attr("solidFill") = outer ? "C6DBEF" : "6BAED6";
        }
        shape.attr("line").attr("noFill") = true;
        series.attr("graphicalProperties") = shape;
        ++k;
    }
    if (!c.line_columns.empty()) {
        // The lines form a chart of their own, because series added to the area chart would be
        // stacked with the bands. They hold absolute values, and use the same rows and categories
        // as the areas so that both line up.
        nb::object lines = im.chart_linechart();
        for (std::size_t column : c.line_columns) {
            lines.attr("add_data")(reference(sheet, column, c.title_row, c.last_row), "titles_from_data"_a = true);
        }
        lines.attr("set_categories")(reference(sheet, c.x_column, c.title_row + 1, c.last_row));
        for (nb::handle series : lines.attr("series")) {
            series.attr("smooth") = false;
            series.attr("graphicalProperties").attr("line").attr("solidFill") = "08306B";
        }
        // In openpyxl, adding one chart to another in place combines them and returns the first,
        // so the titles and size set by over_categories stay in force.
        chart = chart.attr("__iadd__")(lines);
    }
    return chart;
}

// The chart's texts in the workbooks' font, so that Chinese titles print in Simplified forms.
void chart_font(nb::handle chart) {
    const Imports& im = imports();
    nb::object font = im.chart_font("typeface"_a = wb::report::kFont);
    // Latin and East Asian characters take their typefaces from separate settings, so the font is
    // given for both; with only the Latin one, Chinese titles would fall back to another font.
    nb::object character = im.chart_character_properties("latin"_a = font, "ea"_a = font);
    nb::object paragraph = im.chart_paragraph("pPr"_a = im.chart_paragraph_properties("defRPr"_a = character),
                                              "endParaRPr"_a = character);
    chart.attr("txPr") = im.chart_rich_text("p"_a = nb::make_tuple(paragraph));
}

// A scatter chart drawn as straight lines without markers, so that uneven
// x values are drawn to scale; the series of `marker_columns` as markers
// without a line (measured points among blank rows).
nb::object scatter_chart(nb::handle sheet, const wb::Chart& c) {
    const Imports& im = imports();
    nb::object chart = im.chart_scatterchart();
    chart.attr("title") = text(c.title);
    chart.attr("scatterStyle") = "line";
    chart.attr("x_axis").attr("title") = text(c.x_title);
    chart.attr("y_axis").attr("title") = text(c.y_title);
    // The x range leaves out the title row, whereas each series range below includes it and gives
    // up its first cell as the name. Both then have the same number of points.
    nb::object x = reference(sheet, c.x_column, c.title_row + 1, c.last_row);
    std::vector<std::size_t> columns = c.columns;
    // An explicit column list wins over first_column to last_column, which allows series from
    // columns that are not adjacent.
    if (columns.empty()) {
        for (std::size_t column = c.first_column; column <= c.last_column; ++column) columns.push_back(column);
    }
    for (std::size_t column : columns) {
        nb::object series = im.chart_series(reference(sheet, column, c.title_row, c.last_row), x, "title_from_data"_a = true);
        if (std::find(c.marker_columns.begin(), c.marker_columns.end(), column) != c.marker_columns.end()) {
            series.attr("marker").attr("symbol") = "circle";
            series.attr("marker").attr("size") = 8;
            series.attr("marker").attr("graphicalProperties") = im.chart_graphical_properties("solidFill"_a = "C0504D");
            // Hides the connecting line, so that a measured column shows as separate points.
            series.attr("graphicalProperties").attr("line").attr("noFill") = true;
        } else {
            series.attr("marker").attr("symbol") = "none";
        }
        series.attr("smooth") = false;
        chart.attr("series").attr("append")(series);
    }
    chart.attr("width") = c.width_cm;
    chart.attr("height") = c.height_cm;
    return chart;
}

// Sets only what is given: without a low or high value the limit stays automatic, and an empty
// format leaves the axis's own.
void set_scale(nb::handle axis, const std::optional<double>& low, const std::optional<double>& high,
               const std::string& number_format) {
    if (low) axis.attr("scaling").attr("min") = *low;
    if (high) axis.attr("scaling").attr("max") = *high;
    if (!number_format.empty()) {
        axis.attr("number_format") = text(number_format);
        // Unlinks the axis from its source cells, whose number format would otherwise be shown in
        // place of this one. It comes after the assignment above, which creates the format object
        // it changes.
        axis.attr("numFmt").attr("sourceLinked") = false;
    }
}

void write_chart(nb::handle book, nb::handle sheet, const wb::Chart& c) {
    // The chart is placed on sheet but may read its data from another one, looked up by title.
    // That sheet must already exist, or the lookup raises KeyError.
    nb::object source = c.source_sheet.empty() ? nb::borrow(sheet) : book.attr("__getitem__")(text(c.source_sheet));
    nb::object chart = c.kind == wb::Chart::Kind::line  ? line_chart(source, c)
                       : c.kind == wb::Chart::Kind::bar ? bar_chart(source, c)
                       : c.kind == wb::Chart::Kind::band ? band_chart(source, c)
                                                         : scatter_chart(source, c);
    chart_font(chart);
    // Both axes shown (Excel may hide an axis without a delete element), x at
    // the bottom and y on the left.
    nb::object x_axis = chart.attr("x_axis");
    nb::object y_axis = chart.attr("y_axis");
    x_axis.attr("delete") = false;
    y_axis.attr("delete") = false;
    x_axis.attr("axPos") = "b";
    y_axis.attr("axPos") = "l";
    set_scale(x_axis, c.x_min, c.x_max, c.x_number_format);
    set_scale(y_axis, c.y_min, c.y_max, c.y_number_format);
    if (c.legend) chart.attr("legend").attr("position") = *c.legend == wb::Chart::Legend::bottom ? "b" : "r";
    // A given anchor is used as it stands; otherwise one is built from the column and row, so
    // column 2 and row 40 give "B40".
    const std::string anchor =
        c.anchor.empty() ? utf8_of(letter(c.anchor_column)) + std::to_string(c.anchor_row) : c.anchor;
    sheet.attr("add_chart")(chart, text(anchor));
}

void write_print_setup(nb::handle sheet, const wb::PrintSetup& p) {
    // A value without print set-up leaves the sheet's page settings as openpyxl made them.
    if (!p.set) return;
    const Imports& im = imports();
    nb::object setup = sheet.attr("page_setup");
    setup.attr("orientation") = p.landscape ? "landscape" : "portrait";
    setup.attr("paperSize") = 9;  // A4
    if (p.fit_to_width) {
        // The fit counts below take effect only with fitToPage on. One page wide and a height of 0
        // means that the sheet is scaled to the page width and runs over as many pages as it
        // needs.
        sheet.attr("sheet_properties").attr("pageSetUpPr") = im.page_setup_properties("fitToPage"_a = true);
        setup.attr("fitToWidth") = 1;
        setup.attr("fitToHeight") = 0;
    }
    // Repeated rows and columns are counted from the sheet's start: 2 rows give "1:2" and 3
    // columns give "A:C".
    if (p.repeat_rows > 0) sheet.attr("print_title_rows") = nb::str("1:{}").format(p.repeat_rows);
    if (p.repeat_columns > 0) sheet.attr("print_title_cols") = nb::str("A:{}").format(letter(p.repeat_columns));
    nb::object breaks = sheet.attr("row_breaks");
    // A page break's id is the row it follows, so the next page starts at row + 1.
    for (std::size_t row : p.row_breaks) breaks.attr("append")(im.page_break("id"_a = row));
}

// Report sheets: coloured header rows, frozen panes, widths and number formats as given.
void style_report_sheet(nb::handle sheet, const wb::Sheet& value, const HeaderStyle& style) {
    const std::size_t width = value.width();
    // Bounded by the rows present, in case header_rows is larger. The inner loop runs to the
    // sheet's full width, and openpyxl creates a cell that is asked for and absent, so the header
    // colour also covers columns a short header row leaves out.
    for (std::size_t row = 1; row <= value.header_rows && row <= value.rows.size(); ++row) {
        for (std::size_t column = 1; column <= width; ++column) {
            nb::object cell = sheet.attr("cell")("row"_a = row, "column"_a = column);
            cell.attr("fill") = style.fill;
            cell.attr("font") = style.font;
            cell.attr("alignment") = style.wrapped;
        }
    }
    if (!value.freeze.empty()) sheet.attr("freeze_panes") = text(value.freeze);
    nb::object dimensions = sheet.attr("column_dimensions");
    for (std::size_t column = 1; column <= value.columns.size(); ++column) {
        const wb::Column& layout = value.columns[column - 1];
        if (layout.width) dimensions[letter(column)].attr("width") = *layout.width;
        const bool aligned = layout.align != wb::Column::Align::general;
        if (layout.number_format.empty() && !aligned) continue;
        nb::str format = text(layout.number_format);
        for (std::size_t row = value.header_rows + 1; row <= value.rows.size(); ++row) {
            // Rows may be shorter than the column list, so the length is tested before the cell is
            // read. Empty cells are skipped and stay unformatted.
            if (column > value.rows[row - 1].size() || value.rows[row - 1][column - 1].is_empty()) continue;
            nb::object cell = sheet.attr("cell")("row"_a = row, "column"_a = column);
            if (!layout.number_format.empty()) cell.attr("number_format") = format;
            if (aligned) {
                cell.attr("alignment") = layout.align == wb::Column::Align::centered ? style.centered : style.indented;
            }
        }
    }
    // Runs after the column pass, so that a cell's own format replaces its column's.
    for (const wb::Sheet::CellFormat& cell : value.cell_formats) {
        sheet.attr("cell")("row"_a = cell.row, "column"_a = cell.column).attr("number_format") = text(cell.format);
    }
}

// At most six decimals for a fractional number that has no format of its own.
constexpr const char* kAtMostSixDecimals = "0.0#####";

// True for 2.5 but not for 3.0, and not for integer cells. The finite test is needed for NaN,
// which compares unequal to its own truncation and would otherwise count as a fraction.
bool is_fraction(const wb::Cell& cell) {
    return cell.kind == wb::Cell::Kind::number && std::isfinite(cell.number) && cell.number != std::trunc(cell.number);
}

// Presentation on top of a results sheet's styling: number formats, wrapped long texts.
void present_results_sheet(nb::handle sheet, const wb::Sheet& value, const HeaderStyle& style) {
    nb::object dimensions = sheet.attr("column_dimensions");
    std::vector<double> widths;
    for (std::size_t column = 1; column <= value.width(); ++column) {
        nb::object width = dimensions[letter(column)].attr("width");
        // Falls back to 8.43, Excel's standard column width in characters, when the column has
        // none.
        widths.push_back(width.is_none() ? 8.43 : nb::cast<double>(width));
    }
    nb::object heights = sheet.attr("row_dimensions");
    for (std::size_t row = 1; row <= value.rows.size(); ++row) {
        const wb::Row& cells = value.rows[row - 1];
        // A wrapped text's lines (neither application fits a row to them when it opens the file).
        double lines = 1;
        for (std::size_t column = 1; column <= cells.size(); ++column) {
            const wb::Cell& cell = cells[column - 1];
            if (cell.kind == wb::Cell::Kind::text) {
                // One character is kept back for the cell's margins, and the floor of 1 keeps the
                // division valid for very narrow columns. A text 50 wide in a column of 21 has
                // room for 20, and 50 / 20 rounds up to 3 lines.
                const double room = std::max(widths[column - 1] - 1.0, 1.0);
                lines = std::max(lines, std::ceil(wb::report::display_width(cell.text) / room));
            }
        }
        // The row's tallest text decides: 3 lines give 15 × 3 + 2 = 47 points. Rows of one line
        // keep the height they have.
        if (lines > 1) heights[nb::int_(row)].attr("height") = 15.0 * lines + 2;
        for (std::size_t column = 1; column <= cells.size(); ++column) {
            const wb::Cell& cell = cells[column - 1];
            if (cell.is_empty()) continue;
            // The header row is wrapped where a title is wider than its column, and skips the
            // number formats below.
            if (row == 1) {
                if (cell.kind == wb::Cell::Kind::text && wb::report::display_width(cell.text) > widths[column - 1]) {
                    sheet.attr("cell")("row"_a = row, "column"_a = column).attr("alignment") = style.wrapped;
                }
                continue;
            }
            // The two branches differ in kind, so the result is a temporary string; binding it to
            // a const reference keeps it alive to the end of this pass of the loop.
            const std::string& format =
                column <= value.columns.size() ? value.columns[column - 1].number_format : std::string();
            // The column's format comes first and the six-decimal one is only a fallback, so a
            // whole number in a column without a format keeps its general display.
            if (cell.is_number() && !format.empty()) {
                sheet.attr("cell")("row"_a = row, "column"_a = column).attr("number_format") = text(format);
            } else if (is_fraction(cell)) {
                sheet.attr("cell")("row"_a = row, "column"_a = column).attr("number_format") = kAtMostSixDecimals;
            } else if (cell.kind == wb::Cell::Kind::text && wb::report::display_width(cell.text) > widths[column - 1]) {
                sheet.attr("cell")("row"_a = row, "column"_a = column).attr("alignment") = style.wrapping;
            }
        }
    }
    for (const wb::Sheet::CellFormat& cell : value.cell_formats) {
        sheet.attr("cell")("row"_a = cell.row, "column"_a = cell.column).attr("number_format") = text(cell.format);
    }
}

// Merged notes and the rows' heights they need.
void write_merges(nb::handle sheet, const wb::Sheet& value, const HeaderStyle& style) {
    for (const wb::Merge& merge : value.merges) {
        sheet.attr("merge_cells")("start_row"_a = merge.row, "start_column"_a = merge.first_column,
                                  "end_row"_a = merge.row, "end_column"_a = merge.last_column);
        // A merged range shows the content and alignment of its first cell, so styling that one is
        // enough.
        sheet.attr("cell")("row"_a = merge.row, "column"_a = merge.first_column).attr("alignment") = style.note;
    }
    nb::object dimensions = sheet.attr("row_dimensions");
    for (const wb::Sheet::RowHeight& height : value.row_heights) dimensions[nb::int_(height.row)].attr("height") = height.points;
}

// Every cell's default font is the workbooks' one (and so is the Normal style's).
void name_the_font(nb::handle book, const HeaderStyle& style) {
    nb::object fonts = imports().indexed_list();
    fonts.attr("add")(style.data_font);
    book.attr("_fonts") = fonts;
    nb::object normal = book.attr("_named_styles")[nb::int_(0)];
    normal.attr("font") = style.data_font;
}

}  // namespace

// Checks the whole value before any Python object is built, so a refused workbook leaves nothing
// half written. It then makes three passes over the sheets: cells, merges and print set-up first,
// charts second, styling last.
nb::object write_workbook(const workbook::Workbook& value) {
    if (auto refusal = wb::check(value)) refuse(*refusal);
    const HeaderStyle style = header_style(nb::str(kHeaderColour), true);
    nb::object book = imports().openpyxl_workbook();
    name_the_font(book, style);
    bool first = true;
    for (const wb::Sheet& sheet_value : value.sheets) {
        // A new openpyxl workbook already holds one sheet. The first value takes it over and
        // renames it; creating a sheet for each value would leave an empty one in front.
        nb::object sheet = first ? book.attr("active") : book.attr("create_sheet")(text(sheet_value.title));
        if (first) sheet.attr("title") = text(sheet_value.title);
        first = false;
        write_rows(sheet, sheet_value);
        write_merges(sheet, sheet_value, style);  // before the styling pass, which then styles the merged header too
        write_print_setup(sheet, sheet_value.print);
    }
    // Charts once every sheet exists: a chart may read another sheet's cells.
    std::size_t index = 0;
    // Worksheets come back in the order they were created, which is the order of value.sheets, so
    // a running index pairs each with its value. The styling loop below relies on the same
    // pairing.
    for (nb::handle sheet : book.attr("worksheets")) {
        for (const wb::Chart& chart : value.sheets[index].charts) write_chart(book, sheet, chart);
        ++index;
    }
    // The styling pass, once every sheet holds its cells.
    std::size_t at = 0;
    for (nb::handle sheet : book.attr("worksheets")) {
        const wb::Sheet& sheet_value = value.sheets[at++];
        if (sheet_value.style == wb::Sheet::Style::results) {
            style_sheet(sheet, style);
            // A results sheet gets the extra number formats and wrapping only if it has print
            // set-up; without it, the common styling is final.
            if (sheet_value.print.set) present_results_sheet(sheet, sheet_value, style);
        } else {
            style_report_sheet(sheet, sheet_value, style);
        }
    }
    return book;
}

// Saves into memory and returns the file's content as a Python bytes object, so nothing is written
// to disk here.
nb::object save_workbook(nb::handle book) {
    const Imports& im = imports();
    nb::object buffer = im.io_bytesio();
    book.attr("save")(buffer);
    return buffer.attr("getvalue")();
}

}  // namespace corvane
