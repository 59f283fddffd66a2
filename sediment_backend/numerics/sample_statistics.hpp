// Statistics of a set of samples: percentiles by linear interpolation
// between order statistics (numpy's default "linear" method), and counts in
// bins of whole years.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace sediment {

// The reported percentiles, in percent.
inline constexpr std::array<double, 5> kReportedPercentiles = {5.0, 25.0, 50.0, 75.0, 95.0};
using PercentileValues = std::array<std::optional<double>, kReportedPercentiles.size()>;

// The q-th percentile (0 ≤ q ≤ 100) of ascending values: with h = (n − 1)·q/100,
// i = ⌊h⌋ and g = h − i, it is a + (b − a)·g for g < 0.5 and b − (b − a)·(1 − g)
// otherwise (a, b the i-th and the next value), as numpy computes it.
double sorted_percentile(std::span<const double> ascending, double q);

// The reported percentiles of `values` (in any order; sorted in place). Values
// of +infinity stand for "later than every year": a percentile that depends
// on one (interpolates towards it) is nullopt. No values: all nullopt.
PercentileValues reported_percentiles(std::span<double> values);

// Whole-year bins [1, w], [w + 1, 2w], …, the last ending at `last_year`.
struct YearBin {
    long long from_year = 0;
    long long to_year = 0;
    long long count = 0;
};

// Counts of the years (≥ 1, ≤ last_year; others are not counted) in the bins of width `width`.
std::vector<YearBin> year_histogram(std::span<const long long> years, long long width, long long last_year);

}  // namespace sediment
