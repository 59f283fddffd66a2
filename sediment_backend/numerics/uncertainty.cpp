#include "uncertainty.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "errors.hpp"
#include "random.hpp"

namespace sediment {
namespace {

struct InputNames {
    const char* cv;
    const char* multipliers;
};

constexpr std::array<InputNames, kUncertainInputs> kInputNames = {{
    {"沙量变差系数（load_cv）", "沙量倍比序列（load_multipliers）"},
    {"水量变差系数（inflow_cv）", "水量倍比序列（inflow_multipliers）"},
    {"干密度变差系数（density_cv）", "干密度倍比序列（density_multipliers）"},
}};

long long report_count(const ProjectionRequest& r) {
    return r.years / r.report_every_years + (r.years % r.report_every_years != 0 ? 1 : 0);
}

long long worker_count(const UncertaintyOptions& options) {
    long long threads = options.threads;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    return std::min(threads, options.samples);
}

// What one sample leaves behind: its values at the reporting years and its years.
struct SampleTable {
    long long reports;
    std::vector<double> remaining;  // samples × reports
    std::vector<double> elevation;  // NaN where that year's deposit was not placed
    std::vector<long long> half_life;
    std::vector<long long> dead_storage;

    SampleTable(long long samples, long long reports_)
        : reports(reports_),
          remaining(static_cast<std::size_t>(samples * reports_)),
          elevation(static_cast<std::size_t>(samples * reports_)),
          half_life(static_cast<std::size_t>(samples)),
          dead_storage(static_cast<std::size_t>(samples)) {}

