// One candidate zero-capacity elevation h₀ of the empirical area-reduction
// method: the reservoir is filled completely up to h₀ and, from h₀ to the
// normal level H, holds a deposit whose area follows the type curve scaled to
// meet the original area at h₀.
#pragma once

#include <cstddef>
#include <vector>

#include "classification.hpp"
#include "curve.hpp"

namespace sediment {

// Largest excess of deposit area over original area that still counts as valid (km²).
inline constexpr double kGeometryAllowanceKm2 = 1e-8;

struct Trial {
    double zero_elevation_m = 0.0;
    double total_volume_wan_m3 = 0.0;  // deposit up to H, +inf for a degenerate trial
    std::vector<double> levels;        // ascending, from the curve bottom to H
    std::vector<double> original_area;
    std::vector<double> original_capacity;
    std::vector<double> sediment_area;
    std::vector<double> sediment_volume;  // cumulative
    double geometry_violation_km2 = 0.0;

    [[nodiscard]] bool valid() const noexcept { return geometry_violation_km2 <= kGeometryAllowanceKm2; }
};

// What a scan needs to know of a trial.
struct TrialSummary {
    double total_volume_wan_m3;
    bool valid;
};

// Evaluates trials for one curve, normal level and type. Everything that does
// not depend on h₀ (the levels at the curve points and at H, their original
// area and capacity and their relative sediment area) is computed once, so a
// trial costs one pass over the levels.
class TrialEvaluator {
public:
    // Checks the normal level, then the type. The curve must outlive the evaluator.
    TrialEvaluator(const Curve& curve, double normal_level_m, int reservoir_type);

    [[nodiscard]] TrialSummary summary(double zero_elevation_m) const;
    [[nodiscard]] Trial trial(double zero_elevation_m) const;

private:
    friend class TrialEstimator;

    struct Outcome {
        double total_volume_wan_m3;
        double geometry_violation_km2;
    };
    // The one trial kernel: a pass over the levels above h₀ (all levels when
    // recording), filling *out when Record.
    template <bool Record>
    Outcome run(double zero_elevation_m, Trial* out) const;

    const Curve& curve_;
    double normal_level_m_;
    double bottom_m_;
    double depth_m_;  // H - bottom
    TypeCurve type_curve_;
    std::vector<double> levels_;  // evaluation levels without h₀
    std::vector<double> area_;
    std::vector<double> capacity_;
    std::vector<double> relative_area_;
};

// What TrialEstimator says of one trial.
struct TrialEstimate {
    enum class Kind {
        Exact,      // volume and validity are the trial's own
        Estimated,  // validity is the trial's; the volume is within error_bound of the trial's
        Unsure,     // too close to call: evaluate the trial
    };
    Kind kind = Kind::Unsure;
    double total_volume_wan_m3 = 0.0;  // for a valid trial
    double error_bound = 0.0;
    bool valid = false;
};

// A trial's volume and validity in O(log n) instead of a pass over the
// levels, at any h₀ and in any order. Above h₀ the deposit is K · a(p) with
// the a(p) of the levels fixed for the whole solve and only K = A₀ / a₀
// depending on h₀. So the geometry check is K against a suffix minimum of
// (Aᵢ + allowance) / aᵢ, and the capped cumulative volume
// Vᵢ = min(Vᵢ₋₁ + K·tᵢ, Cᵢ) over the levels above the first one past h₀ has
// the closed form min(V + K·S, minⱼ(Cⱼ + K·Sⱼ₊₁)), with S the suffix sums of
// the trapezoids tᵢ: for each suffix of the levels, a lower envelope of lines
// in K. The envelopes of all suffixes share their lines: adding the lines
// from the top down, each suffix's envelope is a path from its top line
// towards the first one, so one tree of lines holds them all, and skew-binary
// jump pointers find the line that is lowest at K along a path in O(log n).
// The first step past h₀ is computed as the kernel computes it; the rest
// carries a bound on the rounding of both the kernel and the closed form.
// Never changed once built: safe to use from several threads at once.
class TrialEstimator {
public:
    // The evaluator must outlive the estimator.
    explicit TrialEstimator(const TrialEvaluator& evaluator);

    [[nodiscard]] TrialEstimate estimate(double zero_elevation_m) const;

private:
    struct Line {
        double intercept;
        double slope;
        double until;     // largest K at which the line is lowest on its path (+inf for a path's last)
        int parent;       // the next line of the path (-1: none)
        int jump;         // an ancestor on the path, for the skew-binary search
        int depth;        // lines below it on the path
    };
    // Adds a line on top of the path starting at `top` (-1: empty); returns the new path's top.
    int add_line(int top, double intercept, double slope);
    // The lowest line at k on the path starting at `top`.
    [[nodiscard]] double envelope(int top, double k) const;

    const TrialEvaluator& evaluator_;
    std::vector<double> suffix_trapezoids_;  // S[i] = Σ t[k] for k ≥ i, t[k] between levels k − 1 and k
    std::vector<double> suffix_limit_;       // min over k ≥ i of (A[k] + allowance) / a[k], +inf where a[k] is 0
    double capacity_top_ = 0.0;              // the largest capacity of a level
    std::vector<Line> lines_;
    std::vector<int> top_;                   // top_[i]: the envelope of the lines of levels i … m − 2 (-1: none)
};

}  // namespace sediment
