// Conversions with the host's semantics and mapping access that never changes
// the mapping it reads.
#pragma once

#include <nanobind/nanobind.h>

#include "errors.hpp"
#include "stack.hpp"

namespace glue {
namespace nb = nanobind;

// Objects the conversions and checks need, looked up once when a module
// loads (never during a call, so no import can release the GIL midway).
struct Globals {
    PyObject* mapping_abc = nullptr;  // collections.abc.Mapping
};

inline Globals& globals() {
    static Globals g;
    return g;
}

// Call from every module's init, before anything else of this header is used.
inline void init_globals() {
    Globals& g = globals();
    if (g.mapping_abc == nullptr) {
        nb::object abc = nb::module_::import_("collections.abc");
        g.mapping_abc = abc.attr("Mapping").inc_ref().ptr();  // kept for the process's lifetime
    }
}

// The value as a C double parameter receives it: float, int, __float__ or
// __index__; a str is a TypeError.
inline double as_c_double(nb::handle value) {
    const double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return result;
}

// The host's float(value): also spells numbers from strings.
inline double host_float(nb::handle value) {
    nb::object as_float = checked(PyNumber_Float(value.ptr()));
    return PyFloat_AsDouble(as_float.ptr());
}

// The host's float(value) as a Python float object.
inline nb::object host_float_object(nb::handle value) { return checked(PyNumber_Float(value.ptr())); }

// The host's int(value): truncates floats toward zero, parses whole-number strings.
inline nb::object host_int(nb::handle value) { return checked(PyNumber_Long(value.ptr())); }

// The host's str(value). A nested value too deep for the thread's stack is a
// RecursionError instead of a crash.
inline nb::object host_str(nb::handle value) {
    require_stack_for_text(value);
    return checked(PyObject_Str(value.ptr()));
}

// Truth value as `if value:` sees it.
inline bool truthy(nb::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// Any object the host counts as a mapping (collections.abc.Mapping).
inline bool is_mapping(nb::handle value) {
    const int result = PyObject_IsInstance(value.ptr(), globals().mapping_abc);
    if (result < 0) throw nb::python_error();
    return result != 0;
}

inline bool is_list_or_tuple(nb::handle value) {
    return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
}

// Whether `value == text` for a str constant (False for anything that is not a str).
inline bool equals_text(nb::handle value, const char* text) {
    if (!PyUnicode_Check(value.ptr())) return false;
    nb::object other = checked(PyUnicode_FromString(text));
    const int result = PyObject_RichCompareBool(value.ptr(), other.ptr(), Py_EQ);
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// `container[key]`: a missing key raises the host's KeyError for it. A dict
// subclass is asked for membership first, so that a __missing__ hook (as in
// defaultdict) cannot add the key to the caller's payload.
inline nb::object get_item(nb::handle container, const char* key) {
    nb::object k = checked(PyUnicode_FromString(key));
    if (PyDict_Check(container.ptr()) && !PyDict_CheckExact(container.ptr())) {
        const int present = PyDict_Contains(container.ptr(), k.ptr());
        if (present < 0) throw nb::python_error();
        if (present == 0) {
            PyErr_SetObject(PyExc_KeyError, k.ptr());
            throw nb::python_error();
        }
    }
    return checked(PyObject_GetItem(container.ptr(), k.ptr()));
}

// `container.get(key, fallback)` without side effects: a dict is read
// directly (no __missing__), another mapping through its own get(), and any
// other object by subscription with a KeyError meaning absent.
inline nb::object get_or(nb::handle container, const char* key, nb::handle fallback) {
    nb::object k = checked(PyUnicode_FromString(key));
    if (PyDict_CheckExact(container.ptr())) {
        PyObject* item = PyDict_GetItemWithError(container.ptr(), k.ptr());  // borrowed
        if (item != nullptr) return nb::borrow(item);
        check_python_error();
        return nb::borrow(fallback);
    }
    if (is_mapping(container)) {
        return nb::borrow(container).attr("get")(k, fallback);
    }
    PyObject* item = PyObject_GetItem(container.ptr(), k.ptr());
    if (item != nullptr) return nb::steal(item);
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return nb::borrow(fallback);
    }
    throw nb::python_error();
}

inline nb::object get_or_none(nb::handle container, const char* key) { return get_or(container, key, Py_None); }

// Whether `key in container` for a mapping.
inline bool has_key(nb::handle container, const char* key) {
    nb::object k = checked(PyUnicode_FromString(key));
    const int result = PySequence_Contains(container.ptr(), k.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

}  // namespace glue
