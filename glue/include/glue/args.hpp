// Module-level functions with CPython's own argument parsing.
//
// Public functions are registered as plain CPython functions (METH_VARARGS |
// METH_KEYWORDS) parsed by PyArg_ParseTupleAndKeywords, so that their
// TypeError wording for wrong arity, unknown or duplicate keywords, and their
// __doc__, are exactly what the host's own C functions give.
#pragma once

#include <nanobind/nanobind.h>

#include "errors.hpp"
#include "exit_gate.hpp"

namespace glue {
namespace nb = nanobind;

// A function body: receives the positional tuple and the keyword dict (may be
// null) and returns a new object, or throws.
using RawFunction = nb::object (*)(PyObject* args, PyObject* kwargs);

// Not noexcept: a thread ended by the interpreter must be able to unwind.
template <RawFunction Fn>
PyObject* trampoline(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
    Entry entry;
    try {
        return Fn(args, kwargs).release().ptr();
    } catch (const ForcedUnwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// The method-table entry for a function body. `doc` may be null.
template <RawFunction Fn>
constexpr PyMethodDef function_def(const char* name, const char* doc = nullptr) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline<Fn>)),
                       METH_VARARGS | METH_KEYWORDS, doc};
}

// Adds the functions of a static, null-terminated method table to a module.
inline void add_functions(nb::module_& module, PyMethodDef* table) {
    if (PyModule_AddFunctions(module.ptr(), table) != 0) throw nb::python_error();
}

// Parses with CPython's own parser, e.g. parse(args, kwargs, "dd|dd:brune_detanor", kwlist, &a, &b, &c, &d).
template <typename... Out>
void parse(PyObject* args, PyObject* kwargs, const char* format, const char* const* kwlist, Out*... out) {
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), out...)) {
        throw nb::python_error();
    }
}

}  // namespace glue
