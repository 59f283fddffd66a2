#include "empirical.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "candidates.hpp"
#include "errors.hpp"
#include "numbers.hpp"
#include "root_search.hpp"

namespace sediment {
namespace {

// max() as the host language's: the first argument wins unless the second is
// strictly larger (so a NaN first argument stays).
double first_max(double a, double b) noexcept { return b > a ? b : a; }

// Linear interpolation over a trial's levels, refusing what interpolation cannot use.
double interpolate_checked(std::span<const double> levels, std::span<const double> values, double at) {
    if (levels.empty()) fail_value("array of sample points is empty");
    if (values.size() != levels.size()) fail_value("fp and xp are not of the same length.");
    return interpolate(levels, values, at);
}

const char* const kNoValidTrial = "原始库容曲线与所选经验曲线没有形成物理有效的交点。";
const char* const kNoRoot = "目标位于扫描范围内，但未找到连续、物理有效的求解区间。";
const char* const kSolved = "计算完成，沉积面积、沉积体积和修正库容均通过边界检查。";

}  // namespace

const char* solved_message() noexcept { return kSolved; }

std::string out_of_range_message(double target, int type, double low, double high) {
    return "目标淤积量" + format_number("%.3f", target) + "万m³不在类型" + std::to_string(type) + "的物理可行范围" +
           format_number("%.3f", low) + "～" + format_number("%.3f", high) + "万m³内。";
}

std::vector<DistributionRowValues> distribution_rows(const Curve& curve, double normal_level_m,
                                                     double total_volume_wan_m3, std::span<const double> levels,
                                                     std::span<const double> sediment_area,
                                                     std::span<const double> sediment_volume) {
    validate_curve(curve);
    std::vector<DistributionRowValues> rows;
    rows.reserve(curve.elevation_m.size());
    // The points rise, so over strictly rising levels the interval of each is
    // found by walking on from the last; the interpolation over that one
    // interval is the one over all the levels.
    const std::size_t n = levels.size();
    bool rising = n >= 2;
    for (std::size_t k = 1; rising && k < n; ++k) rising = levels[k - 1] < levels[k];
    std::size_t from = 0;
    auto at = [&](std::span<const double> values, double z) {
        if (!rising || values.size() != n || !(z >= levels[from])) return interpolate_checked(levels, values, z);
        while (from + 2 < n && levels[from + 1] <= z) ++from;
        return interpolate(levels.subspan(from, 2), values.subspan(from, 2), z);
    };
    for (std::size_t i = 0; i < curve.elevation_m.size(); ++i) {
        const double z = curve.elevation_m[i];
        const double a = curve.area_km2[i];
        const double v = curve.capacity_wan_m3[i];
        double sa = 0.0;
        double sv = total_volume_wan_m3;
        if (z <= normal_level_m + 1e-10) {
            sa = at(sediment_area, z);
            sv = at(sediment_volume, z);
        }
        const double ra = a - sa;
        const double rc = v - sv;
        if (ra < -1e-7 || rc < -1e-5) fail_runtime("经验面积缩减法生成了负面积或负库容，结果已拒绝输出。");
        rows.push_back({z, a, v, first_max(sa, 0.0), first_max(sv, 0.0), first_max(ra, 0.0), first_max(rc, 0.0)});
    }
    return rows;
}

double solver_tolerance(double target_wan_m3, double relative_tolerance) {
    return first_max(1e-6, first_max(1.0, target_wan_m3) * relative_tolerance);
}

namespace {

// Everything after the scan for one target: the feasible range, the root
// search (given the trials by `feed` once the target is in range) and the
// table.
template <typename Feed>
SolveOutcome finish(const Curve& curve, double level, double target, double tolerance,
                    const Classification& classification, int reservoir_type, const TrialEvaluator* evaluator,
                    bool any_valid, double smallest, double largest, double normal_capacity, Feed&& feed,
                    bool keep_rows, bool keep_range_message) {
    SolveOutcome out;
    out.classification = classification;
    out.reservoir_type = reservoir_type;
    if (!any_valid) {
        out.feasible_min_wan_m3 = std::numeric_limits<double>::quiet_NaN();
        out.feasible_max_wan_m3 = normal_capacity;
        out.message = kNoValidTrial;
        return out;
    }
    out.feasible_min_wan_m3 = smallest;
    out.feasible_max_wan_m3 = first_max(normal_capacity, largest);
    // A target that is not a finite number lies in no range (an infinite one
    // would otherwise get an infinite tolerance and match any trial).
    if (!std::isfinite(target) || target + tolerance < out.feasible_min_wan_m3 ||
        target - tolerance > out.feasible_max_wan_m3) {
        out.out_of_range = true;
        if (keep_range_message) {
            out.message =
                out_of_range_message(target, out.reservoir_type, out.feasible_min_wan_m3, out.feasible_max_wan_m3);
        }
        return out;
    }
    RootSearch search(target, tolerance);
    feed(search);
    const RootChoice root = search.finish([&](double h0) { return evaluator->summary(h0); });
    if (root.kind == RootChoice::Kind::None) {
        out.message = kNoRoot;
        return out;
    }
    // Trials are deterministic, so the chosen one is evaluated again in full.
    const Trial trial = evaluator->trial(root.zero_elevation_m);
    std::vector<DistributionRowValues> rows = distribution_rows(curve, level, trial.total_volume_wan_m3, trial.levels,
                                                                trial.sediment_area, trial.sediment_volume);
    if (keep_rows) out.rows = std::move(rows);
    out.ok = true;
    out.zero_capacity_elevation_m = trial.zero_elevation_m;
    out.computed_volume_wan_m3 = trial.total_volume_wan_m3;
    out.message = kSolved;
    return out;
}

// The classification, the type solved for and, when there is any candidate,
// the trial evaluator (whose construction checks the normal level).
struct Setup {
    Classification classification{};
    int reservoir_type = 0;
    std::optional<TrialEvaluator> evaluator;
};

Setup prepare(const Curve& curve, double level, long long requested_type, long long scan_points) {
    Setup setup;
    setup.classification = classify_reservoir(curve, level);
    const long long type = requested_type != 0 ? requested_type : setup.classification.reservoir_type;
    check_reservoir_type(type);
    setup.reservoir_type = static_cast<int>(type);
    // The candidates are fixed before any trial runs, and the first trial
    // checks the normal level; without candidates no trial runs at all.
    check_scan_points(scan_points);
    const auto& e = curve.elevation_m;
    const bool any_candidate =
        scan_points > 0 || std::any_of(e.begin(), e.end(), [&](double z) { return e.front() < z && z < level; });
    if (any_candidate) setup.evaluator.emplace(curve, level, setup.reservoir_type);
    return setup;
}

}  // namespace

SolveOutcome solve_empirical_area_reduction(const Curve& curve, const SolveRequest& request) {
    if (request.target_volume_wan_m3 < 0.0) fail_value("目标淤积量不能为负数。");
    const EmpiricalScan scan(curve, request.normal_level_m, request.requested_type, request.scan_points);
    return scan.solve(request.target_volume_wan_m3, request.relative_tolerance);
}

EmpiricalScan::EmpiricalScan(const Curve& curve, double normal_level_m, long long requested_type, long long scan_points)
    : curve_(curve), normal_level_m_(normal_level_m) {
    Setup setup = prepare(curve, normal_level_m, requested_type, scan_points);
    classification_ = setup.classification;
    reservoir_type_ = setup.reservoir_type;
    if (setup.evaluator) {
        evaluator_ = std::make_unique<TrialEvaluator>(std::move(*setup.evaluator));
        estimator_ = std::make_unique<TrialEstimator>(*evaluator_);
        scan_ = std::make_unique<CandidateScan>(*evaluator_, *estimator_, curve, normal_level_m, scan_points);
        if (scan_->stored()) {
            Crossings& c = crossings_;
            scan_->current_trials(c.zero_elevation_m, c.volume_wan_m3);
            const std::vector<double>& v = c.volume_wan_m3;
            if (!v.empty() && std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); })) {
                c.suffix_min.resize(v.size());
                c.suffix_min.back() = v.back();
                for (std::size_t i = v.size() - 1; i-- > 0;) c.suffix_min[i] = std::min(v[i], c.suffix_min[i + 1]);
            }
            if (v.size() >= 2) c.middle = std::vector<Crossings::Middle>(v.size() - 1);
        }
    }
    normal_capacity_ = interpolate_curve(curve, normal_level_m).capacity_wan_m3;
}

