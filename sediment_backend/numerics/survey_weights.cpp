#include "survey_weights.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <numeric>
#include <thread>

#include "errors.hpp"
#include "fields.hpp"
#include "records/uncertainty.hpp"

namespace sediment {
namespace {

struct Sample {
    std::vector<double> remaining;
    std::vector<double> elevation;  // NaN where not placed
    long long half_life = 0;        // 0: not reached
    long long dead_storage = 0;     // 0: not reached
    double log_likelihood = 0.0;
};

// body(i) for every sample on up to `workers` threads; the first failure is
// rethrown. A `stop` once set ends the samples not yet started, an error of its own.
template <typename Body>
void for_samples(std::size_t samples, long long workers, const std::atomic<bool>* stop, const Body& body) {
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> errors(samples);
    auto work = [&] {
        for (std::size_t i = next.fetch_add(1); i < samples; i = next.fetch_add(1)) {
            if (stop != nullptr && stop->load(std::memory_order_relaxed)) return;
            try {
                body(i);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> threads;
    for (long long i = 1; i < workers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& t : threads) t.join();
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) fail_runtime("不确定性分析已中止。");
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

}  // namespace

PercentileValues weighted_percentiles(std::span<const double> values, std::span<const double> weights) {
    PercentileValues out{};
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (weights[i] > 0.0) order.push_back(i);
    }
    if (order.empty()) return out;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
    const std::size_t n = order.size();
    std::vector<double> position(n);
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        position[k] = sum;  // Sₖ − wₖ
        sum += weights[order[k]];
    }
    const double span = sum - weights[order[n - 1]];
    for (std::size_t q = 0; q < kReportedPercentiles.size(); ++q) {
        const double at = kReportedPercentiles[q] / 100.0 * span;
        std::size_t k = 0;
        while (k + 1 < n && position[k + 1] <= at) ++k;
        const double a = values[order[k]];
        if (k + 1 >= n || span <= 0.0) {
            if (std::isfinite(a)) out[q] = a;
            continue;
        }
        const double b = values[order[k + 1]];
        const double width = position[k + 1] - position[k];
        const double g = width > 0.0 ? (at - position[k]) / width : 0.0;
        if (!std::isfinite(a) || (!std::isfinite(b) && g > 0.0)) continue;
        out[q] = g > 0.0 ? a + (b - a) * g : a;
    }
    return out;
}

WeightedSpread project_uncertainty_with_surveys(const Curve& curve, const ProjectionRequest& request,
                                                const std::vector<Survey>& surveys,
                                                const CalibrationOptions& calibration,
                                                const UncertaintyOptions& options) {
    WeightedSpread out;
    out.surveyed = project_with_surveys(curve, request, surveys, calibration);
    const Calibration& cal = out.surveyed.calibration;
    const ProjectionRequest& calibrated = out.surveyed.request;
    check_uncertainty_options(calibrated, options);
    const std::array<std::vector<double>, kUncertainInputs> factors = uncertainty_multipliers(options);
    const ProjectionBasis basis(curve, calibrated);
    std::vector<SurveyWarning> ignored;
    std::unique_ptr<SurveyContinuation> continuation;
    if (cal.start_year > 0.0) {
        continuation = std::make_unique<SurveyContinuation>(curve, calibrated, surveys.back(), cal.surveys.back(), ignored);
    }
    const auto samples = static_cast<std::size_t>(options.samples);
    long long workers = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    workers = std::min<long long>(workers, options.samples);
    out.result.threads = workers;
    std::vector<Sample> table(samples);
    for_samples(samples, workers, options.stop, [&](std::size_t i) {
        // The drawn factors on the case's inputs, then the calibration's factor and density scale.
        const ProjectionRequest r = calibrated_request(
            sample_request(request, factors[0][i], factors[1][i], factors[2][i]), cal);
        Projection p = project_sedimentation(basis, r, ProjectionDetail::Spread);
        Sample& s = table[i];
        s.log_likelihood = survey_log_likelihood(p, cal);
        if (continuation) continuation->apply(p, r, false);
        for (const ProjectionReport& report : p.reports) {
            const ProjectionYear& y = p.years[static_cast<std::size_t>(report.year - 1)];
            s.remaining.push_back(y.remaining_capacity_wan_m3);
            s.elevation.push_back(y.new_zero_elevation_m.value_or(std::numeric_limits<double>::quiet_NaN()));
        }
        s.half_life = p.half_life_year.value_or(0);
        s.dead_storage = p.dead_storage_year.value_or(0);
    });

    // Weights from the likelihoods, scaled by the largest before exponentiating.
    double top = -std::numeric_limits<double>::infinity();
    for (const Sample& s : table) top = std::max(top, s.log_likelihood);
    out.weights.resize(samples);
    double total = 0.0;
    for (std::size_t i = 0; i < samples; ++i) {
        out.weights[i] = std::isfinite(top) ? std::exp(table[i].log_likelihood - top) : 1.0;
        total += out.weights[i];
    }
    double squares = 0.0;
    for (double& w : out.weights) {
        w /= total;
        squares += w * w;
    }
    out.effective_sample_size = 1.0 / squares;

    const ProjectionRequest& settings = basis.settings();
    UncertaintyResult& r = out.result;
    r.reservoir_type = basis.reservoir_type();
    r.initial_capacity_wan_m3 = basis.initial_capacity_wan_m3();
    r.multipliers = factors;
    const std::size_t reports = table.empty() ? 0 : table.front().remaining.size();
    std::vector<double> values(samples);
    std::vector<double> weights(samples);
    for (std::size_t k = 0; k < reports; ++k) {
        UncertaintyReport entry;
        const long long year = std::min(static_cast<long long>(k + 1) * settings.report_every_years, settings.years);
        entry.year = year;
        for (std::size_t i = 0; i < samples; ++i) values[i] = table[i].remaining[k];
        entry.remaining_capacity_wan_m3 = weighted_percentiles(values, out.weights);
        double placed_weight = 0.0;
        for (std::size_t i = 0; i < samples; ++i) {
            const double z = table[i].elevation[k];
            const bool placed = !std::isnan(z);
            values[i] = placed ? z : 0.0;
            weights[i] = placed ? out.weights[i] : 0.0;
            entry.placed_samples += placed ? 1 : 0;
            placed_weight += weights[i];
        }
        if (placed_weight > 0.0) entry.new_zero_elevation_m = weighted_percentiles(values, weights);
        if (settings.dead_storage_level_m) {
            double share = 0.0;
            for (std::size_t i = 0; i < samples; ++i) {
                if (table[i].dead_storage > 0 && table[i].dead_storage <= year) share += out.weights[i];
            }
            entry.dead_storage_filled_share = share;
        }
        r.reports.push_back(entry);
    }
    std::vector<double> half_life(samples);
    const std::vector<double> equal(samples, 1.0);
    for (std::size_t i = 0; i < samples; ++i) {
        const long long y = table[i].half_life;
        r.sample_half_life_years.push_back(y);
        half_life[i] = y > 0 ? static_cast<double>(y) : std::numeric_limits<double>::infinity();
        if (y == 0) {
            ++r.no_half_life_count;
            out.no_half_life_share += out.weights[i];
        }
    }
    r.half_life_year = weighted_percentiles(half_life, out.weights);
    out.unweighted_half_life = weighted_percentiles(half_life, equal);
    std::vector<long long> per_year(static_cast<std::size_t>(settings.years + 1), 0);
    for (const long long y : r.sample_half_life_years) {
        if (y > 0 && y <= settings.years) ++per_year[static_cast<std::size_t>(y)];
    }
    r.half_life_histogram = year_histogram(per_year, settings.report_every_years, settings.years);
    for (const YearBin& bin : r.half_life_histogram) {
        double share = 0.0;
        for (std::size_t i = 0; i < samples; ++i) {
            const long long y = table[i].half_life;
            if (y >= bin.from_year && y <= bin.to_year) share += out.weights[i];
        }
        out.histogram_shares.push_back(share);
    }
    if (out.effective_sample_size < kMinEffectiveSampleSize) {
        out.surveyed.calibration.warnings.push_back(
            {"low_effective_sample_size",
             "按复测资料加权后的有效样本数为" + std::to_string(static_cast<long long>(std::floor(out.effective_sample_size))) +
                 "，少于" + std::to_string(static_cast<long long>(kMinEffectiveSampleSize)) +
                 "：加权后的分位数只依赖少数样本，请增加" + fields::named(records::uncertainty_input::kSamples) + "。"});
    }
    return out;
}

}  // namespace sediment
