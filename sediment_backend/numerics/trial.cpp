#include "trial.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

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

// Half an ulp of 1: the relative rounding of one operation.
constexpr double kUnitRoundoff = std::numeric_limits<double>::epsilon() / 2;
// K this close to its limit (relatively) is checked by the kernel itself.
constexpr double kLimitMargin = 1e-12;
// Error bounds never fall below this, so that the product of two values
// further than their bounds from the target never underflows.
constexpr double kSmallestBound = 1e-150;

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
    // The levels are the curve points up to H and then H itself: interpolation
    // at a point gives that point's own values.
    for (std::size_t k = 0; k < levels_.size(); ++k) {
        const double level = levels_[k];
        const bool point = k < curve.elevation_m.size() && curve.elevation_m[k] == level;
        area_.push_back(point ? curve.area_km2[k] : interpolate(curve.elevation_m, curve.area_km2, level));
        capacity_.push_back(point ? curve.capacity_wan_m3[k]
                                  : interpolate(curve.elevation_m, curve.capacity_wan_m3, level));
        relative_area_.push_back(relative_sediment_area((level - bottom_m_) / depth_m_, type_curve_));
    }
}

TrialSummary TrialEvaluator::summary(double h0) const {
    const Outcome outcome = run<false>(h0, nullptr);
    return {outcome.total_volume_wan_m3, outcome.geometry_violation_km2 <= kGeometryAllowanceKm2};
}

Trial TrialEvaluator::trial(double zero_elevation_m) const {
    Trial out;
    const Outcome outcome = run<true>(zero_elevation_m, &out);
    out.zero_elevation_m = zero_elevation_m;
    out.total_volume_wan_m3 = outcome.total_volume_wan_m3;
    out.geometry_violation_km2 = outcome.geometry_violation_km2;
    return out;
}

template <bool Record>
TrialEvaluator::Outcome TrialEvaluator::run(double h0, Trial* out) const {
    check_elevation_in_range(curve_, h0);
    const auto& e = curve_.elevation_m;
    const std::size_t m = levels_.size();
    const auto found = std::lower_bound(levels_.begin(), levels_.end(), h0);
    std::size_t next = static_cast<std::size_t>(found - levels_.begin());  // first level not below h₀
    const bool at_level = found != levels_.end() && *found == h0;
    // h₀ joins the levels when it lies between the bottom and H and is not one already.
    const bool in_range = bottom_m_ <= h0 && h0 <= normal_level_m_;
    double area_h0 = 0.0, capacity_h0 = 0.0;
    if (at_level) {
        area_h0 = area_[next];
        capacity_h0 = capacity_[next];
    } else {
        area_h0 = interpolate(e, curve_.area_km2, h0);
        capacity_h0 = interpolate(e, curve_.capacity_wan_m3, h0);
    }
    const double relative_h0 = relative_sediment_area((h0 - bottom_m_) / depth_m_, type_curve_);

    if constexpr (Record) {
        const std::size_t n = m + (in_range && !at_level ? 1 : 0);
        for (auto* column : {&out->levels, &out->original_area, &out->original_capacity, &out->sediment_area,
                             &out->sediment_volume}) {
            column->reserve(n);
        }
        for (std::size_t k = 0; k < m; ++k) {
            if (k == next && in_range && !at_level) {
                out->levels.push_back(h0);
                out->original_area.push_back(area_h0);
                out->original_capacity.push_back(capacity_h0);
            }
            out->levels.push_back(levels_[k]);
            out->original_area.push_back(area_[k]);
            out->original_capacity.push_back(capacity_[k]);
        }
    }
    if (relative_h0 <= kDegenerateRelativeArea) {
        if constexpr (Record) {
            out->sediment_area.assign(out->levels.size(), kInfinity);
            out->sediment_volume.assign(out->levels.size(), kInfinity);
        }
        return {kInfinity, kInfinity};
    }
    const double scale = area_h0 / relative_h0;
    const double filled_up_to = h0 + kFilledLevelAllowanceM;

    if (!in_range) {
        // h₀ above H (or NaN): every level keeps its original capacity.
        double violation = 0.0;
        for (std::size_t k = 0; k < m; ++k) {
            const double area = levels_[k] <= filled_up_to ? area_[k] : scale * relative_area_[k];
            const double excess = area - area_[k];
            violation = k == 0 ? excess : nan_max(violation, excess);
            if constexpr (Record) {
                out->sediment_area.push_back(area);
                out->sediment_volume.push_back(capacity_[k]);
            }
        }
        return {capacity_.back(), violation};
    }

    // The levels up to h₀ are filled: the original area (no excess) and the original capacity.
    if constexpr (Record) {
        out->sediment_area.assign(out->original_area.begin(), out->original_area.begin() + static_cast<std::ptrdiff_t>(next + 1));
        out->sediment_volume.assign(out->original_capacity.begin(),
                                    out->original_capacity.begin() + static_cast<std::ptrdiff_t>(next + 1));
    }
    if (at_level) ++next;
    const double* level = levels_.data();
    const double* area = area_.data();
    const double* capacity = capacity_.data();
    const double* relative = relative_area_.data();
    double violation = 0.0, volume = capacity_h0;
    double previous_level = h0, previous_area = area_h0;
    for (std::size_t k = next; k < m; ++k) {
        const double deposit = level[k] <= filled_up_to ? area[k] : scale * relative[k];
        violation = nan_max(violation, deposit - area[k]);
        // The deposit never holds more than the reservoir did at that level.
        const double added = volume + 0.5 * (previous_area + deposit) * (level[k] - previous_level) * kAreaDepthToWanM3;
        volume = nan_min(added, capacity[k]);
        if constexpr (Record) {
            out->sediment_area.push_back(deposit);
            out->sediment_volume.push_back(volume);
        }
        previous_level = level[k];
        previous_area = deposit;
    }
    return {volume, violation};
}

