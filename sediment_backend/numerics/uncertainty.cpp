#include "uncertainty.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "errors.hpp"
#include "fields.hpp"
#include "records/projection.hpp"
#include "records/uncertainty.hpp"
#include "random.hpp"

namespace sediment {
namespace {

namespace option_fields = records::uncertainty_input;
using fields::named;

// Each uncertain input's coefficient of variation and given multipliers.
struct InputFields {
    const fields::Field& cv;
    const fields::Field& multipliers;
};

constexpr std::array<InputFields, kUncertainInputs> kInputFields = {{
    {option_fields::kLoadCv, option_fields::kLoadMultipliers},
    {option_fields::kInflowCv, option_fields::kInflowMultipliers},
    {option_fields::kDensityCv, option_fields::kDensityMultipliers},
}};

long long report_count(const ProjectionRequest& r) {
    return r.years / r.report_every_years + (r.years % r.report_every_years != 0 ? 1 : 0);
}

long long worker_count(const UncertaintyOptions& options) {
    long long threads = options.threads;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    return std::min(threads, options.samples);
}

// What the samples leave behind, laid out by reporting year: each year's
// values are one contiguous column, which its percentiles reorder in place.
struct SampleTable {
    std::size_t samples;
    std::vector<double> remaining;  // reports × samples
    std::vector<double> elevation;  // NaN where that year's deposit was not placed
    std::vector<long long> half_life;  // 0: not reached within the period

    SampleTable(std::size_t samples_, std::size_t reports)
        : samples(samples_), remaining(samples_ * reports), elevation(samples_ * reports), half_life(samples_) {}

    [[nodiscard]] std::span<double> remaining_column(std::size_t k) {
        return {remaining.data() + k * samples, samples};
    }
    [[nodiscard]] std::span<double> elevation_column(std::size_t k) {
        return {elevation.data() + k * samples, samples};
    }

    void store(std::size_t sample, const Projection& p) {
        std::size_t k = sample;
        for (const ProjectionReport& report : p.reports) {
            const ProjectionYear& y = p.years[static_cast<std::size_t>(report.year - 1)];
            remaining[k] = y.remaining_capacity_wan_m3;
            elevation[k] = y.new_zero_elevation_m.value_or(std::numeric_limits<double>::quiet_NaN());
            k += samples;
        }
        half_life[sample] = p.half_life_year.value_or(0);
    }
};

// What one worker counts of the samples it ran: how many have each year
// (1 … T) as their half-life and as their dead-storage year (index 0: none).
struct YearCounts {
    std::vector<long long> half_life;
    std::vector<long long> dead_storage;

    explicit YearCounts(long long years)
        : half_life(static_cast<std::size_t>(years + 1)), dead_storage(static_cast<std::size_t>(years + 1)) {}

    void add(const Projection& p) {
        ++half_life[static_cast<std::size_t>(p.half_life_year.value_or(0))];
        ++dead_storage[static_cast<std::size_t>(p.dead_storage_year.value_or(0))];
    }

