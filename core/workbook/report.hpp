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

}  // namespace corvane::workbook::report
