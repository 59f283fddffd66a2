// What a saved workbook cannot hold: more rows or columns than a worksheet
// has, charts reaching beyond the rows a chart may name, characters XML 1.0
// has not, control characters, integers beyond a double.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "workbook.hpp"

namespace corvane::workbook {
namespace {

constexpr const char* kControlCharacter = "导出内容含有工作表不允许的控制字符，请删除后再导出。";
constexpr const char* kInvalidCharacter = "导出内容含有工作表无法保存的无效字符，请删除后再导出。";
constexpr const char* kNumberOutOfRange = "导出内容含有超出工作表数值范围的数字，请修改后再导出。";

// A text no worksheet can hold: a lone surrogate (kept in the text as its
// three-byte form, ED A0..BF xx) or U+FFFE/U+FFFF (EF BF BE, EF BF BF), for
// which XML 1.0 has no character.
bool has_invalid_character(std::string_view text) {
    for (std::size_t at = 0; at + 2 < text.size(); ++at) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const auto next = static_cast<unsigned char>(text[at + 1]);
        const auto last = static_cast<unsigned char>(text[at + 2]);
        if (lead == 0xED && next >= 0xA0) return true;
        if (lead == 0xEF && next == 0xBF && (last == 0xBE || last == 0xBF)) return true;
    }
    return false;
}

// The control characters a worksheet refuses: U+0000..U+0008, U+000B,
// U+000C and U+000E..U+001F (tab, line feed and carriage return are kept).
bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
    });
}

std::optional<Refusal> check_row(const Row& row) {
    for (const Cell& cell : row) {
        if (cell.kind == Cell::Kind::text && has_invalid_character(cell.text)) {
            return Refusal{Refusal::Kind::invalid_character, kInvalidCharacter};
        }
        if (cell.kind == Cell::Kind::integer && !std::isfinite(cell.number)) {
            return Refusal{Refusal::Kind::number_out_of_range, kNumberOutOfRange};
        }
    }
    for (const Cell& cell : row) {
        if (cell.kind == Cell::Kind::text && has_control_character(cell.text)) {
            return Refusal{Refusal::Kind::control_character, kControlCharacter};
        }
    }
    return std::nullopt;
}

}  // namespace

Refusal too_many_columns(const std::string& title) {
    return {Refusal::Kind::columns, "“" + title + "”页的数据超过工作表能容纳的 " + std::to_string(kMaxColumns) + " 列，请减少数据后再导出。"};
}

Refusal too_long_for_a_chart(const std::string& title) {
    return {Refusal::Kind::chart_rows,
            "“" + title + "”页的数据超过图表能引用的 " + std::to_string(kMaxChartRows) +
                " 行（含表头），请减少数据后再导出。"};
}

std::size_t Sheet::width() const {
    std::size_t widest = 0;
    for (const Row& row : rows) widest = std::max(widest, row.size());
    return widest;
}

Refusal too_many_rows(const std::string& title) {
    return {Refusal::Kind::rows, "“" + title + "”页的数据超过工作表能容纳的 " + std::to_string(kMaxRows - 1) +
                                    " 行，请减少数据后再导出。"};
}

std::optional<Refusal> check(const Workbook& workbook) {
    for (const Sheet& sheet : workbook.sheets) {
        if (sheet.rows.size() > kMaxRows) return too_many_rows(sheet.title);
        if (sheet.width() > kMaxColumns || sheet.columns.size() > kMaxColumns) return too_many_columns(sheet.title);
    }
    for (const Sheet& sheet : workbook.sheets) {
        for (const Row& row : sheet.rows) {
            if (auto refusal = check_row(row)) return refusal;
        }
    }
    for (const Sheet& sheet : workbook.sheets) {
        for (const Chart& chart : sheet.charts) {
            // Named by the sheet of its data (a chart may sit on a sheet of its own).
            if (chart.last_row > kMaxChartRows) {
                return too_long_for_a_chart(chart.source_sheet.empty() ? sheet.title : chart.source_sheet);
            }
        }
    }
    return std::nullopt;
}

}  // namespace corvane::workbook
