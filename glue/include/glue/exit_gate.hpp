// Keeping the host's exit away from threads that are inside our modules.
//
// When the interpreter finalizes, CPython 3.12 ends every other thread that
// tries to take the GIL with pthread_exit. Inside our C++ frames that forced
// unwind would run destructors of Python references without the GIL, or meet
// a frame that cannot unwind. So no thread may take the GIL inside our frames
// once finalization has begun:
//
// - at load, an atexit handler is registered; it runs before finalization
//   begins, marks the process as exiting and waits (GIL released) until
//   every thread that is inside one of our modules and able to use the
//   interpreter has left, or parked. After kExitWait it asks those still
//   inside to leave (SystemExit raised in each, as Python raises exceptions
//   in other threads) and waits on until they have: a thread that runs
//   Python code inside our frames (a payload's __float__, openpyxl writing a
//   workbook) would otherwise be ended inside them once finalization began,
//   and their destructors would release Python objects without the GIL;
// - every entry point holds an `Entry` for its whole call; an entry once the
//   process is exiting releases the GIL and parks the thread;
// - every section that runs without the GIL goes through `without_gil`,
//   which on the way back parks the thread instead of taking the GIL when the
//   process is exiting.
//
// A parked thread blocks until the process ends, as newer CPython versions
// do with such threads; it never touches Python again. The thread that runs
// the exit handler (the one that finalizes) is never parked, so atexit
// handlers and finalizers that call us still work.
//
// The state is one per process, shared by all our extension modules through
// the main interpreter's dict (the only one they load in: interpreter.hpp),
// and never freed (parked threads may still use it). A child made by fork()
// keeps only the thread that forked, so the count of threads inside is reset
// there to that thread alone.
#pragma once

#include <nanobind/nanobind.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "errors.hpp"

namespace glue {
namespace nb = nanobind;

// The exception of a thread being ended by pthread_exit (glibc): a handler
// that catches everything must let it pass, or the process aborts.
#if defined(__GLIBCXX__)
using ForcedUnwind = abi::__forced_unwind;
#else
struct ForcedUnwind {};  // never thrown on other platforms
#endif

namespace exit_detail {

// How long the exit handler waits for threads still inside our modules
// before it asks them to leave: long enough for any operation's Python part
// (a large workbook) to finish. The environment variable names another
// number of seconds (the tests use a short one).
inline constexpr std::chrono::seconds kExitWait{60};
inline constexpr const char* kExitWaitVariable = "CORVANE_EXIT_WAIT_SECONDS";

inline std::chrono::duration<double> exit_wait_from_environment() {
    const char* text = std::getenv(kExitWaitVariable);
    if (text == nullptr) return kExitWait;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(seconds >= 0.0 && seconds <= 86400.0)) return kExitWait;
    return std::chrono::duration<double>(seconds);
}

inline constexpr const char* kStateKey = "corvane.glue.exit_gate.v1";

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool exiting = false;
    std::thread::id finalizing;  // the thread that ran the exit handler
    long active = 0;             // threads inside our modules that may use the interpreter
    std::vector<unsigned long> inside;  // Python thread ids of the threads inside our modules
    Py_tss_t* depth = nullptr;   // per thread: how many entries it is inside
    PyObject* handler = nullptr; // the atexit handler
    std::chrono::duration<double> wait{kExitWait};
};

// This module's pointer to the shared state (null until init_exit_gate).
inline State*& state() {
    static State* s = nullptr;
    return s;
}

inline std::intptr_t depth_of(const State& s) {
    return reinterpret_cast<std::intptr_t>(PyThread_tss_get(s.depth));
}

inline void set_depth(const State& s, std::intptr_t depth) {
    PyThread_tss_set(s.depth, reinterpret_cast<void*>(depth));
}

// Entry bookkeeping of the outermost entry of a thread. Call with s.mutex held.
inline void enter(State& s) {
    s.inside.push_back(PyThread_get_thread_ident());
    ++s.active;
}

inline void leave(State& s) {
    --s.active;
    const auto found = std::find(s.inside.begin(), s.inside.end(), PyThread_get_thread_ident());
    if (found != s.inside.end()) {
        *found = s.inside.back();
        s.inside.pop_back();
    }
}

// Whether the calling thread must park now. Call with s.mutex held.
inline bool must_park(const State& s) { return s.exiting && std::this_thread::get_id() != s.finalizing; }

// Blocks the calling thread until the process ends. The GIL is not held.
[[noreturn]] inline void park_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Releases the GIL and parks; `counted` says whether the thread counts as active.
[[noreturn]] inline void release_and_park(State& s, bool counted) {
    PyEval_SaveThread();
    if (counted) {
        std::lock_guard<std::mutex> lock(s.mutex);
        leave(s);
    }
    s.changed.notify_all();
    park_forever();
}

// The atexit handler: runs with the GIL, before finalization begins.
inline PyObject* on_exit(PyObject* /*self*/, PyObject* /*unused*/) {
    State* s = state();
    if (s == nullptr) Py_RETURN_NONE;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->exiting = true;
        s->finalizing = std::this_thread::get_id();
    }
    auto all_left = [s] { return s->active <= 0; };
    PyThreadState* saved = PyEval_SaveThread();
    std::vector<unsigned long> staying;
    {
        std::unique_lock<std::mutex> lock(s->mutex);
        if (!s->changed.wait_for(lock, s->wait, all_left)) staying = s->inside;
    }
    PyEval_RestoreThread(saved);
    if (staying.empty()) Py_RETURN_NONE;
    // Raised when the thread next runs Python code; a thread blocked in a
    // call (a sleep, a read) meets it when the call returns.
    for (unsigned long id : staying) PyThreadState_SetAsyncExc(id, PyExc_SystemExit);
    saved = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> lock(s->mutex);
        s->changed.wait(lock, all_left);
    }
    PyEval_RestoreThread(saved);
    Py_RETURN_NONE;
}

