// Report sheets: widths, axis ends, print set-up and chart placement.
#include "report.hpp"

#include <numerics/records/flood.hpp>

#include <algorithm>
#include <cmath>

namespace corvane::workbook::report {
namespace {

bool is_wide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || c >= 0x20000;
}

// Characters of a number written with `format` ("0", "0.0", "0.000", …).
double formatted_width(double value, const std::string& format) {
    if (!std::isfinite(value)) return 4;
    const std::size_t point = format.find('.');
    const double decimals = point == std::string::npos ? 0.0 : static_cast<double>(format.size() - point - 1);
    const double whole = std::floor(std::log10(std::max(std::fabs(value), 1.0))) + 1.0;
    return whole + (decimals > 0 ? decimals + 1 : 0) + (value < 0 ? 1 : 0);
}

// Print set-up of every sheet: landscape A4, one page wide, the header rows
// and the first column on every page.
PrintSetup print_setup(std::size_t header_rows) {
    PrintSetup print;
    print.set = true;
    print.landscape = true;
    print.fit_to_width = true;
    print.repeat_rows = header_rows;
    print.repeat_columns = 1;
    return print;
}

// Page geometry of landscape A4 within the default margins (0.75 in left and
// right, 1 in top and bottom), in the default font's column widths and rows.
constexpr double kPrintableWidthCm = 29.7 - 2 * 1.905;
constexpr double kPrintableHeightCm = 21.0 - 2 * 2.54;
constexpr double kCmPerWidthUnit = 0.19;  // one character of width, with the cell padding

double sheet_width_cm(const Sheet& sheet) {
    double width = 0;
    for (const Column& column : sheet.columns) width += column.width.value_or(8.43) * kCmPerWidthUnit;
    return width;
}

}  // namespace

const char* status_text(std::string_view code) {
    struct Name {
        std::string_view code;
        const char* text;
    };
    static constexpr Name kNames[] = {
        {"ok", "正常"},           {"infeasible", "无可行解"}, {"not_configured", "未配置"}, {"failed", "计算失败"},
        {"beyond_curve", "超出库容曲线"}, {"not_routed", "未计算"}, {"overtopping", "漫顶"}, {"full", "淤满"},
        {"warning", "警告"},      {"error", "错误"},        {"info", "提示"},           {"unknown", "未知"},
        // How a deposit is placed (the type fit of a resurvey, its best fit).
        {"type-1", "类型1 湖泊型"}, {"type-2", "类型2 山麓型"}, {"type-3", "类型3 山地型"}, {"type-4", "类型4 峡谷型"},
        {"area-increment", "面积增量法"}, {"area-reduction", "经验面积缩减法"},
    };
    for (const Name& name : kNames) {
        if (name.code == code) return name.text;
    }
    return nullptr;
}

PrintSetup printed(std::size_t header_rows, std::size_t columns) {
    PrintSetup print = print_setup(header_rows);
    print.repeat_columns = columns;
    return print;
}

std::string warning_kind(std::string_view code) {
    struct Name {
        std::string_view code;
        const char* text;
    };
    static constexpr Name kNames[] = {
        {"capacity_units", "库容单位"},         {"input_check_error", "输入检查错误"},
        {"input_check_warning", "输入检查警告"}, {"trap_capacity_basis", "拦沙效率库容"},
        {"start_above_normal", sediment::records::flood::kStartLevel.label},     {"beyond_curve", "超出库容曲线"},
        {"overtopping", "漫顶"},               {"freeboard_low", "安全超高不足"},
    };
    for (const Name& name : kNames) {
        if (name.code == code) return name.text;
    }
    return std::string(code);
}