    void store(std::size_t sample, const Projection& p) {
        std::size_t k = sample * static_cast<std::size_t>(reports);
        for (const ProjectionReport& report : p.reports) {
            const ProjectionYear& y = p.years[static_cast<std::size_t>(report.year - 1)];
            remaining[k] = y.remaining_capacity_wan_m3;
            elevation[k] = y.new_zero_elevation_m.value_or(std::numeric_limits<double>::quiet_NaN());
            ++k;
        }
        half_life[sample] = p.half_life_year.value_or(0);
        dead_storage[sample] = p.dead_storage_year.value_or(0);
    }
};

bool stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

// Runs body(sample) for every sample on `workers` threads, the calling
// thread one of them; all are joined before it returns. The first failure
// (by sample number) is rethrown, and stops the samples not yet started; so
// does `stop` once set, which is then an error of its own.
template <typename Body>
void run_samples(long long samples, long long workers, const std::atomic<bool>* stop, const Body& body) {
    std::atomic<long long> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(samples));
    auto work = [&] {
        for (;;) {
            if (stopped(stop)) return;
            const long long s = next.fetch_add(1, std::memory_order_relaxed);
            if (s >= samples || failed.load(std::memory_order_relaxed)) return;
            try {
                body(static_cast<std::size_t>(s));
            } catch (...) {
                errors[static_cast<std::size_t>(s)] = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(workers - 1));
    for (long long i = 1; i < workers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads than asked for: the ones running share the work
        }
    }
    work();
    for (std::thread& t : threads) t.join();
    if (stopped(stop)) fail_runtime("不确定性分析已中止。");
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

}  // namespace

void check_uncertainty_options(const ProjectionRequest& request, const UncertaintyOptions& o) {
    if (o.samples < 1 || o.samples > kMaxUncertaintySamples) fail_value("抽样次数（samples）必须为1～100000的整数。");
    if (o.threads < 0 || o.threads > kMaxUncertaintyThreads) fail_value("线程数（threads）必须为1～1024的整数。");
    for (int i = 0; i < kUncertainInputs; ++i) {
        const InputNames& names = kInputNames[static_cast<std::size_t>(i)];
        const double cv = o.cv[static_cast<std::size_t>(i)];
        if (!(std::isfinite(cv) && cv >= 0.0)) fail_value(std::string(names.cv) + "必须为不小于0的有限数。");
        const std::optional<std::vector<double>>& given = o.multipliers[static_cast<std::size_t>(i)];
        if (!given) continue;
        if (static_cast<long long>(given->size()) != o.samples) {
            fail_value(std::string(names.multipliers) + "的长度（" + std::to_string(given->size()) +
                       "）必须等于抽样次数（samples）" + std::to_string(o.samples) + "。");
        }
        for (std::size_t k = 0; k < given->size(); ++k) {
            const double m = (*given)[k];
            if (!(std::isfinite(m) && m > 0.0)) {
                fail_value(std::string(names.multipliers) + "的第" + std::to_string(k + 1) + "个值必须为大于0的有限数。");
            }
        }
    }
    if (o.samples * report_count(request) > kMaxUncertaintyCells) {
        fail_value("抽样次数（samples）乘以报告年份数不能超过10000000：请减少抽样次数或增大成果输出间隔（report_every_years）。");
    }
}

std::array<std::vector<double>, kUncertainInputs> uncertainty_multipliers(const UncertaintyOptions& o) {
    std::array<std::vector<double>, kUncertainInputs> out;
    for (int i = 0; i < kUncertainInputs; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        out[k] = o.multipliers[k] ? *o.multipliers[k]
                                  : lognormal_multipliers(o.seed, i, o.cv[k], static_cast<std::size_t>(o.samples));
    }
    return out;
}

ProjectionRequest sample_request(const ProjectionRequest& request, double load, double inflow, double density) {
    ProjectionRequest r = request;
    r.annual_sediment_load_wan_t *= load;
    r.annual_inflow_wan_m3 *= inflow;
    for (double& value : r.annual_sediment_load_series_wan_t) value *= load;
    for (double& value : r.annual_inflow_series_wan_m3) value *= inflow;
    if (r.dry_density_t_m3) {
        *r.dry_density_t_m3 *= density;
    } else {
        r.density_multiplier = density;
    }
    return r;
}

UncertaintyResult project_uncertainty(const Curve& curve, const ProjectionRequest& request,
                                      const UncertaintyOptions& options) {
    const ProjectionBasis basis(curve, request);  // checks the curve and the request
    check_uncertainty_options(request, options);

    UncertaintyResult out;
    out.multipliers = uncertainty_multipliers(options);
    // A coefficient so large that its factors leave a double's range (σ² = ln(1 + cv²)
    // infinite: factors 0 or NaN) would be refused as the sample's input, in the words
    // of the load, inflow or density the user gave right.
    for (int i = 0; i < kUncertainInputs; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (options.multipliers[k]) continue;
        for (const double m : out.multipliers[k]) {
            if (!(std::isfinite(m) && m > 0.0)) {
                fail_value(std::string(kInputNames[k].cv) + "过大：抽样倍比超出数值范围，请减小后再计算。");
            }
        }
    }
    const long long samples = options.samples;
    const long long reports = report_count(request);
    SampleTable table(samples, reports);
    const auto& m = out.multipliers;
    const long long workers = worker_count(options);
    // Many samples solve many years on one scan: its exact trials once,
    // before the workers start, rather than under its lock while they wait.
    if (samples > 1) basis.scan().make_exact();
    run_samples(samples, workers, options.stop, [&](std::size_t s) {
        const ProjectionRequest r = sample_request(request, m[0][s], m[1][s], m[2][s]);
        table.store(s, project_sedimentation(basis, r, ProjectionDetail::Spread));
    });
    out.threads = workers;
    out.reservoir_type = basis.reservoir_type();
    out.initial_capacity_wan_m3 = basis.initial_capacity_wan_m3();

    const std::size_t n = static_cast<std::size_t>(samples);
    const std::size_t columns = static_cast<std::size_t>(reports);
    std::vector<double> column(n);
    std::vector<double> placed;
    for (std::size_t k = 0; k < columns; ++k) {
        UncertaintyReport report;
        report.year = std::min(static_cast<long long>(k + 1) * request.report_every_years, request.years);
        placed.clear();
        for (std::size_t s = 0; s < n; ++s) {
            column[s] = table.remaining[s * columns + k];
            const double h = table.elevation[s * columns + k];
            if (!std::isnan(h)) placed.push_back(h);
        }
        report.remaining_capacity_wan_m3 = reported_percentiles(column);
        report.placed_samples = static_cast<long long>(placed.size());
        report.new_zero_elevation_m = reported_percentiles(placed);
        if (request.dead_storage_level_m) {
            const auto filled = std::count_if(table.dead_storage.begin(), table.dead_storage.end(),
                                              [&](long long y) { return y >= 1 && y <= report.year; });
            report.dead_storage_filled_share = static_cast<double>(filled) / static_cast<double>(samples);
        }
        out.reports.push_back(std::move(report));
    }
    std::vector<double> half_lives(n);
    for (std::size_t s = 0; s < n; ++s) {
        const long long y = table.half_life[s];
        half_lives[s] = y > 0 ? static_cast<double>(y) : std::numeric_limits<double>::infinity();
        if (y == 0) ++out.no_half_life_count;
    }
    out.half_life_year = reported_percentiles(half_lives);
    out.half_life_histogram = year_histogram(table.half_life, request.report_every_years, request.years);
    out.sample_half_life_years = std::move(table.half_life);
    return out;
}

}  // namespace sediment
