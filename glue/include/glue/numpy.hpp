// Float64 arrays at the boundary: values converted exactly as
// numpy.asarray(value, dtype=numpy.float64) converts them, read into C++
// doubles, and C++ doubles handed back as numpy float64 arrays.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "errors.hpp"
#include "load_time.hpp"

namespace glue {
namespace nb = nanobind;

struct NumpyGlobals {
    nb::object asarray;          // numpy.asarray
    nb::object float64_c_order;  // {"dtype": numpy.float64, "order": "C"}, never changed
};

inline LoadTime<NumpyGlobals>& numpy_globals() {
    static LoadTime<NumpyGlobals> g;
    return g;
}

// Call from the init of every module that uses this header.
inline void init_numpy() {
    numpy_globals().load([](NumpyGlobals& g) {
        nb::object numpy = nb::module_::import_("numpy");
        nb::dict kwargs;
        kwargs["dtype"] = numpy.attr("float64");
        kwargs["order"] = "C";
        g.float64_c_order = kwargs;
        g.asarray = numpy.attr("asarray");
    });
}

// Doubles with the shape they came in.
struct Float64Values {
    std::vector<double> values;
    std::vector<std::size_t> shape;  // empty for a 0-d input
};

// Converts like numpy.asarray(value, dtype=numpy.float64) (numeric strings
// pass, None becomes NaN, a word raises numpy's own ValueError) and copies
// the elements out in C order.
inline Float64Values float64_values(nb::handle value) {
    const NumpyGlobals& g = *numpy_globals();
    nb::object args = checked(PyTuple_Pack(1, value.ptr()));
    nb::object array = checked(PyObject_Call(g.asarray.ptr(), args.ptr(), g.float64_c_order.ptr()));
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) throw nb::python_error();
    std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release(&view, PyBuffer_Release);
    if (view.itemsize != static_cast<Py_ssize_t>(sizeof(double)) || view.format == nullptr ||
        std::strcmp(view.format, "d") != 0 || view.len < 0 || (view.ndim > 0 && view.shape == nullptr)) {
        raise(PyExc_TypeError, "expected a float64 array");
    }
    Float64Values out;
    for (int i = 0; i < view.ndim; ++i) out.shape.push_back(static_cast<std::size_t>(view.shape[i]));
    const std::size_t count = static_cast<std::size_t>(view.len) / sizeof(double);
    out.values.resize(count);
    if (count > 0) std::memcpy(out.values.data(), view.buf, count * sizeof(double));
    return out;
}

// A new C-order float64 numpy array of the given shape that owns `values`
// (shape's product must be values.size()). Read-only arrays refuse writes.
inline nb::object numpy_array(std::vector<double>&& values, const std::vector<std::size_t>& shape,
                              bool read_only = false) {
    auto* owned = new std::vector<double>(std::move(values));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
    // A zero-length vector may have no storage; give numpy a valid address anyway.
    static double empty_storage = 0.0;
    double* data = owned->empty() ? &empty_storage : owned->data();
    if (read_only) {
        return nb::cast(nb::ndarray<nb::numpy, const double>(data, shape.size(), shape.data(), owner));
    }
    return nb::cast(nb::ndarray<nb::numpy, double>(data, shape.size(), shape.data(), owner));
}

// A new one-dimensional float64 numpy array that owns `values`.
inline nb::object numpy_array(std::vector<double>&& values, bool read_only = false) {
    const std::vector<std::size_t> shape{values.size()};
    return numpy_array(std::move(values), shape, read_only);
}

}  // namespace glue
