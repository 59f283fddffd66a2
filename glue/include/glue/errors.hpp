// Raising Python exceptions from C++ and translating the numeric core's errors.
#pragma once

#include <nanobind/nanobind.h>

#include <new>
#include <string_view>

#include <numerics/errors.hpp>  // sediment::NumericError (numeric core)

namespace glue {
namespace nb = nanobind;

// Throws `type` with a UTF-8 message as a pending Python error.
[[noreturn]] inline void raise(PyObject* type, std::string_view message) {
    nb::object text = nb::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!text.is_valid()) throw nb::python_error();
    PyErr_SetObject(type, text.ptr());
    throw nb::python_error();
}

// Throws `type` with a message that is already a Python object (any str).
[[noreturn]] inline void raise(PyObject* type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw nb::python_error();
}

// Throws `type(message)` with `cause` as its __cause__ (as `raise ... from cause`).
[[noreturn]] inline void raise_from(PyObject* type, nb::handle message, const nb::python_error& cause) {
    nb::object exc = nb::steal(PyObject_CallFunctionObjArgs(type, message.ptr(), nullptr));
    if (!exc.is_valid()) throw nb::python_error();
    nb::handle value = cause.value();
    PyException_SetCause(exc.ptr(), value.inc_ref().ptr());
    PyException_SetContext(exc.ptr(), value.inc_ref().ptr());
    PyErr_SetObject(type, exc.ptr());
    throw nb::python_error();
}

[[noreturn]] inline void raise_from(PyObject* type, std::string_view message, const nb::python_error& cause) {
    nb::object text = nb::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!text.is_valid()) throw nb::python_error();
    raise_from(type, text, cause);
}

// Throws the pending Python error if there is one.
inline void check_python_error() {
    if (PyErr_Occurred()) throw nb::python_error();
}

// Steals a new reference returned by the C API, throwing its error when null.
inline nb::object checked(PyObject* result) {
    if (result == nullptr) throw nb::python_error();
    return nb::steal(result);
}

// Throws `type(message)` whose cause is a fresh `cause_type(cause_message)`,
// as `raise type(message) from cause_type(cause_message)` does.
[[noreturn]] inline void raise_from_new(PyObject* type, nb::handle message, PyObject* cause_type,
                                        std::string_view cause_message) {
    try {
        raise(cause_type, cause_message);
    } catch (const nb::python_error& cause) {
        raise_from(type, message, cause);
    }
}

[[noreturn]] inline void raise_from_new(PyObject* type, std::string_view message, PyObject* cause_type,
                                        std::string_view cause_message) {
    nb::object text = nb::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!text.is_valid()) throw nb::python_error();
    raise_from_new(type, text, cause_type, cause_message);
}

// The name of the value's type, as CPython's own argument errors give it.
inline nb::object type_name_of(nb::handle value) { return checked(PyType_GetName(Py_TYPE(value.ptr()))); }

// "function() argument 'name' must be expected, not T", the wording of
// CPython's own argument checks.
inline nb::object wrong_type_message(const char* function, const char* argument, const char* expected,
                                     nb::handle value) {
    nb::object type = type_name_of(value);
    return checked(
        PyUnicode_FromFormat("%s() argument '%s' must be %s, not %U", function, argument, expected, type.ptr()));
}

// Throws the TypeError of wrong_type_message.
[[noreturn]] inline void raise_wrong_type(const char* function, const char* argument, const char* expected,
                                          nb::handle value) {
    raise(PyExc_TypeError, wrong_type_message(function, argument, expected, value));
}

inline PyObject* exception_type_for(sediment::ErrorKind kind) noexcept {
    switch (kind) {
        case sediment::ErrorKind::Value: return PyExc_ValueError;
        case sediment::ErrorKind::Runtime: return PyExc_RuntimeError;
        case sediment::ErrorKind::ZeroDivision: return PyExc_ZeroDivisionError;
    }
    return PyExc_RuntimeError;
}

inline PyObject* exception_type_for(nb::exception_type type) noexcept {
    switch (type) {
        case nb::exception_type::stop_iteration: return PyExc_StopIteration;
        case nb::exception_type::index_error: return PyExc_IndexError;
        case nb::exception_type::key_error: return PyExc_KeyError;
        case nb::exception_type::value_error: return PyExc_ValueError;
        case nb::exception_type::type_error: return PyExc_TypeError;
        case nb::exception_type::buffer_error: return PyExc_BufferError;
        case nb::exception_type::import_error: return PyExc_ImportError;
        case nb::exception_type::attribute_error: return PyExc_AttributeError;
        default: return PyExc_RuntimeError;
    }
}

// Sets the Python error for the C++ exception being handled. Call only from
// inside a catch block.
inline void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const sediment::NumericError& e) {
        PyErr_SetString(exception_type_for(e.kind()), e.what());
    } catch (const nb::builtin_exception& e) {
        PyErr_SetString(exception_type_for(e.type()), e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// Lets nanobind-bound functions raise the numeric core's errors with their kind.
inline void register_numeric_error_translator() {
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const sediment::NumericError& e) {
            PyErr_SetString(exception_type_for(e.kind()), e.what());
        }
    });
}

}  // namespace glue
