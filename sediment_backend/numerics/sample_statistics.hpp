// Statistics of a set of samples: percentiles by linear interpolation
// between order statistics (numpy's default "linear" method), and counts in
// bins of whole years.
#pragma once

#include <array>
#include <cstddef>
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

// The reported percentiles of `values` (in any order; reordered in place,
// by a selection of the order statistics they read rather than a sort).
// Values of +infinity stand for "later than every year": a percentile that
// depends on one (interpolates towards it) is nullopt. No values: all
// nullopt. The values must not be NaN.
PercentileValues reported_percentiles(std::span<double> values);

// The reported percentiles of whole years given as counts: counts[y] samples
// have year y (counts[0] unused), `beyond` samples have none (later than
// every year, as +infinity above). Equal to reported_percentiles of the
// years themselves.
PercentileValues counted_percentiles(std::span<const long long> counts, long long beyond);

// Whole-year bins [1, w], [w + 1, 2w], …, the last ending at `last_year`.
struct YearBin {
    long long from_year = 0;
    long long to_year = 0;
    long long count = 0;
};

// The bins of width `width` of years counted per year (counts[y] for y in
// 1 … last_year; counts[0] and years beyond are not counted).
std::vector<YearBin> year_histogram(std::span<const long long> counts, long long width, long long last_year);

}  // namespace sediment