    void merge(const YearCounts& other) {
        for (std::size_t y = 0; y < half_life.size(); ++y) half_life[y] += other.half_life[y];
        for (std::size_t y = 0; y < dead_storage.size(); ++y) dead_storage[y] += other.dead_storage[y];
    }
};

// One step of the analysis: `items` pieces of work that the threads take in
// order, `chunk` at a time; body(item, worker) does one.
struct Phase {
    long long items;
    long long chunk;
    std::function<void(std::size_t item, std::size_t worker)> body;
};

bool stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

// Runs the phases one after the other on `workers` threads (worker 0 is the
// calling thread): a phase starts once every item of the one before has
// finished, whichever threads ran them, so a thread that the machine is slow
// to schedule holds up nobody (it joins in at the phase then running). All
// threads are joined before it returns. The first failure of a phase (by
// item number) is rethrown, and stops the items after it and the phases
// after that one. Every item before it has run, so which failure is raised
// does not depend on the threads. A `stop` once set ends the work at each
// thread's next chunk, and is then an error of its own.
void run_phases(long long workers, std::span<const Phase> phases, const std::atomic<bool>* stop) {
    constexpr long long kNone = std::numeric_limits<long long>::max();
    struct Progress {
        std::atomic<long long> next{0};      // the first item not yet taken
        std::atomic<long long> finished{0};  // items run or skipped
        std::atomic<long long> first_failed{kNone};
    };
    struct Failure {
        long long item = kNone;
        std::exception_ptr error;
    };
    std::vector<Progress> progress(phases.size());
    // Per worker and phase: its first failure there (later items of that
    // worker in that phase are skipped).
    const std::size_t w_count = static_cast<std::size_t>(workers);
    std::vector<Failure> failures(w_count * phases.size());

    auto run = [&](std::size_t p, std::size_t worker) {
        const Phase& phase = phases[p];
        Progress& state = progress[p];
        for (;;) {
            const long long begin = state.next.fetch_add(phase.chunk, std::memory_order_relaxed);
            if (begin >= phase.items) return;
            if (stopped(stop)) {
                // The chunk counts as finished, so that no thread waits on it.
                const long long end = std::min(begin + phase.chunk, phase.items);
                if (state.finished.fetch_add(end - begin, std::memory_order_acq_rel) + (end - begin) == phase.items) {
                    state.finished.notify_all();
                }
                continue;
            }
            const long long end = std::min(begin + phase.chunk, phase.items);
            for (long long item = begin; item < end; ++item) {
                if (item > state.first_failed.load(std::memory_order_relaxed)) break;
                try {
                    phase.body(static_cast<std::size_t>(item), worker);
                } catch (...) {
                    failures[worker * phases.size() + p] = {item, std::current_exception()};
                    long long seen = state.first_failed.load(std::memory_order_relaxed);
                    while (item < seen && !state.first_failed.compare_exchange_weak(seen, item)) {
                    }
                    break;
                }
            }
            // The release orders this chunk's writes before the next phase.
            if (state.finished.fetch_add(end - begin, std::memory_order_acq_rel) + (end - begin) == phase.items) {
                state.finished.notify_all();
            }
        }
    };
    auto work = [&](std::size_t worker) {
        for (std::size_t p = 0; p < phases.size(); ++p) {
            if (p > 0 && progress[p - 1].first_failed.load(std::memory_order_relaxed) != kNone) return;
            run(p, worker);
            Progress& state = progress[p];
            for (long long seen = state.finished.load(std::memory_order_acquire); seen < phases[p].items;
                 seen = state.finished.load(std::memory_order_acquire)) {
                state.finished.wait(seen, std::memory_order_acquire);
            }
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(w_count - 1);
    for (std::size_t i = 1; i < w_count; ++i) {
        try {
            threads.emplace_back(work, i);
        } catch (const std::system_error&) {
            break;  // fewer threads than asked for: the ones running share the work
        }
    }
    work(0);
    for (std::thread& t : threads) t.join();
    if (stopped(stop)) fail_runtime("不确定性分析已中止。");
    for (std::size_t p = 0; p < phases.size(); ++p) {
        const Failure* first = nullptr;
        for (std::size_t worker = 0; worker < w_count; ++worker) {
            const Failure& f = failures[worker * phases.size() + p];
            if (f.error && (!first || f.item < first->item)) first = &f;
        }
        if (first) std::rethrow_exception(first->error);
    }
}

// Samples are taken in chunks of at most 16 (two cache lines of doubles, so
// that threads seldom write next to each other), and small enough that every
// thread gets at least 8 chunks: a few long samples still spread over all.
long long sample_chunk(long long samples, long long workers) {
    return std::clamp(samples / (8 * workers), 1LL, 16LL);
}

// The percentiles of one reporting year's column of remaining capacities
// (item 2k) or of new zero-capacity elevations (item 2k + 1), each over its
// own column, reordered in place.
void summarise_column(SampleTable& table, std::size_t item, UncertaintyReport& report) {
    const std::size_t k = item / 2;
    if (item % 2 == 0) {
        report.remaining_capacity_wan_m3 = reported_percentiles(table.remaining_column(k));
        return;
    }
    const std::span<double> column = table.elevation_column(k);
    const auto placed = std::partition(column.begin(), column.end(), [](double h) { return !std::isnan(h); });
    report.placed_samples = placed - column.begin();
    report.new_zero_elevation_m = reported_percentiles(column.first(static_cast<std::size_t>(report.placed_samples)));
}

// What the counts of all samples give: the half-life's percentiles and
// histogram, the samples without one, and each reporting year's share of
// samples whose dead storage is filled by then (with a dead level).
void summarise_years(const ProjectionRequest& request, long long samples, const YearCounts& counts,
                     UncertaintyResult& out) {
    const long long none = counts.half_life[0];
    out.no_half_life_count = none;
    out.half_life_year = counted_percentiles(counts.half_life, none);
    out.half_life_histogram = year_histogram(counts.half_life, request.report_every_years, request.years);
    if (!request.dead_storage_level_m) return;
    long long filled = 0;
    long long year = 0;
    for (UncertaintyReport& report : out.reports) {
        while (year < report.year) filled += counts.dead_storage[static_cast<std::size_t>(++year)];
        report.dead_storage_filled_share = static_cast<double>(filled) / static_cast<double>(samples);
    }
}

}  // namespace

std::string samples_message() {
    return named(option_fields::kSamples) + "必须为1～" + std::to_string(kMaxUncertaintySamples) + "的整数。";
}

std::string threads_message() {
    return named(option_fields::kThreads) + "必须为1～" + std::to_string(kMaxUncertaintyThreads) + "的整数。";
}

std::string seed_message() {
    return named(option_fields::kSeed) + "必须为0～" + std::to_string(std::numeric_limits<std::uint64_t>::max()) + "的整数。";
}

void check_uncertainty_options(const ProjectionRequest& request, const UncertaintyOptions& o) {
    if (o.samples < 1 || o.samples > kMaxUncertaintySamples) fail_value(samples_message());
    if (o.threads < 0 || o.threads > kMaxUncertaintyThreads) fail_value(threads_message());
    for (int i = 0; i < kUncertainInputs; ++i) {
        const InputFields& input = kInputFields[static_cast<std::size_t>(i)];
        const double cv = o.cv[static_cast<std::size_t>(i)];
        if (!(std::isfinite(cv) && cv >= 0.0)) fail_value(named(input.cv) + "必须为不小于0的有限数。");
        const std::optional<std::vector<double>>& given = o.multipliers[static_cast<std::size_t>(i)];
        if (!given) continue;
        if (static_cast<long long>(given->size()) != o.samples) {
            fail_value(named(input.multipliers) + "的长度（" + std::to_string(given->size()) + "）必须等于" +
                       named(option_fields::kSamples) + std::to_string(o.samples) + "。");
        }
        for (std::size_t k = 0; k < given->size(); ++k) {
            const double m = (*given)[k];
            if (!(std::isfinite(m) && m > 0.0)) {
                fail_value(named(input.multipliers) + "的第" + std::to_string(k + 1) + "个值必须为大于0的有限数。");
            }
        }
    }
    if (o.samples * report_count(request) > kMaxUncertaintyCells) {
        fail_value(named(option_fields::kSamples) + "乘以报告年份数不能超过" + std::to_string(kMaxUncertaintyCells) +
                   "：请减少抽样次数或增大" + named(records::projection_input::kReportEvery) + "。");
    }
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

std::array<std::vector<double>, kUncertainInputs> uncertainty_multipliers(const UncertaintyOptions& options) {
    std::array<std::vector<double>, kUncertainInputs> m;
    const auto n = static_cast<std::size_t>(options.samples);
    for (std::size_t k = 0; k < m.size(); ++k) {
        m[k] = options.multipliers[k] ? *options.multipliers[k]
                                      : lognormal_multipliers(options.seed, static_cast<int>(k), options.cv[k], n);
    }
    return m;
}

UncertaintyResult project_uncertainty(const Curve& curve, const ProjectionRequest& request,
                                      const UncertaintyOptions& options) {
    const ProjectionBasis basis(curve, request);  // checks the curve and the request
    check_uncertainty_options(request, options);

    UncertaintyResult out;
    const long long samples = options.samples;
    const std::size_t n = static_cast<std::size_t>(samples);
    const long long reports = report_count(request);
    const long long workers = worker_count(options);
    out.threads = workers;
    out.reservoir_type = basis.reservoir_type();
    out.initial_capacity_wan_m3 = basis.initial_capacity_wan_m3();
    out.reports.resize(static_cast<std::size_t>(reports));
    for (std::size_t k = 0; k < out.reports.size(); ++k) {
        out.reports[k].year = std::min(static_cast<long long>(k + 1) * request.report_every_years, request.years);
    }
    // Given multipliers replace the drawn ones of their input; the drawn
    // ones are computed by the samples that use them.
    std::array<std::optional<LognormalStream>, kUncertainInputs> draws;
    auto& m = out.multipliers;
    for (std::size_t k = 0; k < m.size(); ++k) {
        if (options.multipliers[k]) {
            m[k] = *options.multipliers[k];
        } else {
            m[k].resize(n);
        }
    }
    SampleTable table(n, static_cast<std::size_t>(reports));
    std::vector<YearCounts> counts(static_cast<std::size_t>(workers), YearCounts(request.years));

    const std::array<Phase, 3> phases = {{
        // The random streams, one per input, each drawn in order.
        {kUncertainInputs, 1,
         [&](std::size_t k, std::size_t) {
             if (!options.multipliers[k]) draws[k].emplace(options.seed, static_cast<int>(k), options.cv[k], n);
         }},
        {samples, sample_chunk(samples, workers),
         [&](std::size_t s, std::size_t worker) {
             for (std::size_t k = 0; k < m.size(); ++k) {
                 if (!draws[k]) continue;
                 m[k][s] = draws[k]->multiplier(s);
                 // A coefficient so large that its factors leave a double's range (σ² =
                 // ln(1 + cv²) infinite: factors 0 or NaN) would be refused as the sample's
                 // input, in the words of the load, inflow or density the user gave right.
                 if (!(std::isfinite(m[k][s]) && m[k][s] > 0.0)) {
                     fail_value(named(kInputFields[k].cv) + "过大：抽样倍比超出数值范围，请减小后再计算。");
                 }
             }
             const ProjectionRequest r = sample_request(request, m[0][s], m[1][s], m[2][s]);
             const Projection p = project_sedimentation(basis, r, ProjectionDetail::Spread);
             table.store(s, p);
             counts[worker].add(p);
         }},
        {2 * reports, 1,
         [&](std::size_t item, std::size_t) { summarise_column(table, item, out.reports[item / 2]); }},
    }};
    run_phases(workers, phases, options.stop);

    for (std::size_t w = 1; w < counts.size(); ++w) counts[0].merge(counts[w]);
    summarise_years(request, samples, counts[0], out);
    out.sample_half_life_years = std::move(table.half_life);
    return out;
}

}  // namespace sediment
