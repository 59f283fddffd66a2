// The C stack left to the calling thread, and a guard for handing nested
// values to CPython's str(): the text of a list, tuple or dict recurses on the
// C stack once per level, and CPython's own limit (1,500 levels) assumes a
// stack of megabytes. A host thread may have 64 KiB.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#if defined(__linux__) && defined(__GLIBC__)
#include <pthread.h>
#endif

#include "errors.hpp"

namespace glue {
namespace nb = nanobind;

inline constexpr const char* kTooDeep = "maximum nesting depth exceeded";

namespace stack_detail {

// C stack that str() of a list, tuple or dict uses per level of nesting (about
// 160 to 250 bytes measured on CPython 3.12), with room to spare.
inline constexpr std::size_t kBytesPerLevel = 512;
// Kept free below the deepest level for the leaves' own str() and the calls around it.
inline constexpr std::size_t kReserve = 16 * 1024;

// The lowest usable address of the calling thread's stack; 0 when unknown.
inline std::uintptr_t find_stack_low() {
#if defined(__linux__) && defined(__GLIBC__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* address = nullptr;
    std::size_t size = 0;
    const int result = pthread_attr_getstack(&attr, &address, &size);
    pthread_attr_destroy(&attr);
    return result == 0 ? reinterpret_cast<std::uintptr_t>(address) : 0;
#else
    return 0;
#endif
}

inline std::uintptr_t stack_low() {
    thread_local const std::uintptr_t low = find_stack_low();
    return low;
}

inline bool is_nesting(PyObject* value) { return PyList_Check(value) || PyTuple_Check(value) || PyDict_Check(value); }

}  // namespace stack_detail

// Bytes of C stack between the caller's frame and the thread's limit; the
// largest size_t when the platform does not say.
inline std::size_t stack_left() {
    const std::uintptr_t low = stack_detail::stack_low();
    if (low == 0) return std::numeric_limits<std::size_t>::max();
#if defined(__GNUC__) || defined(__clang__)
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#else
    volatile char marker = 0;
    const auto here = reinterpret_cast<std::uintptr_t>(&marker);
#endif
    return here > low ? static_cast<std::size_t>(here - low) : 0;
}

// Raises RecursionError when str() of value would nest deeper than the stack
// left can hold. Walks lists, tuples and dicts (keys and values) with a stack
// of its own and runs no Python code; a container already open on the path
// is not entered again, as str() writes it as "[...]".
inline void require_stack_for_text(nb::handle value) {
    using namespace stack_detail;
    if (!is_nesting(value.ptr())) return;
    const std::size_t left = stack_left();
    if (left == std::numeric_limits<std::size_t>::max()) return;
    const std::size_t levels = left > kReserve ? (left - kReserve) / kBytesPerLevel : 0;
    if (levels == 0) raise(PyExc_RecursionError, kTooDeep);

    struct Open {
        PyObject* container;  // borrowed: nothing runs that could release it
        Py_ssize_t next;      // list or tuple index, or dict position
        PyObject* value;      // a dict's value, due after its key
    };
    std::vector<Open> path{{value.ptr(), 0, nullptr}};
    std::unordered_set<PyObject*> on_path{value.ptr()};
    // The next child of `open` (a dict gives each key, then its value); null when done.
    auto next_child = [](Open& open) -> PyObject* {
        PyObject* c = open.container;
        if (PyDict_Check(c)) {
            if (open.value != nullptr) return std::exchange(open.value, nullptr);
            PyObject* key = nullptr;
            return PyDict_Next(c, &open.next, &key, &open.value) ? key : nullptr;
        }
        if (PyList_Check(c)) return open.next < PyList_Size(c) ? PyList_GetItem(c, open.next++) : nullptr;
        return open.next < PyTuple_Size(c) ? PyTuple_GetItem(c, open.next++) : nullptr;
    };
    while (!path.empty()) {
        PyObject* child = next_child(path.back());
        if (child == nullptr) {
            on_path.erase(path.back().container);
            path.pop_back();
            continue;
        }
        if (!is_nesting(child) || on_path.count(child) != 0) continue;
        if (path.size() >= levels) raise(PyExc_RecursionError, kTooDeep);
        path.push_back({child, 0, nullptr});
        on_path.insert(child);
    }
}

}  // namespace glue
