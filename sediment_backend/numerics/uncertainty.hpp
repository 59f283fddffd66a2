// The uncertainty of a sediment projection: many projections of one
// reservoir whose sediment load, inflow and deposit density are multiplied
// by lognormal factors of mean 1 (or by given factors), summarised by
// percentiles per reporting year and by the spread of the half-life. Every
// sample is the single projection of its inputs, run through the same yearly
// chain; the samples are spread over worker threads that never touch Python.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "curve.hpp"
#include "projection.hpp"
#include "sample_statistics.hpp"

namespace sediment {

inline constexpr long long kDefaultUncertaintySamples = 1000;
inline constexpr long long kMaxUncertaintySamples = 100'000;
inline constexpr long long kMaxUncertaintyThreads = 1024;
// Per-sample values kept while the samples run (samples × reporting years), at most.
inline constexpr long long kMaxUncertaintyCells = 10'000'000;
inline constexpr double kDefaultLoadCv = 0.3;
inline constexpr double kDefaultInflowCv = 0.1;
inline constexpr double kDefaultDensityCv = 0.15;

// The three uncertain inputs, in the order of their random streams.
enum class UncertainInput { Load = 0, Inflow = 1, Density = 2 };
inline constexpr int kUncertainInputs = 3;

struct UncertaintyOptions {
    long long samples = kDefaultUncertaintySamples;
    std::uint64_t seed = 0;
    std::array<double, kUncertainInputs> cv = {kDefaultLoadCv, kDefaultInflowCv, kDefaultDensityCv};
    // Given multipliers (one per sample) replace the drawn ones of that input.
    std::array<std::optional<std::vector<double>>, kUncertainInputs> multipliers;
    long long threads = 0;  // 0: one per hardware thread
    // Set by another thread to end the analysis early: no sample starts after
    // it is set, and project_uncertainty throws once the running ones are done.
    const std::atomic<bool>* stop = nullptr;
};

// The percentiles of one reporting year over the samples.
struct UncertaintyReport {
    long long year = 0;
    PercentileValues remaining_capacity_wan_m3{};
    // Over the samples whose deposit that year was placed (status ok).
    PercentileValues new_zero_elevation_m{};
    long long placed_samples = 0;
    // The share of samples whose dead storage is filled by this year (with a dead level).
    std::optional<double> dead_storage_filled_share;
};

struct UncertaintyResult {
    int reservoir_type = 0;
    double initial_capacity_wan_m3 = 0.0;
    long long threads = 0;  // the worker threads used
    std::vector<UncertaintyReport> reports;
    PercentileValues half_life_year{};  // nullopt where the percentile lies beyond the period
    std::vector<YearBin> half_life_histogram;
    long long no_half_life_count = 0;
    std::vector<long long> sample_half_life_years;  // 0: not reached within the period
    std::array<std::vector<double>, kUncertainInputs> multipliers;
};

// The refusals of the sample count, the thread count and the seed, naming the field.
std::string samples_message();
std::string threads_message();
std::string seed_message();

// Checks the options (messages name the field).
void check_uncertainty_options(const ProjectionRequest& request, const UncertaintyOptions& options);

// The multipliers of every sample: the given ones, else drawn from the seed
// (the streams the analysis draws, in one pass on the calling thread).
std::array<std::vector<double>, kUncertainInputs> uncertainty_multipliers(const UncertaintyOptions& options);

// The single projection request of one sample.
ProjectionRequest sample_request(const ProjectionRequest& request, double load, double inflow, double density);

// The whole analysis; errors are raised as NumericError.
UncertaintyResult project_uncertainty(const Curve& curve, const ProjectionRequest& request,
                                      const UncertaintyOptions& options);

}  // namespace sediment
