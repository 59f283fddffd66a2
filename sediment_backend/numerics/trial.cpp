#include "trial.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numbers.hpp"

namespace sediment {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Below this relative area at h₀ the type curve cannot be scaled.
constexpr double kDegenerateRelativeArea = 1e-15;
// Levels this close above h₀ still belong to the filled part.
constexpr double kFilledLevelAllowanceM = 1e-10;

// min() and max() that let a NaN through from either side.
double nan_min(double a, double b) noexcept {
    if (a < b) return a;
    return std::isnan(a) ? a : b;
}
double nan_max(double a, double b) noexcept {
    if (a > b) return a;
    return std::isnan(a) ? a : b;
}

struct LevelPoint {
    double level;
    double area;
    double capacity;
    double relative_area;
};

}  // namespace

TrialEvaluator::TrialEvaluator(const Curve& curve, double normal_level_m, int reservoir_type)
    : curve_(curve),
      normal_level_m_(normal_level_m),
      bottom_m_(curve.elevation_m.empty() ? 0.0 : curve.elevation_m.front()),
      depth_m_(normal_level_m - bottom_m_),
      type_curve_{},
      levels_(evaluation_levels(curve, normal_level_m, std::nullopt)) {
    type_curve_ = type_curve(reservoir_type);
    area_.reserve(levels_.size());
    capacity_.reserve(levels_.size());
    relative_area_.reserve(levels_.size());
    for (double level : levels_) {
        area_.push_back(interpolate(curve.elevation_m, curve.area_km2, level));
        capacity_.push_back(interpolate(curve.elevation_m, curve.capacity_wan_m3, level));
        relative_area_.push_back(relative_sediment_area((level - bottom_m_) / depth_m_, type_curve_));
    }
}

TrialSummary TrialEvaluator::summary(double h0) const {
    // For h₀ between the bottom and H only the levels above it need work: the
    // levels up to h₀ are filled (no excess, the original capacity). The
    // arithmetic is that of run(), in the same order.
    if (!(bottom_m_ <= h0 && h0 <= normal_level_m_)) {
        const Outcome outcome = run(h0, nullptr);
        return {outcome.total_volume_wan_m3, outcome.geometry_violation_km2 <= kGeometryAllowanceKm2};
    }
    check_elevation_in_range(curve_, h0);
    const auto& e = curve_.elevation_m;
    const auto found = std::lower_bound(levels_.begin(), levels_.end(), h0);
    std::size_t next = static_cast<std::size_t>(found - levels_.begin());  // first level above h₀
    double volume = 0.0, area_h0 = 0.0;
    if (found != levels_.end() && *found == h0) {
        area_h0 = area_[next];
        volume = capacity_[next];
        ++next;
    } else {
        area_h0 = interpolate(e, curve_.area_km2, h0);
        volume = interpolate(e, curve_.capacity_wan_m3, h0);
    }
    const double relative_h0 = relative_sediment_area((h0 - bottom_m_) / depth_m_, type_curve_);
    if (relative_h0 <= kDegenerateRelativeArea) return {kInfinity, false};

    const double scale = area_h0 / relative_h0;
    const double filled_up_to = h0 + kFilledLevelAllowanceM;
    const double* level = levels_.data();
    const double* area = area_.data();
    const double* capacity = capacity_.data();
    const double* relative = relative_area_.data();
    double violation = 0.0;
    double previous_level = h0, previous_area = area_h0;
    for (std::size_t k = next; k < levels_.size(); ++k) {
        const double deposit = level[k] <= filled_up_to ? area[k] : scale * relative[k];
        // Everything here is finite, so plain min and max agree with run().
        violation = std::max(violation, deposit - area[k]);
        const double added = volume + 0.5 * (previous_area + deposit) * (level[k] - previous_level) * kAreaDepthToWanM3;
        volume = std::min(added, capacity[k]);
        previous_level = level[k];
        previous_area = deposit;
    }
    return {volume, violation <= kGeometryAllowanceKm2};
}

Trial TrialEvaluator::trial(double zero_elevation_m) const {
    Trial out;
    const Outcome outcome = run(zero_elevation_m, &out);
    out.zero_elevation_m = zero_elevation_m;
    out.total_volume_wan_m3 = outcome.total_volume_wan_m3;
    out.geometry_violation_km2 = outcome.geometry_violation_km2;
    return out;
}

TrialEvaluator::Outcome TrialEvaluator::run(double h0, Trial* out) const {
    check_elevation_in_range(curve_, h0);
    const auto& e = curve_.elevation_m;
    const LevelPoint at_h0{h0, interpolate(e, curve_.area_km2, h0), interpolate(e, curve_.capacity_wan_m3, h0),
                           relative_sediment_area((h0 - bottom_m_) / depth_m_, type_curve_)};

    // h₀ joins the levels when it lies between the bottom and H and is not one already.
    const auto found = std::lower_bound(levels_.begin(), levels_.end(), h0);
    const std::size_t pos = static_cast<std::size_t>(found - levels_.begin());
    const bool inserted = bottom_m_ <= h0 && h0 <= normal_level_m_ && (found == levels_.end() || *found != h0);
    const std::size_t n = levels_.size() + (inserted ? 1 : 0);
    auto point = [&](std::size_t i) -> LevelPoint {
        if (inserted && i == pos) return at_h0;
        const std::size_t k = inserted && i > pos ? i - 1 : i;
        return {levels_[k], area_[k], capacity_[k], relative_area_[k]};
    };
    // Index of the first level not below h₀.
    std::size_t start = pos;
    if (!inserted) {
        start = static_cast<std::size_t>(
            std::count_if(levels_.begin(), levels_.end(), [h0](double level) { return sorts_before(level, h0); }));
    }

    if (out != nullptr) {
        out->levels.reserve(n);
        out->original_area.reserve(n);
        out->original_capacity.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const LevelPoint p = point(i);
            out->levels.push_back(p.level);
            out->original_area.push_back(p.area);
            out->original_capacity.push_back(p.capacity);
        }
    }
    if (at_h0.relative_area <= kDegenerateRelativeArea) {
        if (out != nullptr) {
            out->sediment_area.assign(n, kInfinity);
            out->sediment_volume.assign(n, kInfinity);
        }
        return {kInfinity, kInfinity};
    }

    const double scale = at_h0.area / at_h0.relative_area;
    const double filled_up_to = h0 + kFilledLevelAllowanceM;
    if (out != nullptr) {
        out->sediment_area.reserve(n);
        out->sediment_volume.reserve(n);
    }
    double violation = 0.0;
    double previous_level = 0.0, previous_area = 0.0, volume = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const LevelPoint p = point(i);
        const double area = p.level <= filled_up_to ? p.area : scale * p.relative_area;
        const double excess = area - p.area;
        violation = i == 0 ? excess : nan_max(violation, excess);
        if (i <= start) {
            volume = p.capacity;
        } else {
            // The deposit never holds more than the reservoir did at that level.
            const double added =
                volume + 0.5 * (previous_area + area) * (p.level - previous_level) * kAreaDepthToWanM3;
            volume = nan_min(added, p.capacity);
        }
        if (out != nullptr) {
            out->sediment_area.push_back(area);
            out->sediment_volume.push_back(volume);
        }
        previous_level = p.level;
        previous_area = area;
    }
    return {volume, violation};
}

}  // namespace sediment
