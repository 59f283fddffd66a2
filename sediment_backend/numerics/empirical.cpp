#include "empirical.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "candidates.hpp"
#include "errors.hpp"
#include "numbers.hpp"
#include "root_search.hpp"

namespace sediment {
namespace {

// max() as the host language's: the first argument wins unless the second is
// strictly larger (so a NaN first argument stays).
double first_max(double a, double b) noexcept { return b > a ? b : a; }

// Linear interpolation over a trial's levels, refusing what interpolation cannot use.
double interpolate_checked(std::span<const double> levels, std::span<const double> values, double at) {
    if (levels.empty()) fail_value("array of sample points is empty");
    if (values.size() != levels.size()) fail_value("fp and xp are not of the same length.");
    return interpolate(levels, values, at);
}

const char* const kNoValidTrial = "原始库容曲线与所选经验曲线没有形成物理有效的交点。";
const char* const kNoRoot = "目标位于扫描范围内，但未找到连续、物理有效的求解区间。";
const char* const kSolved = "计算完成，沉积面积、沉积体积和修正库容均通过边界检查。";

std::string out_of_range_message(double target, int type, double low, double high) {
    return "目标淤积量" + format_number("%.3f", target) + "万m³不在类型" + std::to_string(type) + "的物理可行范围" +
           format_number("%.3f", low) + "～" + format_number("%.3f", high) + "万m³内。";
}

}  // namespace

std::vector<DistributionRowValues> distribution_rows(const Curve& curve, double normal_level_m,
                                                     double total_volume_wan_m3, std::span<const double> levels,
                                                     std::span<const double> sediment_area,
                                                     std::span<const double> sediment_volume) {
    validate_curve(curve);
    std::vector<DistributionRowValues> rows;
    rows.reserve(curve.elevation_m.size());
    // The points rise, so over strictly rising levels the interval of each is
    // found by walking on from the last; the interpolation over that one
    // interval is the one over all the levels.
    const std::size_t n = levels.size();
    bool rising = n >= 2;
    for (std::size_t k = 1; rising && k < n; ++k) rising = levels[k - 1] < levels[k];
    std::size_t from = 0;
    auto at = [&](std::span<const double> values, double z) {
        if (!rising || values.size() != n || !(z >= levels[from])) return interpolate_checked(levels, values, z);
        while (from + 2 < n && levels[from + 1] <= z) ++from;
        return interpolate(levels.subspan(from, 2), values.subspan(from, 2), z);
    };
    for (std::size_t i = 0; i < curve.elevation_m.size(); ++i) {
        const double z = curve.elevation_m[i];
        const double a = curve.area_km2[i];
        const double v = curve.capacity_wan_m3[i];
        double sa = 0.0;
        double sv = total_volume_wan_m3;
        if (z <= normal_level_m + 1e-10) {
            sa = at(sediment_area, z);
            sv = at(sediment_volume, z);
        }
        const double ra = a - sa;
        const double rc = v - sv;
        if (ra < -1e-7 || rc < -1e-5) fail_runtime("经验面积缩减法生成了负面积或负库容，结果已拒绝输出。");
        rows.push_back({z, a, v, first_max(sa, 0.0), first_max(sv, 0.0), first_max(ra, 0.0), first_max(rc, 0.0)});
    }
    return rows;
}

double solver_tolerance(double target_wan_m3, double relative_tolerance) {
    return first_max(1e-6, first_max(1.0, target_wan_m3) * relative_tolerance);
}

SolveOutcome solve_empirical_area_reduction(const Curve& curve, const SolveRequest& request) {
    const double level = request.normal_level_m;
    const double target = request.target_volume_wan_m3;
    if (target < 0.0) fail_value("目标淤积量不能为负数。");
    SolveOutcome out;
    out.classification = classify_reservoir(curve, level);
    const long long type = request.requested_type != 0 ? request.requested_type : out.classification.reservoir_type;
    check_reservoir_type(type);
    out.reservoir_type = static_cast<int>(type);

    // The candidates are fixed before any trial runs, and the first trial
    // checks the normal level; without candidates no trial runs at all.
    check_scan_points(request.scan_points);
    const auto& e = curve.elevation_m;
    const bool any_candidate =
        request.scan_points > 0 || std::any_of(e.begin(), e.end(), [&](double z) { return e.front() < z && z < level; });
    std::optional<TrialEvaluator> evaluator;
    if (any_candidate) evaluator.emplace(curve, level, out.reservoir_type);
    std::optional<CandidateScan> scan;
    if (evaluator) scan.emplace(*evaluator, curve, level, request.scan_points, request.scan_kernel);
    const bool any_valid = scan && scan->any_valid();
    const double tolerance = solver_tolerance(target, request.relative_tolerance);

    const double normal_capacity = interpolate_curve(curve, level).capacity_wan_m3;
    if (!any_valid) {
        out.feasible_min_wan_m3 = std::numeric_limits<double>::quiet_NaN();
        out.feasible_max_wan_m3 = normal_capacity;
        out.message = kNoValidTrial;
        return out;
    }
    out.feasible_min_wan_m3 = scan->smallest();
    out.feasible_max_wan_m3 = first_max(normal_capacity, scan->largest());
    // A target that is not a finite number lies in no range (an infinite one
    // would otherwise get an infinite tolerance and match any trial).
    if (!std::isfinite(target) || target + tolerance < out.feasible_min_wan_m3 ||
        target - tolerance > out.feasible_max_wan_m3) {
        out.message = out_of_range_message(target, out.reservoir_type, out.feasible_min_wan_m3, out.feasible_max_wan_m3);
        return out;
    }
    RootSearch search(target, tolerance);
    scan->feed(search, target);
    const RootChoice root = search.finish([&](double h0) { return evaluator->summary(h0); });
    if (root.kind == RootChoice::Kind::None) {
        out.message = kNoRoot;
        return out;
    }
    // Trials are deterministic, so the chosen one is evaluated again in full.
    const Trial trial = evaluator->trial(root.zero_elevation_m);
    out.rows = distribution_rows(curve, level, trial.total_volume_wan_m3, trial.levels, trial.sediment_area,
                                 trial.sediment_volume);
    out.ok = true;
    out.zero_capacity_elevation_m = trial.zero_elevation_m;
    out.computed_volume_wan_m3 = trial.total_volume_wan_m3;
    out.message = kSolved;
    return out;
}

}  // namespace sediment
