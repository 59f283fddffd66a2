#include "area_increment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace sediment {
namespace {

const char* const kPlaced = "淤积量小于经验面积缩减法的最小可分配淤积量，按面积增量法分配。";
const char* const kBelowBottom = "淤积量小于库底以下的原始库容，面积增量法无法分配。";

// The first h in [lo, hi] with g(h) = target, g continuous and the target
// between g(lo) and g(hi): bisection down to adjacent doubles. Regula falsi
// steps (with the Illinois halving) first narrow the bracket, and steps
// doubling from the last of them find the nearest double on the other side;
// each keeps the sides as a bisection step does. On the curve's segments g
// is a quadratic, so a few steps replace most of the halvings.
template <typename G>
double bisect(G&& g, double lo, double hi, double target) {
    const double g_lo = g(lo), g_hi = g(hi);
    const bool rising = g_lo <= g_hi;
    double f_lo = g_lo - target, f_hi = g_hi - target;
    // The bisection's side of a point from its volume.
    auto low_side_of = [&](double volume) { return (volume < target) == rising; };
    auto low_side = [&](double h) { return low_side_of(g(h)); };
    // Within this of the target the steps from the last point take over.
    const double near = 64.0 * std::numeric_limits<double>::epsilon() * std::fabs(target);
    int kept = 0;  // the same end kept so many times in a row
    double last = std::numeric_limits<double>::quiet_NaN();
    for (int i = 0; i < 12 && std::isfinite(f_lo) && std::isfinite(f_hi) && f_lo != f_hi; ++i) {
        const double x = lo - f_lo * (hi - lo) / (f_hi - f_lo);
        if (!(lo < x && x < hi)) break;
        const double volume = g(x);
        const double f_x = volume - target;
        last = x;
        if (low_side_of(volume)) {
            lo = x;
            f_lo = f_x;
            if (kept < 0) f_hi *= 0.5;
            kept = kept < 0 ? kept - 1 : -1;
        } else {
            hi = x;
            f_hi = f_x;
            if (kept > 0) f_lo *= 0.5;
            kept = kept > 0 ? kept + 1 : 1;
        }
        if (std::fabs(f_x) <= near) break;
    }
    if (last == lo || last == hi) {  // the last step is an end of the bracket
        const bool up = last == lo;  // towards the other side
        double step = std::fabs(std::nextafter(last, up ? hi : lo) - last);
        for (int i = 0; i < 64; ++i, step *= 2.0) {
            const double probe = up ? last + step : last - step;
            if (!(lo < probe && probe < hi)) break;
            if (low_side(probe)) {
                lo = probe;
                if (!up) break;
            } else {
                hi = probe;
                if (up) break;
            }
        }
    }
    for (int i = 0; i < 200; ++i) {
        const double mid = lo + 0.5 * (hi - lo);
        if (!(lo < mid && mid < hi)) break;
        if (low_side(mid)) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return std::fabs(g(lo) - target) <= std::fabs(g(hi) - target) ? lo : hi;
}

// Area and capacity at a level of the curve (already validated).
AreaCapacity at_level(const Curve& curve, double z) noexcept {
    return {interpolate(curve.elevation_m, curve.area_km2, z), interpolate(curve.elevation_m, curve.capacity_wan_m3, z)};
}

// V(h) + 100·A(h)·(H − h) for h on the curve's segment j (between points j
// and j + 1): the interpolation on that segment alone is, bit for bit, the
// one over the whole curve, without searching for the segment.
double volume_on_segment(const Curve& curve, double level, std::size_t j, double h) noexcept {
    const std::span<const double> z = std::span(curve.elevation_m).subspan(j, 2);
    const double a = interpolate(z, std::span(curve.area_km2).subspan(j, 2), h);
    const double v = interpolate(z, std::span(curve.capacity_wan_m3).subspan(j, 2), h);
    return v + kAreaDepthToWanM3 * a * (level - h);
}

}  // namespace

double area_increment_volume(const Curve& curve, double normal_level_m, double zero_elevation_m) {
    const AreaCapacity at = at_level(curve, zero_elevation_m);
    return at.capacity_wan_m3 + kAreaDepthToWanM3 * at.area_km2 * (normal_level_m - zero_elevation_m);
}

AreaIncrementIndex area_increment_index(const Curve& curve, double normal_level_m) {
    AreaIncrementIndex index;
    const auto& z = curve.elevation_m;
    // The ends below H are curve points, where either segment's interpolation
    // is the point's own value; H is placed by the segment below it.
    std::size_t below = 0;
    while (below < z.size() && z[below] < normal_level_m) ++below;
    if (below == 0 || below >= z.size()) return index;
    index.running_max.reserve(below + 1);
    double highest = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i <= below; ++i) {
        const double at = i < below ? z[i] : normal_level_m;
        const double g = volume_on_segment(curve, normal_level_m, i < below ? i : below - 1, at);
        if (!std::isfinite(g)) {
            index.running_max.clear();
            return index;
        }
        highest = std::max(highest, g);
        index.running_max.push_back(highest);
    }
    return index;
}

