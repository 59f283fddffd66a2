// Reading a curve-like object (anything with the attributes elevation_m,
// area_km2 and capacity_wan_m3) into a validated sediment::Curve.
#pragma once

#include <glue/glue.hpp>
#include <glue/numpy.hpp>

#include <numerics/curve.hpp>

namespace curve_input {
namespace nb = nanobind;

inline Py_ssize_t length_of(nb::handle column) {
    const Py_ssize_t n = PyObject_Length(column.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// One column as doubles; a column that numpy does not read as one flat row
// of `length` numbers is not a data column.
inline std::vector<double> column_values(nb::handle column, Py_ssize_t length) {
    // A list or tuple of floats (how payloads and curve records carry a
    // column) is read as it is: the same doubles numpy would give, without
    // numpy's discovery of the items' types.
    const bool list = PyList_CheckExact(column.ptr());
    if (list || PyTuple_CheckExact(column.ptr())) {
        std::vector<double> out(static_cast<std::size_t>(length));
        Py_ssize_t i = 0;
        for (; i < length; ++i) {
            PyObject* item = list ? PyList_GetItem(column.ptr(), i) : PyTuple_GetItem(column.ptr(), i);
            if (item == nullptr) throw nb::python_error();
            if (!PyFloat_CheckExact(item)) break;
            out[static_cast<std::size_t>(i)] = PyFloat_AsDouble(item);
        }
        if (i == length) return out;
    }
    glue::Float64Values converted = glue::float64_values(column);
    if (converted.shape.size() != 1 || converted.shape[0] != static_cast<std::size_t>(length)) {
        sediment::fail_value("高程、面积和库容必须为长度相同且不少于3点的数据列。");
    }
    return std::move(converted.values);
}

// Validates the curve on the way in: column lengths, then conversion of the
// three columns in order, then the value checks.
inline sediment::Curve read_curve(nb::handle curve) {
    nb::object elevation = curve.attr("elevation_m");
    nb::object area = curve.attr("area_km2");
    nb::object capacity = curve.attr("capacity_wan_m3");
    const Py_ssize_t ne = length_of(elevation);
    const Py_ssize_t na = length_of(area);
    const Py_ssize_t nc = length_of(capacity);
    sediment::check_curve_lengths(static_cast<std::size_t>(ne), static_cast<std::size_t>(na),
                                  static_cast<std::size_t>(nc));
    sediment::Curve out;
    out.elevation_m = column_values(elevation, ne);
    out.area_km2 = column_values(area, na);
    out.capacity_wan_m3 = column_values(capacity, nc);
    sediment::validate_curve(out);
    return out;
}

}  // namespace curve_input
