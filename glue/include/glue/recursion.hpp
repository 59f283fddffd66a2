// A recursion guard for C++ code that walks nested host values.
#pragma once

#include <nanobind/nanobind.h>

#include "errors.hpp"

namespace glue {
namespace nb = nanobind;

// Holds one level of the interpreter's recursion guard plus a depth limit of
// our own: a self-referencing or absurdly deep value raises RecursionError
// long before the C stack runs out, also on threads with small stacks.
class RecursionGuard {
public:
    static constexpr int kMaxDepth = 1000;

    RecursionGuard(int depth, const char* where) {
        if (depth > kMaxDepth) raise(PyExc_RecursionError, "maximum nesting depth exceeded");
        if (Py_EnterRecursiveCall(where) != 0) throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace glue
