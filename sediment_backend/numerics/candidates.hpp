// The candidate zero-capacity elevations of a scan: `scan_points` evenly
// spaced values from bottom + ε to H − ε (ε = (H − bottom) · 1e-7, both ends
// included) and every curve elevation strictly between the bottom and H,
// produced in ascending order without duplicates; and the scan that
// evaluates a trial at each of them.
#pragma once

#include <cstddef>
#include <vector>

#include "curve.hpp"
#include "root_search.hpp"
#include "trial.hpp"

namespace sediment {

// Fails like an evenly-spaced-values request for a negative count.
void check_scan_points(long long scan_points);

class Candidates {
public:
    // The curve must outlive the sequence; normal_level_m must be finite and above the bottom.
    Candidates(const Curve& curve, double normal_level_m, long long scan_points);

    // The next candidate, or false when there are no more.
    bool next(double& out);

private:
    // numpy.linspace: value i = i · step + start, except the last, which is
    // exactly `stop`. The values before the last rise with i (rounding is
    // monotonic); the last is merged in on its own.
    double spaced(std::size_t i) const;

    double start_ = 0.0;
    double stop_ = 0.0;
    double delta_ = 0.0;
    double step_ = 0.0;
    double divisions_ = 0.0;
    std::size_t body_ = 0;   // spaced values before the last
    std::size_t index_ = 0;  // next of them
    bool stop_pending_ = false;

    const std::vector<double>& elevation_;
    double bottom_;
    double normal_level_m_;
    std::size_t point_ = 0;  // next curve point to consider

    bool emitted_ = false;
    double last_ = 0.0;
};

// Beyond this many scan points the candidates are not stored: the scan runs
// the kernel on each as they come, once for the range and once for the search.
inline constexpr long long kMaxStoredScanPoints = 1LL << 22;

// The trials of every candidate of a solve, estimated by TrialEstimator with
// the trial kernel wherever a decision is close. What it reports (whether any is
// valid, the smallest and largest volume of the valid ones, the trials it
// adds to a root search) is what evaluating each candidate with the trial
// kernel gives.
class CandidateScan {
public:
    // The evaluator, its estimator and the curve must outlive the scan.
    CandidateScan(const TrialEvaluator& evaluator, const TrialEstimator& estimator, const Curve& curve,
                  double normal_level_m, long long scan_points);

    [[nodiscard]] bool any_valid() const noexcept { return any_valid_; }
    [[nodiscard]] double smallest() const noexcept { return smallest_; }
    [[nodiscard]] double largest() const noexcept { return largest_; }

    // Adds the valid trials to a search for `target`, in ascending order of h₀,
    // each with the kernel's volume wherever the search's choice could depend on it.
    void feed(RootSearch& search, double target);

    // Whether the valid trials are kept (not so beyond kMaxStoredScanPoints),
    // and how many there are.
    [[nodiscard]] bool stored() const noexcept { return !streaming_; }
    [[nodiscard]] std::size_t stored_trials() const noexcept { return valid_.size(); }

    // The kept valid trials with their volumes as they stand (the
    // estimator's, or the kernel's where it was needed so far), in ascending
    // order of h₀.
    void current_trials(std::vector<double>& zero_elevation_m, std::vector<double>& volume_wan_m3) const;

    // The kept valid trials with the kernel's volume each, in ascending order
    // of h₀ (evaluating those that have an estimate only).
    void exact_trials(std::vector<double>& zero_elevation_m, std::vector<double>& volume_wan_m3);

private:
    struct Entry {
        double zero_elevation_m;
        double total_volume_wan_m3;
        double error_bound;  // 0: the kernel's own volume
    };
    void stream(RootSearch* search);
    void make_exact(std::size_t i);

    const TrialEvaluator& evaluator_;
    const Curve& curve_;
    double normal_level_m_;
    long long scan_points_;
    bool streaming_;
    std::vector<Entry> valid_;  // ascending h₀
    bool any_valid_ = false;
    double smallest_ = 0.0;
    double largest_ = 0.0;
};

}  // namespace sediment