void EmpiricalScan::Exact::index() {
    const std::vector<double>& v = volume_wan_m3;
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); })) return;
    const std::size_t n = v.size();
    by_volume.resize(n);
    for (std::size_t i = 0; i < n; ++i) by_volume[i] = i;
    std::stable_sort(by_volume.begin(), by_volume.end(), [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
    suffix_min.resize(n);
    suffix_max.resize(n);
    suffix_min[n - 1] = suffix_max[n - 1] = v[n - 1];
    for (std::size_t i = n - 1; i-- > 0;) {
        suffix_min[i] = std::min(v[i], suffix_min[i + 1]);
        suffix_max[i] = std::max(v[i], suffix_max[i + 1]);
    }
    indexed = true;
}

EmpiricalScan::Exact::Closest EmpiricalScan::Exact::closest(double target) const {
    const std::vector<double>& v = volume_wan_m3;
    auto distance = [&](std::size_t i) { return std::fabs(v[i] - target); };
    if (!indexed || !std::isfinite(target)) {
        Closest best{0, distance(0)};
        for (std::size_t i = 1; i < v.size(); ++i) {
            if (distance(i) < best.distance) best = {i, distance(i)};
        }
        return best;
    }
    // The computed distance never falls as a volume moves away from the
    // target, so the closest trials lie on either side of the target's place
    // in volume order, and all trials at that same distance are next to them.
    const auto order = by_volume.begin();
    const auto n = static_cast<std::ptrdiff_t>(by_volume.size());
    const std::ptrdiff_t place =
        std::partition_point(order, order + n, [&](std::size_t i) { return v[i] < target; }) - order;
    double smallest = std::numeric_limits<double>::infinity();
    if (place < n) smallest = distance(order[place]);
    if (place > 0) smallest = std::min(smallest, distance(order[place - 1]));
    std::size_t first = std::numeric_limits<std::size_t>::max();
    for (std::ptrdiff_t k = place; k < n && distance(order[k]) == smallest; ++k) first = std::min(first, order[k]);
    for (std::ptrdiff_t k = place - 1; k >= 0 && distance(order[k]) == smallest; --k) first = std::min(first, order[k]);
    return {first, smallest};
}

std::size_t EmpiricalScan::Exact::last_bracket(double target) const {
    const std::vector<double>& v = volume_wan_m3;
    const std::size_t n = v.size();
    if (!indexed || !std::isfinite(target)) {
        std::size_t bracket = 0;
        for (std::size_t i = 1; i < n; ++i) {
            if ((v[i - 1] - target) * (v[i] - target) < 0.0) bracket = i;
        }
        return bracket;
    }
    // Asked only when no volume equals the target. The last bracket then ends
    // just after the last trial on the other side of the target from the last
    // trial, which the suffix extremes find.
    std::size_t after = 0;  // one past that trial
    if (v[n - 1] > target) {
        after = static_cast<std::size_t>(
            std::partition_point(suffix_min.begin(), suffix_min.end(), [&](double m) { return m < target; }) -
            suffix_min.begin());
    } else {
        after = static_cast<std::size_t>(
            std::partition_point(suffix_max.begin(), suffix_max.end(), [&](double m) { return m > target; }) -
            suffix_max.begin());
    }
    return after == 0 || after >= n ? 0 : after;
}

void EmpiricalScan::feed(RootSearch& search, double target, double tolerance) const {
    if (const Exact* e = ready_.load(std::memory_order_acquire)) {
        feed_exact(*e, search, target, tolerance);
        return;
    }
    std::unique_lock<std::mutex> guard(lock_);
    pass_over();
    if (!exact_) {
        scan_->feed(search, target);
        return;
    }
    guard.unlock();
    feed_exact(*exact_, search, target, tolerance);
}

// Under the lock: one more pass over the trials, and the exact trials once
// the passes have cost as much as building them.
void EmpiricalScan::pass_over() const {
    if (exact_ || !scan_->stored()) return;
    const double trials = static_cast<double>(scan_->stored_trials());
    passed_over_ += trials;
    if (passed_over_ > trials * static_cast<double>(curve_.elevation_m.size())) build_exact();
}

void EmpiricalScan::make_exact() const {
    if (!scan_ || ready_.load(std::memory_order_acquire)) return;
    const std::lock_guard<std::mutex> guard(lock_);
    if (!exact_ && scan_->stored()) build_exact();
}

// Under the lock.
void EmpiricalScan::build_exact() const {
    auto exact = std::make_unique<Exact>();
    scan_->exact_trials(exact->zero_elevation_m, exact->volume_wan_m3);
    exact->index();
    exact_ = std::move(exact);
    ready_.store(exact_.get(), std::memory_order_release);
}

// The root search keeps the first closest trial and the last bracket of the
// trials it is given; it is given only what decides its answer: the closest
// trial when it is within the tolerance, otherwise the bracket (or, without
// one, the closest trial again, which then gives no root).
void EmpiricalScan::feed_exact(const Exact& e, RootSearch& search, double target, double tolerance) {
    const Exact::Closest best = e.closest(target);
    const std::size_t bracket = best.distance <= tolerance ? 0 : e.last_bracket(target);
    if (bracket == 0) {
        search.add(e.zero_elevation_m[best.index], e.volume_wan_m3[best.index]);
    } else {
        search.add(e.zero_elevation_m[bracket - 1], e.volume_wan_m3[bracket - 1]);
        search.add(e.zero_elevation_m[bracket], e.volume_wan_m3[bracket]);
    }
}

namespace {

// A trial's volume and validity, and how far the volume may be from the
// kernel's (0: the kernel's own).
struct Evaluation {
    double volume;
    bool valid;
    double error_bound;
};

// The h₀ in (low, high) whose trial holds the target, the volumes at the ends
// lying on either side of it. Each step interpolates the inverse of the
// volume through the last three trials (a secant through the last two at
// first), and bisects the bracket wherever that guess leaves it, wherever
// three steps have not halved it, and after a guess lands on an invalid
// trial (which, as in the solver's bisection, moves the low end). On a smooth
// stretch the error falls with about the 1.8th power a step, so a bracket of
// neighbouring scanned trials takes two or three trials. It stops once the
// volume is the target to rounding or the bracket cannot shrink; empty when
// no valid trial came within the solver's tolerance (the trials between the
// two ends are invalid). `certain` is cleared when the volumes' error
// bounds leave the root less certain than kRootCertainty relative (see
// refine_crossing).
template <typename Evaluate>
std::optional<double> refine_root(Evaluate&& evaluate, double target, double low, double low_volume, double high,
                                  double high_volume, bool* certain, const KnownTrial* middle = nullptr) {
    double f_low = low_volume - target;   // < 0
    double f_high = high_volume - target;  // > 0
    double best = std::fabs(f_low) <= std::fabs(f_high) ? low : high;
    double best_f = std::fabs(f_low) <= std::fabs(f_high) ? f_low : f_high;
    double best_distance = std::fabs(best_f);
    double best_bound = 0.0;
    const double enough = 4.0 * std::numeric_limits<double>::epsilon() * std::max(1.0, std::fabs(target));
    // The last valid trials, the latest last.
    double x[3] = {low, high, 0.0}, f[3] = {f_low, f_high, 0.0};
    int known = 2;
    if (middle != nullptr && middle->valid && std::isfinite(middle->volume) && low < middle->zero_elevation_m &&
        middle->zero_elevation_m < high) {
        // A trial between the two, known already: the first guess interpolates through all three.
        const double fm = middle->volume - target;
        x[2] = middle->zero_elevation_m;
        f[2] = fm;
        known = 3;
        if (std::fabs(fm) < best_distance) {
            best = middle->zero_elevation_m;
            best_f = fm;
            best_distance = std::fabs(fm);
            best_bound = middle->error_bound;
        }
        if (fm < 0.0) {
            low = middle->zero_elevation_m;
            f_low = fm;
        } else if (fm > 0.0) {
            high = middle->zero_elevation_m;
            f_high = fm;
        }
    }
    double width = high - low;  // three steps ago
    bool bisect = false;
    for (int i = 0; i < 200 && best_distance > std::max(enough, best_bound) && best_f != 0.0; ++i) {
        if (i % 3 == 0 && i > 0) {
            if (high - low > 0.5 * width) bisect = true;
            width = high - low;
        }
        double mid = low + 0.5 * (high - low);
        if (!bisect) {
            double guess = std::numeric_limits<double>::quiet_NaN();
            if (known == 3 && f[0] != f[1] && f[0] != f[2] && f[1] != f[2]) {
                guess = x[0] * f[1] * f[2] / ((f[0] - f[1]) * (f[0] - f[2])) +
                        x[1] * f[0] * f[2] / ((f[1] - f[0]) * (f[1] - f[2])) +
                        x[2] * f[0] * f[1] / ((f[2] - f[0]) * (f[2] - f[1]));
            }
            if (!(low < guess && guess < high) && f[known - 1] != f[known - 2]) {
                const double x0 = x[known - 2], x1 = x[known - 1], f0 = f[known - 2], f1 = f[known - 1];
                guess = (x0 * f1 - x1 * f0) / (f1 - f0);
            }
            if (low < guess && guess < high) mid = guess;
        }
        if (!(low < mid && mid < high)) break;
        bisect = false;
        const Evaluation s = evaluate(mid);
        if (!s.valid || !std::isfinite(s.volume)) {
            low = mid;
            f_low = std::numeric_limits<double>::quiet_NaN();
            bisect = true;
            continue;
        }
        const double fm = s.volume - target;
        if (std::fabs(fm) < best_distance) {
            best = mid;
            best_f = fm;
            best_distance = std::fabs(fm);
            best_bound = s.error_bound;
        }
        if (fm == 0.0) break;
        if (known == 3) {
            x[0] = x[1], f[0] = f[1];
            x[1] = x[2], f[1] = f[2];
        }
        x[known == 3 ? 2 : known] = mid;
        f[known == 3 ? 2 : known] = fm;
        known = std::min(known + 1, 3);
        if (fm < 0.0) {
            low = mid;
            f_low = fm;
        } else {
            high = mid;
            f_high = fm;
        }
    }
    if (!(best_distance <= solver_tolerance(target, kDefaultRelativeTolerance))) return std::nullopt;
    if (certain != nullptr && best_bound > 0.0) {
        // How far the kernel's root may lie from `best`: the distance its
        // volume may have from the target over the volume's slope there. The
        // smaller secant from `best` to either end of the bracket bounds the
        // slope from below where the volume curve does not turn between them.
        double slope = std::numeric_limits<double>::infinity();
        if (best > low && std::isfinite(f_low)) slope = std::min(slope, (best_f - f_low) / (best - low));
        if (best < high) slope = std::min(slope, (f_high - best_f) / (high - best));
        const double reach = (best_distance + best_bound + enough) / slope;
        *certain = reach <= kRootCertainty * std::max(1.0, std::fabs(best));
    }
    return best;
}

}  // namespace

std::optional<double> refine_crossing(const TrialEvaluator& evaluator, double target, double low, double low_volume,
                                      double high, double high_volume) {
    const auto kernel = [&](double h0) {
        const TrialSummary s = evaluator.summary(h0);
        return Evaluation{s.total_volume_wan_m3, s.valid, 0.0};
    };
    return refine_root(kernel, target, low, low_volume, high, high_volume, nullptr);
}

KnownTrial estimated_trial(const TrialEvaluator& evaluator, const TrialEstimator& estimator, double h0) {
    const TrialEstimate e = estimator.estimate(h0);
    if (e.kind == TrialEstimate::Kind::Unsure) {
        const TrialSummary s = evaluator.summary(h0);
        return {h0, s.total_volume_wan_m3, s.valid, 0.0};
    }
    return {h0, e.total_volume_wan_m3, e.valid, e.error_bound};
}

std::optional<double> refine_crossing(const TrialEvaluator& evaluator, const TrialEstimator& estimator, double target,
                                      double low, double low_volume, double high, double high_volume,
                                      const KnownTrial* middle) {
    const auto estimated = [&](double h0) {
        const KnownTrial t = estimated_trial(evaluator, estimator, h0);
        return Evaluation{t.volume, t.valid, t.error_bound};
    };
    bool certain = true;
    const std::optional<double> root =
        refine_root(estimated, target, low, low_volume, high, high_volume, &certain, middle);
    if (certain) return root;
    return refine_crossing(evaluator, target, low, low_volume, high, high_volume);
}

RootSearch::Neighbours EmpiricalScan::crossing_neighbours(double target) const {
    RootSearch::Neighbours n;
    if (!scan_ || !scan_->any_valid() || !std::isfinite(target)) return n;
    if (!scan_->stored()) {
        const std::lock_guard<std::mutex> guard(lock_);
        RootSearch search(target, -1.0);
        scan_->feed(search, target);
        return search.highest_crossing();
    }
    const Crossings& c = crossings_;
    const std::vector<double>& v = c.volume_wan_m3;
    const std::size_t count = v.size();
    std::size_t after = 0;  // one past the last trial not above the target
    if (!c.suffix_min.empty()) {
        after = static_cast<std::size_t>(
            std::partition_point(c.suffix_min.begin(), c.suffix_min.end(), [&](double m) { return m <= target; }) -
            c.suffix_min.begin());
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            if (v[i] <= target) after = i + 1;
        }
    }
    if (after > 0) {
        n.found = true;
        n.position = after - 1;
        n.zero_elevation_m = c.zero_elevation_m[after - 1];
        n.total_volume_wan_m3 = v[after - 1];
        if (after < count) {
            n.has_next = true;
            n.next_zero_elevation_m = c.zero_elevation_m[after];
            n.next_total_volume_wan_m3 = v[after];
        }
    }
    return n;
}

