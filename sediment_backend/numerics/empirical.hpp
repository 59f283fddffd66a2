// The empirical area-reduction solver: scans candidate zero-capacity
// elevations, finds the one whose deposit matches the target volume and
// distributes that deposit over the points of the curve.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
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
    // The target lies outside the feasible range; the message then says so,
    // unless the caller left it to out_of_range_message.
    bool out_of_range = false;
    std::string message;
};

// The message of a solved target.
const char* solved_message() noexcept;

// The message of a target outside a type's feasible range [low, high].
std::string out_of_range_message(double target_wan_m3, int reservoir_type, double low_wan_m3, double high_wan_m3);

// The whole solver; errors are raised as NumericError.
SolveOutcome solve_empirical_area_reduction(const Curve& curve, const SolveRequest& request);

// The part of a solve that does not depend on the target volume: the
// classification, the type solved for and the candidate scan (linear in the
// candidates and the curve). solve_empirical_area_reduction is one scan and
// one solve, so solving a target against a scan gives exactly what the
// solver gives for that target.
//
// A solve first costs what the solver spends after its scan: a pass over the
// scan's trials (and the few exact trials its decisions need). Once the
// solves have passed over as many trials as evaluating every trial exactly
// costs (the trials times the curve's points), the scan evaluates them all
// and orders them by volume, and each later solve finds its trials by binary
// search: many targets on a short curve cost little more than one solve, and
// no number of targets costs more than twice what the cheaper way would.
// Beyond this relative uncertainty of a root refined on estimated volumes,
// the root is refined again on the kernel's.
inline constexpr double kRootCertainty = 1e-10;

// The root between two trials on either side of the target (their h₀ and
// volumes, low below the target), as highest_crossing refines it: on the
// kernel's volumes, or on the estimator's, which need no pass over the
// levels (the kernel's wherever the estimator is unsure, and the kernel's
// throughout when the estimates' error bounds leave the root less certain
// than kRootCertainty relative).
std::optional<double> refine_crossing(const TrialEvaluator& evaluator, double target, double low, double low_volume,
                                      double high, double high_volume);
// A trial between the two, known already, spares one evaluation.
struct KnownTrial {
    double zero_elevation_m;
    double volume;
    bool valid;
    double error_bound;  // how far the volume may be from the kernel's
};
std::optional<double> refine_crossing(const TrialEvaluator& evaluator, const TrialEstimator& estimator, double target,
                                      double low, double low_volume, double high, double high_volume,
                                      const KnownTrial* middle = nullptr);

class EmpiricalScan {
public:
    // Classifies, checks the type and scans, failing as the solver does. The
    // curve must outlive the scan.
    EmpiricalScan(const Curve& curve, double normal_level_m, long long requested_type = 0,
                  long long scan_points = kDefaultScanPoints);
    EmpiricalScan(const EmpiricalScan&) = delete;  // the scan refers to the evaluator
    EmpiricalScan& operator=(const EmpiricalScan&) = delete;

    // The solver's outcome for one target; without rows the distribution
    // table is still built and checked, but not kept; without the range
    // message a target out of range gets an empty message (a caller that
    // replaces it need not format it). Safe to call from
    // several threads at once: the exact trials a scan keeps are built under
    // its lock, and read without one once built.
    [[nodiscard]] SolveOutcome solve(double target_volume_wan_m3,
                                     double relative_tolerance = kDefaultRelativeTolerance,
                                     bool keep_rows = true, bool keep_range_message = true) const;

    // Evaluates every kept trial exactly and orders them by volume now, as
    // the solves do by themselves once they have passed over as many trials:
    // for many solves from several threads, which then never wait for the
    // lock. Solves give the same results either way.
    void make_exact() const;

    // The zero elevation of the highest crossing of the target by the valid
    // trials' volumes (as the scan found them: the estimator's, within its
    // error bound of the kernel's, or the kernel's where a decision of the
    // scan needed it; fixed once the scan is built, whatever solves run
    // later), refined until its trial holds the target to rounding:
    // the last trial (in ascending h₀) whose volume is not above the target,
    // itself when it holds the target exactly, else the root between it and
    // the next trial. As the target grows this h₀ never falls: it moves up
    // the branch of rising volume it lies on, or jumps up to a higher one.
    // Empty when no trial lies on either side of the target (the volume is
    // below every trial's or above the last one's), or when no valid trial
    // between the two comes within the solver's tolerance of it.
    [[nodiscard]] std::optional<double> highest_crossing(double target_volume_wan_m3) const;

    // The last trial (in ascending h₀) whose volume is not above the target
    // and the one after it, as highest_crossing finds them before refining.
    [[nodiscard]] RootSearch::Neighbours crossing_neighbours(double target_volume_wan_m3) const;

    // The trial evaluator (null without candidates).
    [[nodiscard]] const TrialEvaluator* evaluator() const noexcept { return evaluator_.get(); }

    [[nodiscard]] const Classification& classification() const noexcept { return classification_; }
    [[nodiscard]] int reservoir_type() const noexcept { return reservoir_type_; }

private:
    const Curve& curve_;
    double normal_level_m_;
    Classification classification_{};
    int reservoir_type_ = 0;
    std::unique_ptr<TrialEvaluator> evaluator_;  // null without candidates
    std::unique_ptr<TrialEstimator> estimator_;  // of the evaluator
    std::unique_ptr<CandidateScan> scan_;        // feeding a target makes some of its trials exact
    double normal_capacity_ = 0.0;

    // The valid trials as the scan found them, for the highest crossing (not
    // kept for a scan that streams its candidates), and the suffix minimum of
    // their volumes when every one is finite.
    struct Crossings {
        std::vector<double> zero_elevation_m;
        std::vector<double> volume_wan_m3;
        std::vector<double> suffix_min;
        // The trial halfway between each two neighbours, once a year needed
        // it (written under the lock, read once ready).
        struct Middle {
            std::atomic<bool> ready{false};
            double volume = 0.0;
            bool valid = false;
            double error_bound = 0.0;
        };
        mutable std::vector<Middle> middle;
    };
    Crossings crossings_;

    // The exact trials and their order by volume, once built (see above).
    struct Exact {
        struct Closest {
            std::size_t index;
            double distance;
        };
        // The first valid trial (in scan order) closest to the target, and
        // the right end of the last bracket (0 for none), as a pass over the
        // trials in scan order finds them.
        [[nodiscard]] Closest closest(double target) const;
        [[nodiscard]] std::size_t last_bracket(double target) const;
        void index();

        std::vector<double> zero_elevation_m;  // of the valid trials, in scan order
        std::vector<double> volume_wan_m3;
        // Lookups that answer closest() and last_bracket() without a pass
        // over every trial: the trials ordered by volume (then scan order)
        // and the suffix minimum and maximum of the volumes. Built only when
        // every volume is finite; otherwise the plain pass answers.
        bool indexed = false;
        std::vector<std::size_t> by_volume;
        std::vector<double> suffix_min;
        std::vector<double> suffix_max;
    };
    void feed(RootSearch& search, double target, double tolerance) const;
    static void feed_exact(const Exact& e, RootSearch& search, double target, double tolerance);
    void build_exact() const;
    void pass_over() const;
    // What the solves change: the candidate scan's trials as they become
    // exact, the count, and the exact trials, all under the lock; `ready_`
    // points at the exact trials once they are complete, and then never changes.
    mutable std::mutex lock_;
    mutable std::unique_ptr<Exact> exact_;
    mutable std::atomic<const Exact*> ready_{nullptr};
    mutable double passed_over_ = 0.0;  // trials the solves have passed over so far
};

}  // namespace sediment
