#include "root_search.hpp"

#include <cmath>

namespace sediment {
namespace {

constexpr int kMaxBisections = 100;

}  // namespace

double RootSearch::distance(const Point& p) const noexcept { return std::fabs(p.total_volume_wan_m3 - target_); }

RootChoice RootSearch::choice(const Point& p) const noexcept {
    return {p.given ? RootChoice::Kind::Given : RootChoice::Kind::Refined, p.index, p.zero_elevation_m};
}

void RootSearch::add(double zero_elevation_m, double total_volume_wan_m3) {
    const Point p{count_, zero_elevation_m, total_volume_wan_m3, true};
    if (count_ == 0) {
        best_ = p;  // the first of the closest wins, so only a strictly closer one replaces it
    } else {
        if (distance(p) < distance(best_)) best_ = p;
        if ((previous_.total_volume_wan_m3 - target_) * (total_volume_wan_m3 - target_) < 0.0) {
            has_bracket_ = true;
            bracket_left_ = previous_;
            bracket_right_ = p;
        }
    }
    if (total_volume_wan_m3 <= target_) {
        crossing_ = {.found = true,
                     .has_next = false,
                     .position = 0,
                     .zero_elevation_m = zero_elevation_m,
                     .total_volume_wan_m3 = total_volume_wan_m3};
    } else if (crossing_.found && !crossing_.has_next) {
        crossing_.has_next = true;
        crossing_.next_zero_elevation_m = zero_elevation_m;
        crossing_.next_total_volume_wan_m3 = total_volume_wan_m3;
    }
    previous_ = p;
    ++count_;
}

bool RootSearch::needs_bisection() const noexcept {
    return count_ > 0 && !(distance(best_) <= tolerance_) && has_bracket_;
}

RootChoice RootSearch::finish(const std::function<TrialSummary(double)>& evaluate) const {
    if (count_ == 0) return {};
    if (distance(best_) <= tolerance_) return choice(best_);
    if (!has_bracket_) return {};

    Point left = bracket_left_;
    Point right = bracket_right_;
    Point best = distance(right) < distance(left) ? right : left;
    for (int iteration = 0; iteration < kMaxBisections; ++iteration) {
        const double h0 = 0.5 * (left.zero_elevation_m + right.zero_elevation_m);
        const TrialSummary s = evaluate(h0);
        const Point mid{0, h0, s.total_volume_wan_m3, false};
        if (!s.valid) {
            left = mid;
            continue;
        }
        if (distance(mid) < distance(best)) best = mid;
        if (distance(mid) <= tolerance_) return choice(mid);
        if ((left.total_volume_wan_m3 - target_) * (mid.total_volume_wan_m3 - target_) <= 0.0) {
            right = mid;
        } else {
            left = mid;
        }
    }
    if (distance(best) <= tolerance_) return choice(best);
    return {};
}

}  // namespace sediment