// fork() copies the count of threads inside our modules into the child, where
// only the forking thread exists. The mutex is held across fork() so that the
// child never inherits it locked by a thread it does not have.
inline State*& forking_state() {
    static State* s = nullptr;
    return s;
}

inline void before_fork() { forking_state()->mutex.lock(); }

inline void after_fork_in_parent() { forking_state()->mutex.unlock(); }

inline void after_fork_in_child() {
    State* s = forking_state();
    new (&s->changed) std::condition_variable();  // nothing waits on it in the child
    const bool forker_inside = depth_of(*s) > 0;
    const unsigned long forker = PyThread_get_thread_ident();
    const bool listed = std::find(s->inside.begin(), s->inside.end(), forker) != s->inside.end();
    s->inside.clear();
    if (forker_inside && listed) s->inside.push_back(forker);
    s->active = forker_inside && listed ? 1 : 0;
    s->mutex.unlock();
}

inline PyMethodDef on_exit_def = {"_leave_before_exit", on_exit, METH_NOARGS,
                                  "Let threads inside the extension modules leave or park before the "
                                  "interpreter finalizes."};

inline State* find_or_create_state() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (dict == nullptr) raise(PyExc_RuntimeError, "no interpreter state dictionary");
    PyObject* found = PyDict_GetItemString(dict, kStateKey);  // borrowed
    if (found != nullptr) {
        auto* shared = static_cast<State*>(PyCapsule_GetPointer(found, kStateKey));
        if (shared == nullptr) throw nb::python_error();
        return shared;
    }
    auto* created = new State();  // lives for the process's lifetime, as does its handler
    created->depth = PyThread_tss_alloc();
    if (created->depth == nullptr || PyThread_tss_create(created->depth) != 0) {
        raise(PyExc_MemoryError, "cannot allocate thread-specific storage");
    }
    created->handler = checked(PyCFunction_New(&on_exit_def, nullptr)).release().ptr();
    created->wait = exit_wait_from_environment();
    forking_state() = created;
    if (pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0) {
        raise(PyExc_MemoryError, "cannot register the fork handlers");
    }
    nb::object capsule = checked(PyCapsule_New(created, kStateKey, nullptr));
    if (PyDict_SetItemString(dict, kStateKey, capsule.ptr()) != 0) throw nb::python_error();
    return created;
}

}  // namespace exit_detail

// Call from every module's init (glue::init_module does), and again at the
// end of an init that imports libraries with exit handlers of their own:
// finds or creates the process's state and moves the exit handler to the end
// of the atexit list, so that it runs before the handlers of everything
// imported so far (openpyxl deletes its temporary files at exit, under the
// feet of a thread still writing a workbook).
inline void init_exit_gate() {
    using namespace exit_detail;
    if (state() == nullptr) state() = find_or_create_state();
    nb::module_ atexit = nb::module_::import_("atexit");
    atexit.attr("unregister")(nb::handle(state()->handler));
    atexit.attr("register")(nb::handle(state()->handler));
}

// Held by every entry point for its whole call, with the GIL. The outermost
// entry of a thread counts the thread as active; an entry once the process
// is exiting parks the thread instead.
class Entry {
public:
    Entry() {
        using namespace exit_detail;
        State* s = state();
        if (s == nullptr) return;
        const std::intptr_t depth = depth_of(*s);
        {
            std::unique_lock<std::mutex> lock(s->mutex);
            if (must_park(*s)) {
                lock.unlock();
                release_and_park(*s, depth > 0);
            }
            if (depth == 0) enter(*s);
        }
        set_depth(*s, depth + 1);
        state_ = s;
    }
    ~Entry() {
        using namespace exit_detail;
        if (state_ == nullptr) return;
        const std::intptr_t depth = depth_of(*state_) - 1;
        set_depth(*state_, depth);
        if (depth == 0) {
            {
                std::lock_guard<std::mutex> lock(state_->mutex);
                leave(*state_);
            }
            state_->changed.notify_all();
        }
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

private:
    exit_detail::State* state_ = nullptr;
};

// Runs body (which must not touch Python) with the GIL released and returns
// its result. Taking the GIL back once the process is exiting would end the
// thread inside our frames, so the thread parks there instead.
template <typename Body>
auto without_gil(Body&& body) -> decltype(body()) {
    using namespace exit_detail;
    State* s = state();
    const bool counted = s != nullptr && depth_of(*s) > 0;
    if (counted) {
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            --s->active;
        }
        s->changed.notify_all();
    }
    PyThreadState* saved = PyEval_SaveThread();
    auto reacquire = [&] {
        if (s != nullptr) {
            std::unique_lock<std::mutex> lock(s->mutex);
            if (must_park(*s)) {
                lock.unlock();
                park_forever();
            }
            if (counted) ++s->active;
        }
        PyEval_RestoreThread(saved);
    };
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            reacquire();
        } else {
            auto result = body();
            reacquire();
            return result;
        }
    } catch (const ForcedUnwind&) {
        throw;
    } catch (...) {
        reacquire();
        throw;
    }
}

}  // namespace glue
