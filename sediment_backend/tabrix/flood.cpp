// The optional flood sheet "调洪计算": its parameters read field by field,
// and beside them the discharge curve, the control bands and the flood
// hydrographs, each under its headers in row 1. Cells must be numbers (or
// blank where a table ends); the values' rules are the flood operation's.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tabrix.hpp"

namespace tabrix {
namespace {

namespace layout = tabrix::layout;
namespace field = sediment::records::flood;
using glue::checked;

constexpr layout::Sheet kParameters{layout::kFloodSheet.title, layout::Sheet::Kind::parameters, false, false,
                                    layout::kFloodParameters};

void set(nb::handle mapping, const char* key, nb::handle value) {
    if (PyDict_SetItemString(mapping.ptr(), key, value.ptr()) != 0) throw nb::python_error();
}

[[noreturn]] void refuse(const std::string& rest) {
    glue::raise(PyExc_ValueError, std::string("“") + layout::kFloodSheet.title + "”页" + rest);
}

std::string column_name(Py_ssize_t column) {  // 1-based: A … Z, AA, AB …
    std::string name;
    for (; column > 0; column = (column - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (column - 1) % 26));
    return name;
}

// Whether header cell `column` (1-based) of the first row reads `expected`.
bool header_is(nb::handle first, Py_ssize_t size, int column, const std::string& expected) {
    return glue::equal(header(row_cell(first, size, column - 1)), header(nb::str(expected.c_str(), expected.size())));
}

double number_in(nb::handle value, Py_ssize_t row, const std::string& what) {
    return sheet_cell_number(layout::kFloodSheet.title, value, row, what);
}

struct Table {
    std::vector<double> first, second;
    std::optional<double> last_limit;  // control bands: a limit without a level in the last row
};

struct Hydrograph {
    Py_ssize_t column = 0;  // 0-based
    nb::object name;
    std::string label;
    std::vector<double> values;
    Py_ssize_t blank_row = 0;  // the first blank cell below the last value read
    std::optional<double> required_freeboard;
};

std::string utf8(nb::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw nb::python_error();
    return std::string(data, static_cast<std::size_t>(size));
}

nb::object numbers(const std::vector<double>& values) {
    nb::list out;
    for (double value : values) out.append(nb::float_(value));
    return out;
}

}  // namespace

nb::object read_flood_sheet(nb::handle sheet) {
    nb::object result = read_fields(sheet, kParameters);

    nb::object first = sheet_first_row(sheet);
    const Py_ssize_t size = first.is_valid() ? row_cells(first) : 0;
    for (const layout::FloodTable* table : layout::kFloodTables) {
        const int c = table->first_column;
        const std::string first_header = layout::flood_header(table->columns[0]);
        const std::string second_header = layout::flood_header(table->columns[1]);
        if (!header_is(first, size, c, first_header) || !header_is(first, size, c + 1, second_header)) {
            refuse(std::string("的") + table->field->label + "必须位于" + column_name(c) + "、" + column_name(c + 1) +
                   "列，表头依次为“" + first_header + "”“" + second_header + "”。");
        }
    }
    if (!header_is(first, size, layout::kStepColumn, layout::kStepHeader)) {
        refuse(std::string("的洪水过程线必须从") + column_name(layout::kStepColumn) + "列开始，表头为“" +
               layout::kStepHeader + "”，其右每列一场洪水，表头为洪水名称。");
    }
    // A flood is a column with its name in row 1, from the step column's right
    // on; every column there is read, so that values under a blank header (a
    // cleared name, the second column of a merged one) are refused, not lost.
    const Py_ssize_t width = std::min<Py_ssize_t>(size, layout::kStepColumn + layout::kMaxFloods);
    for (Py_ssize_t column = width; column < size; ++column) {
        if (!is_blank(row_cell(first, size, column))) {
            refuse("最多容纳" + std::to_string(layout::kMaxFloods) + "场洪水（" + column_name(layout::kStepColumn + 1) +
                   "列至" + column_name(width) + "列），" + column_name(column + 1) + "列的洪水无法读取。");
        }
    }
    std::vector<Hydrograph> floods;
    std::vector<bool> is_flood(static_cast<std::size_t>(std::max<Py_ssize_t>(width, 0)), false);
    for (Py_ssize_t column = layout::kStepColumn; column < width; ++column) {
        nb::object name = row_cell(first, size, column);
        if (is_blank(name)) continue;
        Hydrograph h;
        h.column = column;
        h.name = trimmed_text(name);
        h.label = "洪水“" + utf8(h.name) + "”";
        floods.push_back(std::move(h));
        is_flood[static_cast<std::size_t>(column)] = true;
    }

    std::vector<Table> tables(std::size(layout::kFloodTables));
    const std::string freeboard_label = layout::flood_freeboard_label();
    for_each_data_row(sheet, width, [&](nb::handle row, Py_ssize_t number) {
        const Py_ssize_t n = row_cells(row);
        for (std::size_t t = 0; t < tables.size(); ++t) {
            const layout::FloodTable& table = *layout::kFloodTables[t];
            Table& values = tables[t];
            nb::object a = row_cell(row, n, table.first_column - 1);
            nb::object b = row_cell(row, n, table.first_column);
            const bool blank_a = is_blank(a), blank_b = is_blank(b);
            if (blank_a && blank_b) continue;
            if (values.last_limit) refuse(std::string("的") + table.field->label + "只有最后一行可以不填水位。");
            const std::string what = table.field->label;
            if (blank_a && !table.required) {
                values.last_limit = number_in(b, number, what);
                continue;
            }
            if (blank_a || blank_b) {
                refuse("第" + std::to_string(number) + "行" + table.field->label + "的" +
                       layout::flood_header(table.columns[0]) + "与" + layout::flood_header(table.columns[1]) +
                       "必须同时填写。");
            }
            values.first.push_back(number_in(a, number, what));
            values.second.push_back(number_in(b, number, what));
        }
        for (Py_ssize_t column = layout::kStepColumn; column < width; ++column) {
            if (is_flood[static_cast<std::size_t>(column)] || is_blank(row_cell(row, n, column))) continue;
            const std::string letters = column_name(column + 1);
            refuse(letters + "列第" + std::to_string(number) + "行有流量，但" + letters +
                   "列第1行没有洪水名称：每场洪水占一列，表头为洪水名称（合并的表头请拆开）。");
        }
        // Row 2 may hold each flood's required freeboard, marked in the step column.
        if (number == 2 && glue::equal(header(row_cell(row, n, layout::kStepColumn - 1)),
                                       header(nb::str(freeboard_label.c_str(), freeboard_label.size())))) {
            for (Hydrograph& h : floods) {
                nb::object value = row_cell(row, n, h.column);
                if (!is_blank(value)) h.required_freeboard = number_in(value, number, h.label + "的" + field::kRequiredFreeboard.label);
            }
            return;
        }
        for (Hydrograph& h : floods) {
            nb::object value = row_cell(row, n, h.column);
            if (is_blank(value)) {
                if (h.blank_row == 0) h.blank_row = number;
                continue;
            }
            if (h.blank_row != 0) {
                refuse("第" + std::to_string(h.blank_row) + "行" + h.label + "的流量为空，洪水过程中间不能有空行。");
            }
            h.values.push_back(number_in(value, number, h.label));
        }
    });

    for (std::size_t t = 0; t < tables.size(); ++t) {
        const layout::FloodTable& table = *layout::kFloodTables[t];
        Table& values = tables[t];
        if (!table.required && values.first.empty() && !values.last_limit) {
            set(result, table.field->key, nb::none());
            continue;
        }
        if (values.last_limit) values.second.push_back(*values.last_limit);
        nb::dict mapping;
        set(mapping, table.columns[0].field->key, numbers(values.first));
        set(mapping, table.columns[1].field->key, numbers(values.second));
        set(result, table.field->key, mapping);
    }
    nb::list hydrographs;
    for (const Hydrograph& h : floods) {
        nb::dict flood;
        set(flood, field::kName.key, h.name);
        set(flood, field::kInflow.key, numbers(h.values));
        if (h.required_freeboard) set(flood, field::kRequiredFreeboard.key, nb::float_(*h.required_freeboard));
        hydrographs.append(flood);
    }
    set(result, field::kFloods.key, hydrographs);
    return result;
}

}  // namespace tabrix
