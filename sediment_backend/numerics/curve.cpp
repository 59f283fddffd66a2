#include "curve.hpp"

#include <algorithm>
#include <cmath>

#include "errors.hpp"
#include "numbers.hpp"

namespace sediment {
namespace {

bool all_finite(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

bool any_negative(const std::vector<double>& values) {
    return std::any_of(values.begin(), values.end(), [](double v) { return v < 0.0; });
}

std::string shape_text(std::size_t length) { return "(" + std::to_string(length) + ",)"; }

}  // namespace

void check_curve_lengths(std::size_t elevations, std::size_t areas, std::size_t capacities) {
    if (elevations != areas || elevations != capacities || elevations < 3) {
        fail_value("高程、面积和库容必须为长度相同且不少于3点的数据列。");
    }
}

void validate_curve(const Curve& curve) {
    const auto& e = curve.elevation_m;
    const auto& a = curve.area_km2;
    const auto& c = curve.capacity_wan_m3;
    check_curve_lengths(e.size(), a.size(), c.size());
    if (!all_finite(e) || !all_finite(a) || !all_finite(c)) fail_value("库容曲线不能包含空值或无穷值。");
    for (std::size_t i = 1; i < e.size(); ++i) {
        if (e[i] - e[i - 1] <= 0.0) fail_value("高程必须严格递增。");
    }
    if (any_negative(a) || any_negative(c)) fail_value("面积和库容不能为负数。");
    for (std::size_t i = 1; i < c.size(); ++i) {
        if (c[i] - c[i - 1] < -1e-9) fail_value("库容必须随高程单调不减。");
    }
}

double interpolate(std::span<const double> x, std::span<const double> y, double at) noexcept {
    const std::size_t n = std::min(x.size(), y.size());
    if (n == 0) return std::nan("");
    if (std::isnan(at)) return at;
    if (at < x[0]) return y[0];
    if (at >= x[n - 1]) return y[n - 1];
    // x[j] <= at < x[j + 1]
    const auto upper = std::upper_bound(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), at);
    // Kept inside [0, n - 2] even for unsorted x, which the bounds above already ensure.
    const std::size_t found = static_cast<std::size_t>(upper - x.begin());
    const std::size_t j = std::min(found == 0 ? 0 : found - 1, n - 2);
    if (x[j] == at) return y[j];
    const double slope = (y[j + 1] - y[j]) / (x[j + 1] - x[j]);
    double result = slope * (at - x[j]) + y[j];
    if (std::isnan(result)) {
        // An infinite slope: blend from the other end, as numpy does.
        result = slope * (at - x[j + 1]) + y[j + 1];
        if (std::isnan(result) && y[j] == y[j + 1]) result = y[j];
    }
    return result;
}

void check_elevation_in_range(const Curve& curve, double elevation_m) {
    const auto& e = curve.elevation_m;
    if (e.empty()) fail_value("高程、面积和库容必须为长度相同且不少于3点的数据列。");
    if (elevation_m < e.front() || elevation_m > e.back()) {
        fail_value("高程" + format_number("%g", elevation_m) + " m超出库容曲线范围" + format_number("%g", e.front()) + "～" +
                   format_number("%g", e.back()) + " m。");
    }
}

AreaCapacity interpolate_curve(const Curve& curve, double elevation_m) {
    validate_curve(curve);
    check_elevation_in_range(curve, elevation_m);
    const auto& e = curve.elevation_m;
    return {interpolate(e, curve.area_km2, elevation_m), interpolate(e, curve.capacity_wan_m3, elevation_m)};
}

void check_normal_level(const Curve& curve, double normal_level_m) {
    validate_curve(curve);
    const auto& e = curve.elevation_m;
    if (normal_level_m <= e.front() || normal_level_m > e.back()) {
        fail_value("正常蓄水位必须位于最低曲线点以上、最高曲线点以内。");
    }
}

std::vector<double> evaluation_levels(const Curve& curve, double normal_level_m, std::optional<double> extra) {
    check_normal_level(curve, normal_level_m);
    const auto& e = curve.elevation_m;
    // Elevations rise strictly, so the points not above the level are a prefix.
    std::vector<double> levels;
    levels.reserve(e.size() + 2);
    for (double z : e) {
        if (z <= normal_level_m) levels.push_back(z);
    }
    if (levels.empty() || levels.back() != normal_level_m) levels.push_back(normal_level_m);
    if (extra && e.front() <= *extra && *extra <= normal_level_m) {
        const auto at = std::lower_bound(levels.begin(), levels.end(), *extra);
        if (at == levels.end() || *at != *extra) levels.insert(at, *extra);
    }
    return levels;
}

std::vector<double> cumulative_trapezoid_wan_m3(std::span<const double> levels, std::span<const double> areas_km2) {
    const std::size_t n = levels.size();
    std::vector<double> result(n, 0.0);
    if (n < 2) return result;
    if (areas_km2.size() != n) {
        const std::size_t means = areas_km2.empty() ? 0 : areas_km2.size() - 1;
        fail_value("operands could not be broadcast together with shapes " + shape_text(means) + " " +
                   shape_text(n - 1) + " ");
    }
    double total = 0.0;
    for (std::size_t j = 0; j + 1 < n; ++j) {
        const double mean_area = 0.5 * (areas_km2[j] + areas_km2[j + 1]);
        total += mean_area * (levels[j + 1] - levels[j]) * kAreaDepthToWanM3;
        result[j + 1] = total;
    }
    return result;
}

}  // namespace sediment