std::optional<double> EmpiricalScan::highest_crossing(double target) const {
    const RootSearch::Neighbours n = crossing_neighbours(target);
    if (!n.found) return std::nullopt;
    if (n.total_volume_wan_m3 == target) return n.zero_elevation_m;
    if (!n.has_next) return std::nullopt;
    const KnownTrial* middle = nullptr;
    KnownTrial known{};
    if (!crossings_.middle.empty()) {
        // The trial halfway between the two, evaluated by the first year that
        // needs it and kept (any thread evaluating it finds the same).
        const std::size_t i = n.position;
        Crossings::Middle& m = crossings_.middle[i];
        const double h0 = crossings_.zero_elevation_m[i] + 0.5 * (crossings_.zero_elevation_m[i + 1] - crossings_.zero_elevation_m[i]);
        known.zero_elevation_m = h0;
        if (m.ready.load(std::memory_order_acquire)) {
            known.volume = m.volume;
            known.valid = m.valid;
            known.error_bound = m.error_bound;
        } else {
            known = estimated_trial(*evaluator_, *estimator_, h0);
            const std::lock_guard<std::mutex> guard(lock_);
            if (!m.ready.load(std::memory_order_relaxed)) {
                m.volume = known.volume;
                m.valid = known.valid;
                m.error_bound = known.error_bound;
                m.ready.store(true, std::memory_order_release);
            }
        }
        middle = &known;
    }
    return refine_crossing(*evaluator_, *estimator_, target, n.zero_elevation_m, n.total_volume_wan_m3,
                           n.next_zero_elevation_m, n.next_total_volume_wan_m3, middle);
}

SolveOutcome EmpiricalScan::solve(double target_volume_wan_m3, double relative_tolerance, bool keep_rows,
                                  bool keep_range_message) const {
    const double target = target_volume_wan_m3;
    if (target < 0.0) fail_value("目标淤积量不能为负数。");
    const double tolerance = solver_tolerance(target, relative_tolerance);
    const bool any_valid = scan_ && scan_->any_valid();
    return finish(curve_, normal_level_m_, target, tolerance, classification_, reservoir_type_, evaluator_.get(),
                  any_valid, any_valid ? scan_->smallest() : 0.0, any_valid ? scan_->largest() : 0.0,
                  normal_capacity_, [&](RootSearch& search) { feed(search, target, tolerance); }, keep_rows,
                  keep_range_message);
}

}  // namespace sediment
