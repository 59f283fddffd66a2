#include "sample_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sediment {
namespace {

// Where the q-th percentile of n values lies: h = (n − 1)·q/100 between the
// i-th and the next order statistic, g = h − i.
struct Position {
    std::size_t i;
    std::size_t j;  // min(i + 1, n − 1)
    double g;
};

Position position(std::size_t n, double q) {
    const double h = static_cast<double>(n - 1) * (q / 100.0);
    const double below = std::floor(h);
    const std::size_t i = static_cast<std::size_t>(below);
    return {i, std::min(i + 1, n - 1), h - below};
}

double interpolated(double a, double b, double g) {
    if (a == b) return a;  // also keeps two infinities from giving NaN
    const double diff = b - a;
    return g >= 0.5 ? b - diff * (1.0 - g) : a + diff * g;
}

// The reported percentiles of n values whose k-th smallest is at(k): the
// one rule for sorted, selected and counted values.
template <typename OrderStatistic>
PercentileValues percentiles_of(std::size_t n, const OrderStatistic& at) {
    PercentileValues out{};
    if (n == 0) return out;
    for (std::size_t k = 0; k < kReportedPercentiles.size(); ++k) {
        const Position p = position(n, kReportedPercentiles[k]);
        const double a = at(p.i);
        const double b = at(p.j);
        if (std::isinf(a) || (p.g != 0.0 && std::isinf(b))) continue;
        out[k] = interpolated(a, b, p.g);
    }
    return out;
}

// Puts the order statistics at the ascending positions `wanted` in place
// within [first, last) of `values`: the median wanted one first, then each
// side's in the part of the values on that side.
void select(std::span<double> values, std::size_t first, std::size_t last, std::span<const std::size_t> wanted) {
    while (!wanted.empty()) {
        const std::size_t middle = wanted.size() / 2;
        const std::size_t k = wanted[middle];
        std::nth_element(values.begin() + static_cast<std::ptrdiff_t>(first),
                         values.begin() + static_cast<std::ptrdiff_t>(k),
                         values.begin() + static_cast<std::ptrdiff_t>(last));
        select(values, first, k, wanted.first(middle));
        first = k + 1;
        wanted = wanted.subspan(middle + 1);
    }
}

}  // namespace

double sorted_percentile(std::span<const double> v, double q) {
    const Position p = position(v.size(), q);
    return interpolated(v[p.i], v[p.j], p.g);
}

PercentileValues reported_percentiles(std::span<double> values) {
    const std::size_t n = values.size();
    if (n == 0) return {};
    std::array<std::size_t, 2 * kReportedPercentiles.size()> wanted{};
    std::size_t count = 0;
    for (const double q : kReportedPercentiles) {
        const Position p = position(n, q);
        wanted[count++] = p.i;
        wanted[count++] = p.j;
    }
    std::sort(wanted.begin(), wanted.end());
    count = static_cast<std::size_t>(std::unique(wanted.begin(), wanted.end()) - wanted.begin());
    select(values, 0, n, std::span<const std::size_t>(wanted.data(), count));
    return percentiles_of(n, [&](std::size_t k) { return values[k]; });
}

PercentileValues counted_percentiles(std::span<const long long> counts, long long beyond) {
    // below[y]: the samples with a year before y.
    std::vector<long long> below(counts.size() + 1, 0);
    for (std::size_t y = 1; y < counts.size(); ++y) below[y + 1] = below[y] + counts[y];
    const long long counted = below.back();
    const auto n = static_cast<std::size_t>(counted + beyond);
    return percentiles_of(n, [&](std::size_t k) {
        const auto rank = static_cast<long long>(k);
        if (rank >= counted) return std::numeric_limits<double>::infinity();
        // The year y with below[y] ≤ rank < below[y + 1].
        const auto after = std::upper_bound(below.begin(), below.end(), rank);
        return static_cast<double>(after - below.begin() - 1);
    });
}

std::vector<YearBin> year_histogram(std::span<const long long> counts, long long width, long long last_year) {
    std::vector<YearBin> bins;
    for (long long from = 1; from <= last_year; from += width) {
        bins.push_back({from, std::min(from + width - 1, last_year), 0});
    }
    const long long counted = std::min(last_year, static_cast<long long>(counts.size()) - 1);
    for (long long year = 1; year <= counted; ++year) {
        bins[static_cast<std::size_t>((year - 1) / width)].count += counts[static_cast<std::size_t>(year)];
    }
    return bins;
}

}  // namespace sediment
