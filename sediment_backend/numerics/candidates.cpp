#include "candidates.hpp"

#include <string>

#include "errors.hpp"

namespace sediment {

void check_scan_points(long long scan_points) {
    if (scan_points < 0) fail_value("Number of samples, " + std::to_string(scan_points) + ", must be non-negative.");
}

Candidates::Candidates(const Curve& curve, double normal_level_m, long long scan_points)
    : elevation_(curve.elevation_m),
      bottom_(curve.elevation_m.empty() ? 0.0 : curve.elevation_m.front()),
      normal_level_m_(normal_level_m) {
    check_scan_points(scan_points);
    const double margin = (normal_level_m - bottom_) * 1e-7;
    start_ = bottom_ + margin;
    stop_ = normal_level_m - margin;
    delta_ = stop_ - start_;
    const auto count = static_cast<std::size_t>(scan_points);
    if (count == 1) {
        body_ = 1;  // the first end alone
    } else if (count > 1) {
        body_ = count - 1;
        stop_pending_ = true;
        divisions_ = static_cast<double>(count - 1);
        step_ = delta_ / divisions_;
    }
}

double Candidates::spaced(std::size_t i) const {
    const double k = static_cast<double>(i);
    if (divisions_ == 0.0) return k * delta_ + start_;  // a single value
    return step_ == 0.0 ? k / divisions_ * delta_ + start_ : k * step_ + start_;
}

bool Candidates::next(double& out) {
    for (;;) {
        while (point_ < elevation_.size() && !(elevation_[point_] > bottom_)) ++point_;
        // The smallest head of the three ascending sources.
        enum class Source { None, Spaced, Stop, Point } from = Source::None;
        double value = 0.0;
        auto offer = [&](Source source, double candidate) {
            if (from == Source::None || candidate < value) {
                from = source;
                value = candidate;
            }
        };
        if (index_ < body_) offer(Source::Spaced, spaced(index_));
        if (stop_pending_) offer(Source::Stop, stop_);
        if (point_ < elevation_.size() && elevation_[point_] < normal_level_m_) offer(Source::Point, elevation_[point_]);
        switch (from) {
            case Source::None: return false;
            case Source::Spaced: ++index_; break;
            case Source::Stop: stop_pending_ = false; break;
            case Source::Point: ++point_; break;
        }
        if (emitted_ && value == last_) continue;
        emitted_ = true;
        last_ = value;
        out = value;
        return true;
    }
}

}  // namespace sediment
