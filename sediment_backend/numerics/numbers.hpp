// Number text and order as the host language shows them.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace sediment {

// printf-style text of one number (`format` takes exactly one double, e.g.
// "%g" or "%.3f"), with NaN always written as "nan".
inline std::string format_number(const char* format, double value) {
    if (std::isnan(value)) return "nan";
    const int length = std::snprintf(nullptr, 0, format, value);
    if (length < 0) return {};
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, value);
    text.pop_back();
    return text;
}

// Sorted-array order: NaN after every number, so the order is total.
inline bool sorts_before(double a, double b) noexcept { return a < b || (std::isnan(b) && !std::isnan(a)); }

}  // namespace sediment
