// Errors raised by the numeric core. The core knows nothing about Python: it
// reports a failure as one of these, and the binding layer turns it into the
// matching Python exception with the same message.
#pragma once

#include <stdexcept>
#include <string>

namespace sediment {

enum class ErrorKind { Value, Runtime, ZeroDivision };

class NumericError : public std::runtime_error {
public:
    NumericError(ErrorKind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    [[nodiscard]] ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

[[noreturn]] inline void fail_value(const std::string& message) {
    throw NumericError(ErrorKind::Value, message);
}
[[noreturn]] inline void fail_runtime(const std::string& message) {
    throw NumericError(ErrorKind::Runtime, message);
}
[[noreturn]] inline void fail_zero_division() {
    throw NumericError(ErrorKind::ZeroDivision, "float division");
}

}  // namespace sediment