TrialEstimator::TrialEstimator(const TrialEvaluator& evaluator) : evaluator_(evaluator) {
    const auto& level = evaluator.levels_;
    const auto& relative = evaluator.relative_area_;
    const std::size_t m = level.size();
    // Suffix sums with Neumaier's compensation: their error stays near one
    // rounding however long the curve.
    suffix_trapezoids_.assign(m + 1, 0.0);
    double sum = 0.0, compensation = 0.0;
    for (std::size_t k = m - 1; k >= 1; --k) {
        const double t = 0.5 * (relative[k - 1] + relative[k]) * (level[k] - level[k - 1]) * kAreaDepthToWanM3;
        const double total = sum + t;
        compensation += std::fabs(sum) >= std::fabs(t) ? (sum - total) + t : (t - total) + sum;
        sum = total;
        suffix_trapezoids_[k] = sum + compensation;
    }
    suffix_limit_.assign(m + 1, kInfinity);
    for (std::size_t k = m; k-- > 0;) {
        const double limit = relative[k] > 0.0 ? (evaluator.area_[k] + kGeometryAllowanceKm2) / relative[k] : kInfinity;
        suffix_limit_[k] = std::min(suffix_limit_[k + 1], limit);
        capacity_top_ = std::max(capacity_top_, evaluator.capacity_[k]);
    }
    // The lines of levels m − 2 down to 1, each suffix's envelope kept.
    top_.assign(m + 1, -1);
    lines_.reserve(m);
    int top = -1;
    for (std::size_t i = m >= 2 ? m - 2 : 0; i >= 1 && i + 1 < m; --i) {
        top = add_line(top, evaluator.capacity_[i], suffix_trapezoids_[i + 1]);
        top_[i] = top;
    }
}

int TrialEstimator::add_line(int top, double intercept, double slope) {
    // Slopes arrive in rising order; only K ≥ 0 is ever asked for. The lines
    // passed over stay as they are: they belong to the envelopes of shorter
    // suffixes.
    double until = kInfinity;
    while (top >= 0) {
        const Line& back = lines_[static_cast<std::size_t>(top)];
        if (intercept >= back.intercept) return top;  // never below the back line
        if (slope <= back.slope) {  // as low for every K, or lower
            top = back.parent;
            continue;
        }
        const double crossing = (back.intercept - intercept) / (slope - back.slope);
        if (crossing >= back.until) {
            top = back.parent;  // the new line is lower wherever the back line was lowest
            continue;
        }
        until = crossing;
        break;
    }
    const int index = static_cast<int>(lines_.size());
    Line line{intercept, slope, until, top, index, 0};
    if (top >= 0) {
        // Skew-binary jumps: a jump spans 2^k − 1 lines, so that a search
        // along a path takes O(log n) steps.
        const Line& parent = lines_[static_cast<std::size_t>(top)];
        const Line& first = lines_[static_cast<std::size_t>(parent.jump)];
        const Line& second = lines_[static_cast<std::size_t>(first.jump)];
        line.depth = parent.depth + 1;
        line.jump = parent.depth - first.depth == first.depth - second.depth ? first.jump : top;
    }
    lines_.push_back(line);
    return index;
}

