// The empirical area-reduction solver: scans candidate zero-capacity
// elevations, finds the one whose deposit matches the target volume and
// distributes that deposit over the points of the curve.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "candidates.hpp"
#include "classification.hpp"
#include "curve.hpp"
#include "trial.hpp"

namespace sediment {

inline constexpr double kDefaultRelativeTolerance = 0.0001;
inline constexpr long long kDefaultScanPoints = 4000;

struct DistributionRowValues {
    double elevation_m;
    double original_area_km2;
    double original_capacity_wan_m3;
    double sediment_area_km2;
    double sediment_volume_wan_m3;
    double revised_area_km2;
    double revised_capacity_wan_m3;
};

// One row per curve point, in curve order. Fails when a revised area or
// capacity is negative beyond the allowances (-1e-7 km², -1e-5 万m³).
std::vector<DistributionRowValues> distribution_rows(const Curve& curve, double normal_level_m,
                                                     double total_volume_wan_m3, std::span<const double> levels,
                                                     std::span<const double> sediment_area,
                                                     std::span<const double> sediment_volume);

// max(1e-6, max(1, target) · relative_tolerance).
double solver_tolerance(double target_wan_m3, double relative_tolerance);

struct SolveRequest {
    double normal_level_m;
    double target_volume_wan_m3;
    long long requested_type = 0;  // 0: the classified type
    double relative_tolerance = kDefaultRelativeTolerance;
    long long scan_points = kDefaultScanPoints;
    ScanKernel scan_kernel = ScanKernel::Envelope;  // the same outcome by either
};

struct SolveOutcome {
    Classification classification;  // as classified (the binding names the type)
    int reservoir_type = 0;         // the type solved for
    bool ok = false;
    double feasible_min_wan_m3 = 0.0;
    double feasible_max_wan_m3 = 0.0;
    double zero_capacity_elevation_m = 0.0;  // when ok
    double computed_volume_wan_m3 = 0.0;     // when ok
    std::vector<DistributionRowValues> rows;  // when ok
    std::string message;
};

// The whole solver; errors are raised as NumericError.
SolveOutcome solve_empirical_area_reduction(const Curve& curve, const SolveRequest& request);

// The part of a solve that does not depend on the target volume: the
// classification, the type solved for and the volume of every valid trial of
// the candidate scan. Solving a target against it gives exactly what
// solve_empirical_area_reduction gives for that target, at the cost of the
// root search alone. The scan keeps one (h₀, volume) pair per valid trial.
class EmpiricalScan {
public:
    // Classifies, checks the type and scans, failing as the solver does. The
    // curve must outlive the scan.
    EmpiricalScan(const Curve& curve, double normal_level_m, long long requested_type = 0,
                  long long scan_points = kDefaultScanPoints);

    // The solver's outcome for one target; without rows the distribution
    // table is still built and checked, but not kept.
    [[nodiscard]] SolveOutcome solve(double target_volume_wan_m3,
                                     double relative_tolerance = kDefaultRelativeTolerance,
                                     bool keep_rows = true) const;

    [[nodiscard]] const Classification& classification() const noexcept { return classification_; }
    [[nodiscard]] int reservoir_type() const noexcept { return reservoir_type_; }

private:
    const Curve& curve_;
    double normal_level_m_;
    Classification classification_{};
    int reservoir_type_ = 0;
    std::optional<TrialEvaluator> evaluator_;
    struct Closest {
        std::size_t index;
        double distance;
    };
    // The first valid trial (in scan order) closest to the target, and the
    // right end of the last bracket (0 for none), as a pass over the trials
    // in scan order finds them.
    [[nodiscard]] Closest closest(double target) const;
    [[nodiscard]] std::size_t last_bracket(double target) const;
    void index_volumes();

    std::vector<double> zero_elevation_m_;  // of the valid trials, in scan order
    std::vector<double> volume_wan_m3_;
    // Lookups that answer closest() and last_bracket() without a pass over
    // every trial: the trials ordered by volume (then scan order) and the
    // suffix minimum and maximum of the volumes. Built only when every
    // volume is finite; otherwise the plain pass answers.
    bool indexed_ = false;
    std::vector<std::size_t> by_volume_;
    std::vector<double> suffix_min_;
    std::vector<double> suffix_max_;
    double smallest_ = 0.0;
    double largest_ = 0.0;
    double normal_capacity_ = 0.0;
};

}  // namespace sediment
