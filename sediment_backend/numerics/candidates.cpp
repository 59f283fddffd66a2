#include "candidates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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

namespace {

// |volume − target| below this: the neighbours' volumes are made exact too,
// so that a product of two differences never underflows differently.
constexpr double kTinyDifference = 1e-100;

}  // namespace

CandidateScan::CandidateScan(const TrialEvaluator& evaluator, const TrialEstimator& estimator, const Curve& curve,
                             double normal_level_m, long long scan_points)
    : evaluator_(evaluator),
      curve_(curve),
      normal_level_m_(normal_level_m),
      scan_points_(scan_points),
      streaming_(scan_points > kMaxStoredScanPoints) {
    if (streaming_) {
        stream(nullptr);
        return;
    }
    std::vector<double> candidates;
    Candidates sequence(curve, normal_level_m, scan_points);
    for (double h0 = 0.0; sequence.next(h0);) candidates.push_back(h0);
    for (double h0 : candidates) {
        const TrialEstimate e = estimator.estimate(h0);
        if (e.kind == TrialEstimate::Kind::Unsure) {
            const TrialSummary s = evaluator.summary(h0);
            if (s.valid) valid_.push_back({h0, s.total_volume_wan_m3, 0.0});
        } else if (e.valid) {
            valid_.push_back({h0, e.total_volume_wan_m3, e.error_bound});
        }
    }
    if (valid_.empty()) return;
    // Every trial that might be the smallest or the largest gets its exact volume.
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (const Entry& e : valid_) {
        low = std::min(low, e.total_volume_wan_m3 + e.error_bound);
        high = std::max(high, e.total_volume_wan_m3 - e.error_bound);
    }
    for (std::size_t i = 0; i < valid_.size(); ++i) {
        const Entry& e = valid_[i];
        if (e.total_volume_wan_m3 - e.error_bound <= low || e.total_volume_wan_m3 + e.error_bound >= high) {
            make_exact(i);
        }
    }
    any_valid_ = true;
    smallest_ = largest_ = valid_.front().total_volume_wan_m3;
    for (const Entry& e : valid_) {
        if (e.total_volume_wan_m3 < smallest_) smallest_ = e.total_volume_wan_m3;
        if (e.total_volume_wan_m3 > largest_) largest_ = e.total_volume_wan_m3;
    }
}

void CandidateScan::stream(RootSearch* search) {
    Candidates sequence(curve_, normal_level_m_, scan_points_);
    for (double h0 = 0.0; sequence.next(h0);) {
        const TrialSummary s = evaluator_.summary(h0);
        if (!s.valid) continue;
        if (search != nullptr) {
            search->add(h0, s.total_volume_wan_m3);
            continue;
        }
        if (!any_valid_ || s.total_volume_wan_m3 < smallest_) smallest_ = s.total_volume_wan_m3;
        if (!any_valid_ || s.total_volume_wan_m3 > largest_) largest_ = s.total_volume_wan_m3;
        any_valid_ = true;
    }
}

void CandidateScan::make_exact(std::size_t i) {
    Entry& e = valid_[i];
    if (e.error_bound == 0.0) return;
    e.total_volume_wan_m3 = evaluator_.summary(e.zero_elevation_m).total_volume_wan_m3;
    e.error_bound = 0.0;
}

void CandidateScan::current_trials(std::vector<double>& zero_elevation_m, std::vector<double>& volume_wan_m3) const {
    zero_elevation_m.clear();
    volume_wan_m3.clear();
    for (const Entry& e : valid_) {
        zero_elevation_m.push_back(e.zero_elevation_m);
        volume_wan_m3.push_back(e.total_volume_wan_m3);
    }
}

void CandidateScan::exact_trials(std::vector<double>& zero_elevation_m, std::vector<double>& volume_wan_m3) {
    zero_elevation_m.clear();
    volume_wan_m3.clear();
    zero_elevation_m.reserve(valid_.size());
    volume_wan_m3.reserve(valid_.size());
    for (std::size_t i = 0; i < valid_.size(); ++i) {
        make_exact(i);
        zero_elevation_m.push_back(valid_[i].zero_elevation_m);
        volume_wan_m3.push_back(valid_[i].total_volume_wan_m3);
    }
}

void CandidateScan::feed(RootSearch& search, double target) {
    if (streaming_) {
        stream(&search);
        return;
    }
    const std::size_t n = valid_.size();
    if (std::isfinite(target) && n > 0) {
        // A bound on how far each distance |volume − target| may be off.
        const double rounding = std::numeric_limits<double>::epsilon();
        auto slack = [&](const Entry& e) {
            return e.error_bound == 0.0 ? 0.0
                                        : e.error_bound + rounding * (std::fabs(e.total_volume_wan_m3) + std::fabs(target));
        };
        auto distance = [&](const Entry& e) { return std::fabs(e.total_volume_wan_m3 - target); };
        // The closest trial, the first of them on a tie: every one that might be it.
        double closest = std::numeric_limits<double>::infinity();
        for (const Entry& e : valid_) closest = std::min(closest, distance(e) + slack(e));
        for (std::size_t i = 0; i < n; ++i) {
            const double s = slack(valid_[i]);
            if (s > 0.0 && (distance(valid_[i]) - s <= closest || distance(valid_[i]) <= s)) make_exact(i);
        }
        // Every other volume now lies on a known side of the target. Near a
        // tiny difference the neighbours are made exact as well.
        std::vector<std::size_t> pending;
        for (std::size_t i = 0; i < n; ++i) {
            if (valid_[i].error_bound == 0.0 && distance(valid_[i]) < kTinyDifference) pending.push_back(i);
        }
        while (!pending.empty()) {
            const std::size_t i = pending.back();
            pending.pop_back();
            for (std::size_t k : {i - 1, i + 1}) {  // i − 1 wraps past n for the first
                if (k >= n || valid_[k].error_bound == 0.0) continue;
                make_exact(k);
                if (distance(valid_[k]) < kTinyDifference) pending.push_back(k);
            }
        }
        // The last bracket keeps its two volumes for the bisection.
        std::size_t last = 0;
        for (std::size_t i = 1; i < n; ++i) {
            if ((valid_[i - 1].total_volume_wan_m3 - target) * (valid_[i].total_volume_wan_m3 - target) < 0.0) last = i;
        }
        if (last > 0) {
            make_exact(last - 1);
            make_exact(last);
        }
    }
    for (const Entry& e : valid_) search.add(e.zero_elevation_m, e.total_volume_wan_m3);
}

}  // namespace sediment
