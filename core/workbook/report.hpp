// What makes a sheet of our own workbooks (the projection workbook and any
// later one) a page to hand in: number formats by quantity, widths that fit
// the formatted values, landscape A4 one page wide with the header row and
// the first column on every page, round axis ends, and charts placed below
// their table where they cover no data and cross no page break.
#pragma once

#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "workbook.hpp"

namespace corvane::workbook::report {

// Number formats by quantity.
inline constexpr const char* kYear = "0";
inline constexpr const char* kLevel = "0.000";    // m
inline constexpr const char* kVolume = "0.00";    // 万m³, 万t
inline constexpr const char* kDensity = "0.000";  // t/m³
inline constexpr const char* kPercent = "0.0";    // values already in percent
inline constexpr const char* kFraction = "0.00";  // 0…1
inline constexpr const char* kCoefficient = "0.00";

// The one font of every workbook we write: a Simplified Chinese face, which
// LibreOffice with the Noto CJK fonts draws in Simplified forms (a Latin font
// such as Calibri leaves the Chinese to a fallback that may be the Japanese
// face), and which Excel on a Chinese system, without it, replaces by its own
// Simplified Chinese font (the charset below says which script the text is).
inline constexpr const char* kFont = "Noto Sans CJK SC";
inline constexpr int kFontCharset = 134;  // GB2312
// A default row (15 points) as the page rules count it, in cm.
inline constexpr double kRowCm = 0.53;

// Number formats of the results workbook's quantities.
inline constexpr const char* kArea = "0.0000";     // km²
inline constexpr const char* kEfficiency = "0.0";  // a trap efficiency in percent

// Landscape A4, one page wide, the header rows and the first `columns` on every page.
PrintSetup printed(std::size_t header_rows, std::size_t columns);

// A warning's kind in the user's words (the code itself for one it does not know).
std::string warning_kind(std::string_view code);

// A notes block below the sheet's rows: a heading row, then each paragraph
// in a row of its own merged across columns 1..width, wrapped, as high as its
// lines need in columns of the given widths.
void notes_block(Sheet& sheet, const char* heading, const std::vector<std::string>& paragraphs, std::size_t width);

// A status or severity code of a result in the user's words; nullptr for a code it does not know.
const char* status_text(std::string_view code);

// A report sheet: the header row coloured, panes frozen below it, printed
// landscape one page wide with the header row and the first column on every page.
Sheet sheet(const char* title);

// Columns of the default font a text takes: two for a wide (CJK) character.
double display_width(const std::string& text);
// A width that fits every cell of the column (0-based), numbers as `format`
// writes them, and at most `at_most`.
double fitted_width(const std::vector<Row>& rows, std::size_t column, const std::string& format, double at_most = 60);
// The smallest and largest finite number of the columns from..to (0-based) below the header row.
std::optional<std::pair<double, double>> extent(const std::vector<Row>& rows, std::size_t from, std::size_t to);
// A round axis end at or above `value`.
double round_up(double value);
// The value axis around the values on a round step (about a fifth of their
// range): for levels, whose range is small beside their size, so not from zero.
void level_axis(Chart& chart, const std::optional<std::pair<double, double>>& values);
// The sheet's columns: each with its number format, as wide as its cells so written.
void fit_columns(Sheet& sheet, const std::vector<const char*>& formats, double at_most = 60);

// A scatter chart of the sheet's rows so far (series to be listed in `columns`).
Chart scatter(const Sheet& sheet, const char* title, const char* x_title, const char* y_title);
// Sizes the chart with the table and places it below it, legend below the
// plot: on the table's page when there is room, else after a page break.
void place_below(Sheet& sheet, Chart chart);

// A chart that a page break puts on a page of its own would print under the
// table's repeated header rows: each sheet's charts below such a break go to
// a sheet of their own right after it ("<title>图", with a caption and no
// header), reading their series from the table's sheet.
void charts_to_own_sheets(Workbook& book);

}  // namespace corvane::workbook::report
