// The spread of a projection given the resurveys: the samples of the
// uncertainty analysis (around the calibrated inputs, each continued from the
// latest surveyed curve) weighted by the likelihood of the surveyed deposits,
// a lognormal measurement error of error_cv on each; percentiles and shares
// over the weighted samples, and the effective sample size.
#pragma once

#include <span>
#include <vector>

#include "sample_statistics.hpp"
#include "surveys.hpp"
#include "uncertainty.hpp"

namespace sediment {

// Below this effective sample size the weighted summaries rest on few samples.
inline constexpr double kMinEffectiveSampleSize = 100.0;

// The reported percentiles of values with weights (≥ 0, not all 0): the
// values in ascending order sit at the cumulative positions
// (Sₖ − wₖ)/(S − w_last), Sₖ the weights up to and including the k-th, and a
// percentile interpolates linearly between them; with equal weights this is
// numpy's "linear" method. +infinity stands for "later than every year": a
// percentile that leans on one is nullopt.
PercentileValues weighted_percentiles(std::span<const double> values, std::span<const double> weights);

struct WeightedSpread {
    UncertaintyResult result;  // the percentiles weighted; counts as drawn
    std::vector<double> weights;  // one per sample, summing to 1
    double effective_sample_size = 0.0;  // 1 / Σ w²
    std::vector<double> histogram_shares;  // the weighted share of each half-life bin
    double no_half_life_share = 0.0;
    PercentileValues unweighted_half_life{};  // the same samples with equal weights
    SurveyedProjection surveyed;  // the calibration and the calibrated projection
};

WeightedSpread project_uncertainty_with_surveys(const Curve& curve, const ProjectionRequest& request,
                                                const std::vector<Survey>& surveys,
                                                const CalibrationOptions& calibration,
                                                const UncertaintyOptions& options);

}  // namespace sediment