void notes_block(Sheet& sheet, const char* heading, const std::vector<std::string>& paragraphs, std::size_t width) {
    width = std::max<std::size_t>(width, 1);
    double chars = 0;
    for (std::size_t column = 0; column < width; ++column) {
        chars += column < sheet.columns.size() ? sheet.columns[column].width.value_or(8.43) : 8.43;
    }
    sheet.add({});
    sheet.add({Cell::of(heading)});
    for (const std::string& paragraph : paragraphs) {
        sheet.add({Cell::of(paragraph)});
        const std::size_t row = sheet.rows.size();
        if (width > 1) sheet.merges.push_back({row, 1, width});
        // Wide characters take two columns; a little spare for the word breaks.
        const double lines = std::max(1.0, std::ceil(display_width(paragraph) * 1.1 / std::max(chars - 1, 1.0)));
        sheet.row_heights.push_back({row, 15.0 * lines + 3});
    }
}

Sheet sheet(const char* title) {
    Sheet sheet(title, Sheet::Style::report);
    sheet.freeze = "A2";
    sheet.print = print_setup(1);
    return sheet;
}

// Columns of the default font a text takes: two for a wide (CJK) character.
double display_width(const std::string& text) {
    double width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        width += is_wide(c) ? 2.0 : 1.0;
        i += length;
    }
    return width;
}

// A width that fits the header and every value of the column as formatted.
double fitted_width(const std::vector<Row>& rows, std::size_t column, const std::string& format, double at_most) {
    double widest = 0;
    for (const Row& row : rows) {
        if (column >= row.size()) continue;
        const Cell& cell = row[column];
        double width = 0;
        if (cell.kind == Cell::Kind::text) width = display_width(cell.text);
        if (cell.is_number()) {
            width = format.empty() ? static_cast<double>(std::max<std::size_t>(cell.text.size(), 12))
                                   : formatted_width(cell.number, format);
        }
        widest = std::max(widest, width);
    }
    return std::min(widest + 2.0, at_most);
}

// The smallest and largest finite number of the columns from..to (0-based) below the header.
std::optional<std::pair<double, double>> extent(const std::vector<Row>& rows, std::size_t from,
                                                std::size_t to) {
    std::optional<std::pair<double, double>> found;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        for (std::size_t column = from; column <= to; ++column) {
            if (column >= rows[r].size() || !rows[r][column].is_number() || !std::isfinite(rows[r][column].number)) {
                continue;
            }
            const double v = rows[r][column].number;
            found = found ? std::pair{std::min(found->first, v), std::max(found->second, v)} : std::pair{v, v};
        }
    }
    return found;
}

// A round step for an axis: 1, 2 or 5 times a power of ten, at least `rough`.
double round_step(double rough) {
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (double factor : {1.0, 2.0, 5.0}) {
        if (rough <= factor * power) return factor * power;
    }
    return 10 * power;
}

// A round axis end at or above `value`: the next multiple of a round step
// that divides the range into at most about eight.
double round_up(double value) {
    if (!(value > 0) || !std::isfinite(value)) return 1;
    const double step = round_step(value / 8);
    return std::ceil(value / step - 1e-9) * step;
}

void level_axis(Chart& chart, const std::optional<std::pair<double, double>>& values) {
    if (!values) return;
    const double step = round_step(std::max(values->second - values->first, 0.1) / 5.0);
    chart.y_min = std::floor(values->first / step + 1e-9) * step;
    chart.y_max = std::ceil(values->second / step - 1e-9) * step;
    if (*chart.y_max <= *chart.y_min) chart.y_max = *chart.y_min + step;
}

void fit_columns(Sheet& sheet, const std::vector<const char*>& formats, double at_most) {
    sheet.columns.clear();
    for (std::size_t column = 0; column < formats.size(); ++column) {
        sheet.columns.push_back({fitted_width(sheet.rows, column, formats[column], at_most), formats[column]});
    }
}

Chart scatter(const Sheet& sheet, const char* title, const char* x_title, const char* y_title) {
    Chart chart;
    chart.kind = Chart::Kind::scatter;
    chart.title = title;
    chart.x_title = x_title;
    chart.y_title = y_title;
    chart.last_row = sheet.rows.size();
    return chart;
}



