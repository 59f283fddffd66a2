// A workbook as a value: sheets of typed cells with their column layout,
// frozen panes, filter, print set-up, page breaks and charts. The workbook
// builders make such a value and the one writer (core/src/workbooks/workbook_writer.cpp)
// writes it; check() finds, before anything is written, what a saved
// workbook could not hold. Plain C++: no Python here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::workbook {

inline constexpr std::size_t kMaxRows = 1048576;  // a worksheet's rows, header included
inline constexpr std::size_t kMaxColumns = 16384;
// The last row a chart's cell reference may name (the workbook library's bound).
inline constexpr std::size_t kMaxChartRows = 1000000;

// One cell: empty, a number, an integer (its exact decimal digits, written as
// the integer they spell), a text (UTF-8) or a boolean.
struct Cell {
    enum class Kind : unsigned char { empty, number, integer, text, boolean };
    Kind kind = Kind::empty;
    // A number's value; an integer's value as a double (infinite when beyond
    // a double's range, its digits then left empty); a boolean's 0 or 1.
    double number = 0.0;
    std::string text;  // a text, or an integer's decimal digits

    static Cell none() { return {}; }
    static Cell of(double value) { return {Kind::number, value, {}}; }
    static Cell integer(std::string digits, double value) { return {Kind::integer, value, std::move(digits)}; }
    static Cell of(std::string value) { return {Kind::text, 0.0, std::move(value)}; }
    static Cell of(const char* value) { return {Kind::text, 0.0, value}; }
    static Cell boolean(bool value) { return {Kind::boolean, value ? 1.0 : 0.0, {}}; }
    static Cell of(std::optional<double> value) { return value ? of(*value) : none(); }

    bool is_empty() const { return kind == Kind::empty; }
    bool is_number() const { return kind == Kind::number || kind == Kind::integer; }
};

using Row = std::vector<Cell>;

// The layout of one column; an unset width is fitted to the content.
struct Column {
    std::optional<double> width;  // in characters
    std::string number_format;    // for the cells below the header rows; empty: General
    // The cells below the header rows: as their kind puts them, centred, or
    // left-aligned a little way in from the column before.
    enum class Align : unsigned char { general, centered, indented };
    Align align = Align::general;
};

// Cells of one row merged from `first_column` to `last_column` (1-based), the
// text wrapped within them, top-left aligned: a notes block's paragraph.
struct Merge {
    std::size_t row, first_column, last_column;
};

// A chart of series read from the sheet that holds it. Each series is one
// column, titled by `title_row` and valued by the rows below it down to
// `last_row`, against the column `x_column` (a line chart's categories,
// a scatter chart's x values, both from the rows below the title row). A
// line chart's series are the columns first..last; a scatter chart's the
// listed `columns`, else first..last.
struct Chart {
    // bar: vertical columns over categories; band: the series first..last
    // stacked as areas over categories, the first unfilled (the lowest edge)
    // and each further one a band of that width, with the `line_columns`
    // drawn as lines on top.
    enum class Kind : unsigned char { line, scatter, bar, band };
    enum class Legend : unsigned char { right, bottom };
    Kind kind = Kind::line;
    std::string title, x_title, y_title;
    std::size_t x_column = 1;  // 1-based, as the series columns and rows
    std::size_t first_column = 2, last_column = 2;
    std::vector<std::size_t> columns;
    std::vector<std::size_t> line_columns;
    std::vector<std::size_t> marker_columns;  // scatter: series drawn as markers without a line (measurements)
    std::size_t title_row = 1, last_row = 1;
    std::string anchor;  // the top left cell, "H2"
    std::size_t anchor_row = 0, anchor_column = 0;  // the same, 1-based, when `anchor` is empty
    double width_cm = 15.0, height_cm = 7.5;
    // The settings below are left to the spreadsheet application when unset.
    std::optional<double> x_min, x_max, y_min, y_max;
    std::string x_number_format, y_number_format;
    std::optional<Legend> legend;
    // The sheet whose cells the series read; empty: the sheet that holds the chart.
    std::string source_sheet;
};

// How a sheet prints; nothing of it is written while `set` is false.
struct PrintSetup {
    bool set = false;
    bool landscape = false;
    bool fit_to_width = false;       // one page wide, as many pages tall as it takes
    std::size_t repeat_rows = 0;     // the first rows printed on every page
    std::size_t repeat_columns = 0;  // the first columns printed on every page
    std::vector<std::size_t> row_breaks;  // a page ends after each of these rows
};

struct Sheet {
    // results: the styling every results workbook has (a coloured header row,
    //   panes frozen below it, an auto filter over the used range, widths
    //   fitted to the content); presentation on top of it: the number formats
    //   of `columns` (their widths unused), other fractional numbers shown with
    //   at most six decimals, a text wider than its column wrapped within it.
    // report: `header_rows` coloured, panes frozen at `freeze`, the columns'
    //   widths and number formats as given, no filter.
    enum class Style : unsigned char { results, report };
    std::string title;
    std::vector<Row> rows;  // from row 1; the header is a row like the others
    Style style = Style::results;
    std::vector<Column> columns;  // from column A
    std::size_t header_rows = 1;
    std::string freeze;  // report sheets: the top left cell that scrolls; empty: nothing frozen
    PrintSetup print;
    std::vector<Chart> charts;
    // Number formats of single cells, over their column's.
    struct CellFormat {
        std::size_t row, column;  // 1-based
        std::string format;
    };
    std::vector<CellFormat> cell_formats;
    std::vector<Merge> merges;
    struct RowHeight {
        std::size_t row;  // 1-based
        double points;
    };
    std::vector<RowHeight> row_heights;

    Sheet() = default;
    explicit Sheet(std::string name, Style how = Style::results) : title(std::move(name)), style(how) {}
    Row& add(Row row) { return rows.emplace_back(std::move(row)); }
    std::size_t width() const;  // the cells of the longest row
};

struct Workbook {
    std::vector<Sheet> sheets;
    Sheet& add(Sheet sheet) { return sheets.emplace_back(std::move(sheet)); }
};

// What a saved workbook cannot hold, found by check().
struct Refusal {
    enum class Kind : unsigned char {
        rows, columns, invalid_character, control_character, number_out_of_range, chart_rows
    };
    Kind kind;
    std::string message;  // in the user's words
};

// Sheets in order: first every sheet's rows and columns, then its cells row by
// row (within a row, characters XML has not and numbers beyond a double before
// control characters), then the rows its charts reach. Nothing when the
// workbook can be written as it is.
std::optional<Refusal> check(const Workbook& workbook);

// The refusal of a sheet with more data rows than a worksheet holds under its header.
Refusal too_many_rows(const std::string& title);
// The refusal of a sheet with more columns than a worksheet holds.
Refusal too_many_columns(const std::string& title);
// The refusal of a sheet whose chart would reach beyond kMaxChartRows.
Refusal too_long_for_a_chart(const std::string& title);

}  // namespace corvane::workbook