AreaIncrementPlacement place_by_area_increment(const Curve& curve, double normal_level_m, double volume_wan_m3,
                                               bool keep_rows, const AreaIncrementIndex* index) {
    AreaIncrementPlacement out;
    const double level = normal_level_m;
    const double target = volume_wan_m3;
    const auto& z = curve.elevation_m;
    const double bottom = z.front();
    auto g = [&](double h) { return area_increment_volume(curve, level, h); };

    double h0 = bottom;
    double layer = 0.0;
    const AreaCapacity base = at_level(curve, bottom);
    if (target <= g(bottom)) {
        // A layer thinner than the bottom's area: h₀ stays at the bottom.
        if (target < base.capacity_wan_m3) {
            out.message = kBelowBottom;
            return out;
        }
        layer = (target - base.capacity_wan_m3) / (kAreaDepthToWanM3 * (level - bottom));
    } else {
        // The first segment of the curve below H whose ends bracket the
        // target: the curve's points below H, then H, each segment within
        // the curve's segment k − 1.
        auto on = [&](std::size_t k) { return [&curve, level, k](double h) { return volume_on_segment(curve, level, k - 1, h); }; };
        // Above 1e-100 the product of two differences from the target is
        // 0 or of their signs (it cannot underflow), and the target lies
        // above the bottom's volume: the first bracket ends at the first end
        // whose volume reaches the target.
        const std::vector<double>* running = index != nullptr ? &index->running_max : nullptr;
        if (running != nullptr && running->size() >= 2 && target >= 1e-100 && std::isfinite(target)) {
            const std::size_t last = running->size() - 1;
            const auto reached = std::partition_point(running->begin(), running->end(), [&](double value) { return value < target; });
            const std::size_t k = std::min(static_cast<std::size_t>(reached - running->begin()), last);
            const double high = k < last ? z[k] : level;
            h0 = bisect(on(k), z[k - 1], high, target);
        } else {
            std::vector<double> ends;
            for (double e : z) {
                if (e < level) ends.push_back(e);
            }
            ends.push_back(level);
            std::size_t k = 1;
            while (k + 1 < ends.size() && !((on(k)(ends[k - 1]) - target) * (on(k)(ends[k]) - target) <= 0.0)) ++k;
            h0 = bisect(on(k), ends[k - 1], ends[k], target);
        }
        layer = at_level(curve, h0).area_km2;
    }
    out.ok = true;
    out.zero_elevation_m = h0;
    out.layer_area_km2 = layer;
    out.message = kPlaced;
    if (!keep_rows) return out;
    // The deposit at the evaluation levels: all of the reservoir below h₀,
    // the layer above it, each capped at what the level holds.
    const std::vector<double> levels = evaluation_levels(curve, level, h0);
    std::vector<double> area(levels.size());
    std::vector<double> volume(levels.size());
    const double below = at_level(curve, h0).capacity_wan_m3;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const AreaCapacity original = at_level(curve, levels[i]);
        if (levels[i] < h0) {
            area[i] = original.area_km2;
            volume[i] = original.capacity_wan_m3;
        } else {
            area[i] = std::min(layer, original.area_km2);
            volume[i] = std::min(below + kAreaDepthToWanM3 * layer * (levels[i] - h0), original.capacity_wan_m3);
        }
    }
    // The whole volume at H, as the area-reduction table holds it there.
    volume.back() = std::min(target, at_level(curve, level).capacity_wan_m3);
    out.rows = distribution_rows(curve, level, target, levels, area, volume);
    return out;
}

}  // namespace sediment