double TrialEstimator::envelope(int top, double k) const {
    // Along a path the lines' ranges rise towards its last line (whose range
    // is unbounded): the lowest line at k is the first whose range reaches k.
    const Line* line = &lines_[static_cast<std::size_t>(top)];
    while (line->until < k) {
        const Line& jump = lines_[static_cast<std::size_t>(line->jump)];
        line = jump.until < k ? &jump : &lines_[static_cast<std::size_t>(line->parent)];
    }
    return line->intercept + k * line->slope;
}

TrialEstimate TrialEstimator::estimate(double h0) const {
    using Kind = TrialEstimate::Kind;
    const TrialEvaluator& ev = evaluator_;
    const double* level = ev.levels_.data();
    const std::size_t m = ev.levels_.size();
    // The first level above h₀, once h₀'s own is passed.
    std::size_t j = static_cast<std::size_t>(std::lower_bound(level, level + m, h0) - level);
    double area_h0 = 0.0, capacity_h0 = 0.0;
    if (j < m && level[j] == h0) {
        area_h0 = ev.area_[j];
        capacity_h0 = ev.capacity_[j];
        ++j;
    } else {
        if (j == 0 || j == m || !(h0 > level[j - 1])) return {};  // outside the levels
        // Between two levels, so between the curve points j − 1 and j: the same
        // interpolation as over the whole curve.
        const std::span<const double> x(ev.curve_.elevation_m.data() + (j - 1), 2);
        area_h0 = interpolate(x, std::span<const double>(ev.curve_.area_km2.data() + (j - 1), 2), h0);
        capacity_h0 = interpolate(x, std::span<const double>(ev.curve_.capacity_wan_m3.data() + (j - 1), 2), h0);
    }
    const double relative_h0 = relative_sediment_area((h0 - ev.bottom_m_) / ev.depth_m_, ev.type_curve_);
    if (relative_h0 <= kDegenerateRelativeArea) return {Kind::Exact, kInfinity, 0.0, false};
    const double k = area_h0 / relative_h0;
    if (j == m) return {Kind::Exact, capacity_h0, 0.0, true};
    if (!std::isfinite(k) || level[j] <= h0 + kFilledLevelAllowanceM) return {};

    const double limit = suffix_limit_[j];
    if (!(k <= limit * (1.0 - kLimitMargin))) {
        if (k >= limit * (1.0 + kLimitMargin)) return {Kind::Exact, std::nan(""), 0.0, false};
        return {};
    }
    const double* capacity = ev.capacity_.data();
    // The first level above h₀ as the kernel computes it.
    const double deposit = k * ev.relative_area_[j];
    const double added = capacity_h0 + 0.5 * (area_h0 + deposit) * (level[j] - h0) * kAreaDepthToWanM3;
    const double first = nan_min(added, capacity[j]);
    if (j + 1 == m) return {Kind::Exact, first, 0.0, true};

    // The volume before the cap at H: the first level's line and the envelope of the later ones.
    const double rest = suffix_trapezoids_[j + 1];
    double before_cap = first + k * rest;
    if (j + 2 < m) before_cap = std::min(before_cap, envelope(top_[j + 1], k));
    // The kernel rounds each step's sum and trapezoid; the closed form rounds
    // its suffix sums, lines and crossings.
    const double steps = static_cast<double>(m - 1 - j);
    const double magnitude = std::min(first + 1.001 * k * rest, capacity_top_);
    const double bound = 2.0 * kUnitRoundoff * (steps * magnitude + 16.0 * k * rest + 20.0 * capacity_top_) +
                         kSmallestBound;
    const double top = capacity[m - 1];
    if (!std::isfinite(before_cap) || !std::isfinite(bound)) return {};
    if (before_cap - bound >= top) return {Kind::Exact, top, 0.0, true};  // the cap at H holds
    return {Kind::Estimated, std::min(before_cap, top), bound, true};
}

}  // namespace sediment
