// Helpers that both result workbooks share: tolerant lookups, the curve
// columns, the row limit of a worksheet and the row writer, which refuses
// every value a saved workbook could not hold.
#include <algorithm>
#include <string>
#include <string_view>

#include "corvane.hpp"

namespace corvane {
namespace {

using glue::checked;
using glue::host_str;
using glue::is_mapping;

constexpr const char* kControlCharacter = "导出内容含有工作表不允许的控制字符，请删除后再导出。";
constexpr const char* kInvalidCharacter = "导出内容含有工作表无法保存的无效字符，请删除后再导出。";
constexpr const char* kNumberOutOfRange = "导出内容含有超出工作表数值范围的数字，请修改后再导出。";

// A text no worksheet can hold: a lone surrogate or U+FFFE/U+FFFF, for which
// XML 1.0 has no character. Control characters are left to the workbook
// library, which refuses them; it also cuts a text to a cell's 32,767
// characters, which a parameter row of a long curve reaches.
void check_text(PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
        PyErr_Clear();  // only a lone surrogate has no UTF-8 form
        glue::raise(PyExc_ValueError, kInvalidCharacter);
    }
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF in UTF-8.
    const std::string_view bytes(utf8, static_cast<std::size_t>(size));
    for (std::size_t at = bytes.find("\xEF\xBF"); at != std::string_view::npos; at = bytes.find("\xEF\xBF", at + 1)) {
        if (at + 2 < bytes.size() && (bytes[at + 2] == '\xBE' || bytes[at + 2] == '\xBF')) {
            glue::raise(PyExc_ValueError, kInvalidCharacter);
        }
    }
}

// An integer a worksheet cannot hold as a number: one beyond the range of a double.
void check_number(PyObject* number) {
    if (PyLong_AsDouble(number) == -1.0 && PyErr_Occurred()) {
        const nb::python_error cause;
        glue::raise_from(PyExc_ValueError, kNumberOutOfRange, cause);
    }
}

// A value the workbook library can store as a cell: containers become their text.
nb::object cell_value(nb::handle value) {
    PyObject* v = value.ptr();
    if (v == Py_None || PyFloat_CheckExact(v) || PyLong_CheckExact(v) || PyUnicode_CheckExact(v) || PyBool_Check(v)) {
        return nb::borrow(value);
    }
    if (glue::is_list_or_tuple(value) || is_mapping(value)) return text_form(value);
    return nb::borrow(value);
}

// Refuses a cell value that the saved file could not hold unchanged.
void check_cell(nb::handle value) {
    PyObject* v = value.ptr();
    if (PyUnicode_Check(v)) {
        check_text(v);
    } else if (PyLong_Check(v) && !PyBool_Check(v)) {
        check_number(v);
    }
}

// Texts that the workbook library would otherwise store as a formula or an error value.
bool needs_text_type(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    const Py_ssize_t length = PyUnicode_GetLength(value.ptr());
    if (length < 1) return false;
    const Py_UCS4 first = PyUnicode_ReadChar(value.ptr(), 0);
    return first == '#' || (first == '=' && length > 1);
}

}  // namespace

nb::object percent(nb::handle efficiency) {
    if (efficiency.is_none()) return nb::none();
    return nb::float_(glue::host_float(efficiency) * 100.0);
}

nb::object text_form(nb::handle value) {
    try {
        return host_str(value);
    } catch (const nb::python_error& e) {
        // Plain data has one text form that can fail: an integer with more
        // digits than the host converts to text.
        const bool plain = PyLong_Check(value.ptr()) || glue::is_list_or_tuple(value) || is_mapping(value);
        if (!plain || !e.matches(PyExc_ValueError)) throw;
        glue::raise_from(PyExc_ValueError, kNumberOutOfRange, e);
    }
}

void check_sheet_rows(const char* title, Py_ssize_t data_rows) {
    if (data_rows < kMaxSheetRows) return;
    std::string message = "“";
    message += title;
    message += "”页的数据超过工作表能容纳的 1048575 行，请减少数据后再导出。";
    glue::raise(PyExc_ValueError, message);
}

CurveColumns curve_columns(nb::handle curve) {
    CurveColumns columns;
    nb::object empty = nb::list();
    columns.elevation = lookup(curve, "elevation_m", empty);
    columns.area = lookup(curve, "area_km2", empty);
    columns.capacity = lookup(curve, "capacity_wan_m3", empty);
    columns.length = std::min(
        {PyObject_Size(columns.elevation.ptr()), PyObject_Size(columns.area.ptr()), PyObject_Size(columns.capacity.ptr())});
    glue::check_python_error();
    return columns;
}

nb::object new_sheet(nb::handle workbook, const char* title) { return workbook.attr("create_sheet")(nb::str(title)); }

void RowWriter::append(std::initializer_list<nb::handle> values) {
    append(std::span<const nb::handle>(values.begin(), values.size()));
}

void RowWriter::append(std::span<const nb::handle> values) {
    nb::object row = checked(PyList_New(0));
    for (nb::handle value : values) {
        nb::object cell = cell_value(value);
        check_cell(cell);
        if (PyList_Append(row.ptr(), cell.ptr()) != 0) throw nb::python_error();
    }
    try {
        sheet_.attr("append")(row);
    } catch (const nb::python_error& e) {
        // Control characters cannot be stored in a worksheet: say so in the
        // user's words instead of the library's.
        if (!e.matches(imports().illegal_character_error)) throw;
        glue::raise_from(PyExc_ValueError, kControlCharacter, e);
    }
    ++rows_;
    long column = 0;
    for (nb::handle value : values) {
        ++column;
        if (needs_text_type(value)) sheet_.attr("cell")(rows_, column).attr("data_type") = "s";
    }
}

}  // namespace corvane
