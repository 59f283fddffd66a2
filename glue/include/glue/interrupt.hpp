// Long computations that the host's Ctrl-C stops: the work runs without the
// GIL on a thread of its own while the calling thread waits and looks for
// the host's pending signals, as Python's own blocking calls do.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "exit_gate.hpp"

namespace glue {

// How often a waiting call looks for pending signals.
inline constexpr std::chrono::milliseconds kSignalPoll{50};

// Runs body(stop), which must not touch Python, without the GIL on a thread
// of its own, and returns its result (or rethrows what it threw). Meanwhile
// the calling thread runs the host's pending signal handlers every
// kSignalPoll (PyErr_CheckSignals: on the main thread only; elsewhere the
// call just waits). When a handler raises (Ctrl-C's KeyboardInterrupt),
// `stop` is set, the body is waited for (it must return or throw soon after,
// between two pieces of its work) and the handler's exception is raised;
// what the body gave is dropped. When no thread can be started, body runs
// on the calling thread as without_gil runs it, and cannot be stopped.
template <typename Body>
auto interruptible(Body&& body) -> decltype(body(std::declval<const std::atomic<bool>&>())) {
    using Result = decltype(body(std::declval<const std::atomic<bool>&>()));
    static_assert(!std::is_void_v<Result>, "the body returns its result");
    std::atomic<bool> stop{false};
    struct Outcome {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        std::optional<Result> result;
        std::exception_ptr error;
    } outcome;
    std::thread worker;
    try {
        worker = std::thread([&] {
            try {
                outcome.result.emplace(body(std::as_const(stop)));
            } catch (...) {
                outcome.error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(outcome.mutex);
                outcome.done = true;
            }
            outcome.finished.notify_all();
        });
    } catch (const std::system_error&) {
        return without_gil([&] { return body(std::as_const(stop)); });
    }
    // The worker reads this frame: it is joined on every way out.
    struct Joined {
        std::thread& thread;
        std::atomic<bool>& stop;
        ~Joined() {
            if (!thread.joinable()) return;
            stop.store(true);
            thread.join();
        }
    } joined{worker, stop};
    auto wait_a_while = [&] {
        return without_gil([&] {
            std::unique_lock<std::mutex> lock(outcome.mutex);
            return outcome.finished.wait_for(lock, kSignalPoll, [&] { return outcome.done; });
        });
    };
    while (!wait_a_while()) {
        if (PyErr_CheckSignals() != 0) {
            nb::python_error raised;  // the handler's exception, taken before the GIL is let go
            stop.store(true);
            without_gil([&] { worker.join(); });
            throw raised;
        }
    }
    without_gil([&] { worker.join(); });
    if (outcome.error) std::rethrow_exception(outcome.error);
    return std::move(*outcome.result);
}

}  // namespace glue
