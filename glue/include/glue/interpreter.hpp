// Our modules serve the main interpreter only.
//
// nanobind keeps its type objects and our modules keep the objects they import
// at load (load_time.hpp) and the exit gate's handler (exit_gate.hpp) for the
// whole process, in the interpreter that loaded them. A sub-interpreter that
// shares the GIL (Py_NewInterpreter) would get objects of another interpreter,
// and its exit would run the exit gate for the whole process. So the import
// is refused there, before the module sets anything up; isolated
// sub-interpreters refuse it already. The main interpreter is the one that
// lives as long as the process.
#pragma once

#include <Python.h>

#include <string>

namespace glue {

// The sentence an import elsewhere fails with.
inline std::string sub_interpreter_refused(const char* name) {
    return std::string("扩展模块 ") + name + " 只能在主解释器中加载，不支持子解释器。";
}

// Calls the module's own init function in the main interpreter; elsewhere
// sets ImportError and returns null.
inline PyObject* init_in_main_interpreter(const char* name, PyObject* (*init)()) {
    const long long id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    if (id != 0) {
        try {
            PyErr_SetString(PyExc_ImportError, sub_interpreter_refused(name).c_str());
        } catch (...) {
            PyErr_NoMemory();
        }
        return nullptr;
    }
    return init();
}

}  // namespace glue
