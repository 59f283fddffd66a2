#include "sample_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sediment {

double sorted_percentile(std::span<const double> v, double q) {
    const std::size_t n = v.size();
    const double h = static_cast<double>(n - 1) * (q / 100.0);
    const double below = std::floor(h);
    const std::size_t i = static_cast<std::size_t>(below);
    const std::size_t j = std::min(i + 1, n - 1);
    const double g = h - below;
    const double a = v[i];
    const double b = v[j];
    if (a == b) return a;  // also keeps two infinities from giving NaN
    const double diff = b - a;
    return g >= 0.5 ? b - diff * (1.0 - g) : a + diff * g;
}

PercentileValues reported_percentiles(std::span<double> values) {
    PercentileValues out{};
    if (values.empty()) return out;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    for (std::size_t k = 0; k < kReportedPercentiles.size(); ++k) {
        const double h = static_cast<double>(n - 1) * (kReportedPercentiles[k] / 100.0);
        const std::size_t i = static_cast<std::size_t>(std::floor(h));
        const bool exact = h == std::floor(h);
        const double a = values[i];
        const double b = values[std::min(i + 1, n - 1)];
        if (std::isinf(a) || (!exact && std::isinf(b))) continue;
        out[k] = sorted_percentile(values, kReportedPercentiles[k]);
    }
    return out;
}

std::vector<YearBin> year_histogram(std::span<const long long> years, long long width, long long last_year) {
    std::vector<YearBin> bins;
    for (long long from = 1; from <= last_year; from += width) {
        bins.push_back({from, std::min(from + width - 1, last_year), 0});
    }
    for (const long long year : years) {
        if (year >= 1 && year <= last_year) ++bins[static_cast<std::size_t>((year - 1) / width)].count;
    }
    return bins;
}

}  // namespace sediment