// Places a chart below the table of `sheet`: a blank row, then the chart, in
// full columns from A; when the table's first page has no room for it (8 cm
// at least), a page break after the table puts it on a page of its own. The
// chart never covers a cell with data, and, no taller than the room it has,
// never crosses a page break.
void place_below(Sheet& sheet, Chart chart) {
    const double table_cm = sheet_width_cm(sheet);
    chart.width_cm = std::clamp(table_cm, 16.0, 40.0);  // scaled with the page, as the table is
    chart.height_cm = std::min(chart.width_cm * 0.5, 13.0);
    const double scale = std::min(1.0, kPrintableWidthCm / std::max({table_cm, chart.width_cm, 1.0}));
    // Sheet rows on a page, a tenth kept spare (the application's own row
    // heights and scale may differ from these), less the repeated header row.
    const auto rows_per_page = static_cast<std::size_t>(kPrintableHeightCm / (kRowCm * scale) * 0.9) - 1;
    const auto rows_of = [](double height_cm) { return static_cast<std::size_t>(std::ceil(height_cm / kRowCm)); };
    chart.height_cm = std::min(chart.height_cm, static_cast<double>(rows_per_page - 1) * kRowCm);
    constexpr double kLowest = 8.0;  // a chart lower than this goes to the next page instead
    const std::size_t table_rows = sheet.rows.size();
    const std::size_t room = table_rows + 1 < rows_per_page ? rows_per_page - table_rows - 1 : 0;
    if (room >= rows_of(kLowest) + 1) {
        chart.height_cm = std::min(chart.height_cm, static_cast<double>(room - 1) * kRowCm);
    } else {
        sheet.print.row_breaks.push_back(table_rows);
    }
    chart.anchor_column = 1;
    chart.anchor_row = table_rows + 2;
    chart.legend = Chart::Legend::bottom;
    sheet.charts.push_back(std::move(chart));
}

std::size_t chart_rows(double height_cm) { return static_cast<std::size_t>(std::ceil(height_cm / kRowCm)) + 1; }

void charts_to_own_sheets(Workbook& book) {
    std::vector<Sheet> sheets;
    sheets.reserve(book.sheets.size());
    for (Sheet& sheet : book.sheets) {
        if (sheet.style != Sheet::Style::report || sheet.print.row_breaks.empty() || sheet.charts.empty()) {
            sheets.push_back(std::move(sheet));
            continue;
        }
        const std::size_t first_break = *std::min_element(sheet.print.row_breaks.begin(), sheet.print.row_breaks.end());
        std::vector<Chart> kept, moved;
        for (Chart& chart : sheet.charts) (chart.anchor.empty() && chart.anchor_row > first_break ? moved : kept).push_back(std::move(chart));
        if (moved.empty()) {
            sheet.charts = std::move(kept);
            sheets.push_back(std::move(sheet));
            continue;
        }
        sheet.charts = std::move(kept);
        sheet.print.row_breaks.clear();
        Sheet own(sheet.title + "图", Sheet::Style::report);
        own.header_rows = 0;
        own.print = print_setup(0);
        own.print.repeat_columns = 0;
        // Each chart on a page of its own, under a caption that names the table.
        for (Chart& chart : moved) {
            if (!own.rows.empty()) {
                while (own.rows.size() < own.charts.back().anchor_row + chart_rows(own.charts.back().height_cm)) own.add({});
                own.print.row_breaks.push_back(own.rows.size());
            }
            own.add({Cell::of("图：" + chart.title + "（数据见工作表“" + sheet.title + "”，坐标轴的单位见其标题）")});
            chart.source_sheet = sheet.title;
            // The page is the chart's: as wide as it and as high as leaves room for the caption.
            chart.width_cm = kPrintableWidthCm * 0.95;
            chart.height_cm = kPrintableHeightCm * 0.8;
            chart.anchor_column = 1;
            chart.anchor_row = own.rows.size() + 1;
            own.charts.push_back(std::move(chart));
        }
        sheets.push_back(std::move(sheet));
        sheets.push_back(std::move(own));
    }
    book.sheets = std::move(sheets);
}

}  // namespace corvane::workbook::report
