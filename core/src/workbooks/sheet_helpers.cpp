// What the workbook builders share on the Python side: payload values as
// cells, tolerant lookups and the curve columns.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "workbooks.hpp"
#include "../operations/operations.hpp"

namespace corvane {
namespace {

using glue::checked;
using glue::host_str;

constexpr const char* kNumberOutOfRange = "导出内容含有超出工作表数值范围的数字，请修改后再导出。";

// The text as UTF-8, a lone surrogate kept in its three-byte form so that the
// workbook's check refuses it by name.
std::string utf8_kept(PyObject* text) {
    nb::object bytes = checked(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw nb::python_error();
    return {data, static_cast<std::size_t>(size)};
}

Cell text_cell(PyObject* text) { return Cell::of(utf8_kept(text)); }

// An integer keeps its exact digits; one beyond a double's range keeps only
// that it is, which the workbook's check refuses.
Cell integer_cell(PyObject* number) {
    const double value = PyLong_AsDouble(number);
    if (value == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
        return Cell::integer({}, std::numeric_limits<double>::infinity());
    }
    nb::object digits = checked(PyNumber_ToBase(number, 10));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(digits.ptr(), &size);
    if (utf8 == nullptr) throw nb::python_error();
    return Cell::integer(std::string(utf8, static_cast<std::size_t>(size)), value);
}

// Clears the pending TypeError or ValueError of a failed conversion; any other error stays.
void clear_conversion_error() {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
        throw nb::python_error();
    }
    PyErr_Clear();
}

}  // namespace

Cell cell_of(nb::handle value) {
    PyObject* v = value.ptr();
    if (v == Py_None) return Cell::none();
    if (PyBool_Check(v)) return Cell::boolean(v == Py_True);
    if (PyFloat_Check(v)) return Cell::of(PyFloat_AsDouble(v));
    if (PyLong_Check(v)) return integer_cell(v);
    if (PyUnicode_Check(v)) return text_cell(v);
    if (glue::is_list_or_tuple(value) || is_mapping(value)) return text_cell(text_form(value).ptr());
    // Numbers of other types by their value, anything else (and a number
    // type that has no value as an integer or a float) by its text.
    if (PyIndex_Check(v)) {
        if (PyObject* index = PyNumber_Index(v)) return integer_cell(nb::steal(index).ptr());
        clear_conversion_error();
    }
    if (PyType_GetSlot(Py_TYPE(v), Py_nb_float) != nullptr) {
        const double number = PyFloat_AsDouble(v);
        if (number != -1.0 || !PyErr_Occurred()) return Cell::of(number);
        clear_conversion_error();
    }
    return text_cell(text_form(value).ptr());
}

workbook::Row row_of(std::initializer_list<nb::handle> values) {
    workbook::Row row;
    row.reserve(values.size());
    for (nb::handle value : values) row.push_back(cell_of(value));
    return row;
}

void add_pairs(workbook::Sheet& sheet, nb::handle pairs) {
    const Py_ssize_t count = PyList_Size(pairs.ptr());
    if (count < 0) throw nb::python_error();
    if (count > kParameterPairs) glue::raise(PyExc_ValueError, workbook::too_many_rows(sheet.title).message);
    for (nb::handle pair : pairs) sheet.add(row_of({PyTuple_GetItem(pair.ptr(), 0), PyTuple_GetItem(pair.ptr(), 1)}));
}

workbook::Cell percent(nb::handle efficiency) {
    if (efficiency.is_none()) return Cell::none();
    return Cell::of(glue::host_float(efficiency) * 100.0);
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

std::optional<double> plain_number(nb::handle value) {
    if (value.is_none() || PyBool_Check(value.ptr())) return std::nullopt;
    if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr())) return std::nullopt;
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return number;
}

std::string utf8_of(nb::handle text) { return utf8_kept(text.ptr()); }

nb::object list_of(nb::handle container, const char* key) {
    nb::object items = lookup(container, key, nb::list());
    return glue::is_list_or_tuple(items) ? items : nb::list();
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

nb::object CurveColumns::item(const nb::object& column, Py_ssize_t i) const {
    return checked(PySequence_GetItem(column.ptr(), i));
}

nb::object revised_capacities(nb::handle rows) {
    nb::object table = checked(PyDict_New());
    for (nb::handle row : rows) {
        if (!is_mapping(row)) continue;
        nb::object elevation = glue::get_or_none(row, "elevation_m");
        if (elevation.is_none()) continue;
        nb::object key = glue::host_float_object(elevation);
        if (std::isnan(PyFloat_AsDouble(key.ptr()))) continue;
        nb::object revised = glue::get_or_none(row, "revised_capacity_wan_m3");
        if (PyDict_SetItem(table.ptr(), key.ptr(), revised.ptr()) != 0) throw nb::python_error();
    }
    return table;
}

nb::handle revised_at(nb::handle table, nb::handle elevation) {
    nb::object key = glue::host_float_object(elevation);
    PyObject* found = PyDict_GetItemWithError(table.ptr(), key.ptr());  // borrowed; `table` keeps it
    glue::check_python_error();
    return found != nullptr ? nb::handle(found) : nb::handle(Py_None);
}

}  // namespace corvane
