#include "projection.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "area_increment.hpp"
#include "errors.hpp"
#include "fields.hpp"
#include "records/projection.hpp"

namespace sediment {
namespace {

using fields::named;
namespace input = records::projection_input;

// Lara and Pemberton (1963), kg/m³, by operation type: 1 sediment always or
// nearly always submerged, 2 moderate to considerable drawdown, 3 reservoir
// normally empty, 4 riverbed sediments.
constexpr std::array<DensityCoefficients, 4> kDensityTable = {{
    {416.0, 1120.0, 1550.0, 256.0, 91.0, 0.0},
    {561.0, 1140.0, 1550.0, 135.0, 29.0, 0.0},
    {641.0, 1150.0, 1550.0, 0.0, 0.0, 0.0},
    {961.0, 1170.0, 1550.0, 0.0, 0.0, 0.0},
}};

constexpr double kKgPerTonne = 1000.0;

const char* const kFull = kFullReservoirMessage;

bool positive(double value) noexcept { return std::isfinite(value) && value > 0.0; }

void check_positive(double value, const std::string& message) {
    if (!positive(value)) fail_value(message);
}

void check_fraction(double value, const std::string& message) {
    if (!(value >= 0.0 && value <= 1.0)) fail_value(message);
}

bool is_report_year(long long year, const ProjectionRequest& r) noexcept {
    return year % r.report_every_years == 0 || year == r.years;
}

}  // namespace

std::string operation_type_message() {
    return fields::one_of(records::projection_input::kOperationType, records::kOperationTypes);
}

const DensityCoefficients& density_coefficients(int operation_type) {
    if (!is_operation_type(operation_type)) fail_value(operation_type_message());
    return kDensityTable[static_cast<std::size_t>(operation_type - 1)];
}

double miller_mean_density(double w1, double k, long long year) noexcept {
    return miller_mean_density(w1, k, static_cast<double>(year));
}

double miller_compaction(double years) noexcept { return years / (years - 1.0) * std::log(years) - 1.0; }

double miller_mean_density(double w1, double k, double years, double compaction) noexcept {
    if (!(years > 1.0)) return w1;
    return w1 + 0.4343 * k * compaction;
}

double miller_mean_density(double w1, double k, double years) noexcept {
    return miller_mean_density(w1, k, years, years > 1.0 ? miller_compaction(years) : 0.0);
}

MixDensity mix_density(const ProjectionRequest& r) {
    const DensityCoefficients& c = density_coefficients(static_cast<int>(r.operation_type));
    const double m = r.density_multiplier;
    return {(r.clay_fraction * c.w1_clay + r.silt_fraction * c.w1_silt + r.sand_fraction * c.w1_sand) * m,
            (r.clay_fraction * c.k_clay + r.silt_fraction * c.k_silt + r.sand_fraction * c.k_sand) * m};
}

std::string years_message() {
    return named(input::kYears) + "必须为1～" + std::to_string(kMaxProjectionYears) + "的整数年。";
}

std::string report_every_message() { return named(input::kReportEvery) + "必须为不小于1的整数年。"; }

void check_years(long long years) {
    if (years < 1 || years > kMaxProjectionYears) fail_value(years_message());
}

void check_report_every(long long every) {
    if (every < 1) fail_value(report_every_message());
}

SmallVolumeMethod small_volume_method_of(std::string_view name) {
    const auto& methods = records::kSmallVolumeMethods;
    if (const fields::Choice* method = fields::find_choice(methods, name)) {
        return static_cast<SmallVolumeMethod>(method - std::begin(methods));
    }
    fail_value(fields::one_of(records::projection_input::kSmallVolume, methods));
}

const char* year_status_text(YearStatus status) noexcept {
    switch (status) {
        case YearStatus::Ok: return "ok";
        case YearStatus::Infeasible: return "infeasible";
        case YearStatus::Full: return "full";
    }
    return "";
}

const char* placement_method_text(PlacementMethod method) noexcept {
    switch (method) {
        case PlacementMethod::None: return "none";
        case PlacementMethod::AreaReduction: return "area-reduction";
        case PlacementMethod::AreaIncrement: return "area-increment";
    }
    return "";
}

namespace {

// A series of one value per year, each finite and positive, whose sum stays finite.
// `quantity` names what the sum is of (沙量, 水量).
void check_series(const std::vector<double>& series, long long years, const fields::Field& field,
                  const char* quantity) {
    if (series.empty()) return;
    if (static_cast<long long>(series.size()) != years) {
        fail_value(named(field) + "的个数必须等于" + named(input::kYears) + "。");
    }
    double sum = 0.0;
    for (double value : series) {
        if (!positive(value)) fail_value(named(field) + "的每个值都必须大于0。");
        sum += value;
    }
    if (!std::isfinite(sum)) fail_value(named(field) + "过大：预测期内的累计" + quantity + "超出数值范围。");
}

// The values the yearly chain reads from its own request, for `years` years.
void check_chain_fields(const ProjectionRequest& r, long long years) {
    if (r.annual_sediment_load_series_wan_t.empty()) {
        check_positive(r.annual_sediment_load_wan_t, named(input::kLoad) + "必须大于0。");
        // The trapped mass is at most the load of the whole period.
        if (!std::isfinite(r.annual_sediment_load_wan_t * static_cast<double>(years))) {
            fail_value(named(input::kLoad) + "过大：预测期内的累计沙量超出数值范围。");
        }
    }
    if (r.annual_inflow_series_wan_m3.empty()) {
        check_positive(r.annual_inflow_wan_m3, named(input::kInflow) + "必须大于0。");
    }
    if (!(r.brune_a_percent > 0.0 && r.brune_a_percent <= 100.0)) {
        fail_value(named(input::kBruneA) + "应大于0且不超过100。");
    }
    check_positive(r.brune_b, named(input::kBruneB) + "必须大于0。");
    if (r.dry_density_t_m3) {
        check_positive(*r.dry_density_t_m3, named(input::kDryDensity) + "必须大于0。");
    } else {
        check_fraction(r.clay_fraction, named(input::kClay) + "应在0～1之间。");
        check_fraction(r.silt_fraction, named(input::kSilt) + "应在0～1之间。");
        check_fraction(r.sand_fraction, named(input::kSand) + "应在0～1之间。");
        const double sum = r.clay_fraction + r.silt_fraction + r.sand_fraction;
        if (!(std::fabs(sum - 1.0) <= kFractionSumAllowance)) fail_value("黏土、粉砂、砂比例之和必须为1。");
        if (!is_operation_type(r.operation_type)) fail_value(operation_type_message());
        check_positive(r.density_multiplier, "干密度倍数（density_multiplier）必须大于0。");
        // Miller's density rises with the years: the first and the last bound it.
        const MixDensity mix = mix_density(r);
        const double first = mix.w1 / kKgPerTonne;
        const double last = miller_mean_density(mix.w1, mix.k, years) / kKgPerTonne;
        if (!(first > 0.0 && std::isfinite(last))) fail_value("干密度倍数（density_multiplier）使淤积物干密度超出数值范围。");
    }
    check_series(r.annual_sediment_load_series_wan_t, years, input::kLoadSeries, "沙量");
    check_series(r.annual_inflow_series_wan_m3, years, input::kInflowSeries, "水量");
}

// The values the basis keeps.
void check_basis_fields(const Curve& curve, const ProjectionRequest& r) {
    check_years(r.years);
    check_report_every(r.report_every_years);
    const long long reports = r.years / r.report_every_years + (r.years % r.report_every_years != 0 ? 1 : 0);
    if (reports * static_cast<long long>(curve.elevation_m.size()) > kMaxReportedRows) {
        fail_value(named(input::kReportEvery) + "过小：报告年份数乘以库容曲线点数不能超过" + std::to_string(kMaxReportedRows) +
                   "。");
    }
    const double bottom = curve.elevation_m.front();
    const double top = curve.elevation_m.back();
    if (r.dead_storage_level_m) {
        const double level = *r.dead_storage_level_m;
        if (!(bottom <= level && level <= top)) fail_value(named(input::kDeadStorage) + "不在库容曲线高程范围内。");
    }
    if (r.flood_level_m) {
        const double level = *r.flood_level_m;
        if (!(level > r.normal_level_m)) fail_value(named(input::kFloodLevel) + "必须高于正常蓄水位（normal_level_m）。");
        if (!(level <= top)) fail_value(named(input::kFloodLevel) + "不在库容曲线高程范围内。");
    }
    for (double threshold : r.loss_thresholds_percent) {
        if (!(threshold > 0.0 && threshold <= 100.0)) {
            fail_value(named(input::kThresholds) + "的每个值都应大于0且不超过100。");
        }
    }
}

// Whether the table of every valid trial passes its check (no revised area
// below -1e-7 km², no revised capacity below -1e-5 万m³) whatever its h₀.
// At a curve point up to H the table reads the trial at one of its levels:
// filled (revised 0), or a deposit whose area exceeds the original by at most
// the geometry allowance and whose cumulative volume is capped at the
// original capacity. Above H it holds no area and the whole deposit, at most
// C₀. So only a point above H holding less than C₀, or one within 1e-10 m of
// H (read at H's deposit area), can fail it.
bool valid_tables_pass_check(const Curve& curve, double level, double c0) {
    for (std::size_t i = 0; i < curve.elevation_m.size(); ++i) {
        const double z = curve.elevation_m[i];
        if (z > level && (z <= level + 1e-10 || curve.capacity_wan_m3[i] < c0)) return false;
    }
    return true;
}

// A validated copy of the curve, once the request has been checked.
std::unique_ptr<const Curve> checked_copy(const Curve& curve, const ProjectionRequest& request) {
    validate_curve(curve);
    check_projection_request(curve, request);
    return std::make_unique<const Curve>(curve);
}

double capacity_at(const Curve& curve, double z) noexcept {
    return interpolate(curve.elevation_m, curve.capacity_wan_m3, z);
}

std::optional<double> loss_percent(double original, double left) {
    if (!(original > 0.0)) return std::nullopt;
    return 100.0 * (original - left) / original;
}

}  // namespace

// The zones of a year from its placement: the deposit's cumulative volume
// S(z) is the original capacity up to h₀, the table's value at the curve
// points between h₀ and H, the whole deposit at H, linear in between (as
// the table's capacities are).
ZoneStorage zone_storage(const Curve& curve, const ProjectionRequest& settings, double c0, const ProjectionYear& y,
                         const std::vector<DistributionRowValues>& rows) {
    ZoneStorage zones;
    const double level = settings.normal_level_m;
    const bool full = y.status == YearStatus::Full;
    if (settings.flood_level_m) {
        // Every method places the deposit below the normal level.
        const double original = capacity_at(curve, *settings.flood_level_m) - c0;
        zones.flood_left_wan_m3 = original;
        zones.flood_loss_percent = loss_percent(original, original);
    }
    if (!settings.dead_storage_level_m || !(full || y.new_zero_elevation_m)) return zones;
    const double dead = std::min(*settings.dead_storage_level_m, level);
    const double dead_original = capacity_at(curve, dead);
    const double active_original = c0 - dead_original;
    const double left = c0 - y.deposit_volume_wan_m3;
    double dead_left = 0.0;
    if (!full && dead > *y.new_zero_elevation_m) {
        const double h0 = *y.new_zero_elevation_m;
        std::vector<double> z{h0};
        std::vector<double> s{capacity_at(curve, h0)};
        for (const DistributionRowValues& row : rows) {
            if (row.elevation_m > h0 && row.elevation_m < level) {
                z.push_back(row.elevation_m);
                s.push_back(row.sediment_volume_wan_m3);
            }
        }
        z.push_back(level);
        s.push_back(y.deposit_volume_wan_m3);
        dead_left = std::clamp(dead_original - interpolate(z, s, dead), 0.0, left);
    }
    zones.dead_left_wan_m3 = dead_left;
    zones.active_left_wan_m3 = left - dead_left;
    zones.dead_loss_percent = loss_percent(dead_original, dead_left);
    zones.active_loss_percent = loss_percent(active_original, left - dead_left);
    return zones;
}

namespace {

const char* const kDeadAtBottom = "死水位不高于库底，死库容为0，死库容淤满年份记为第1年。";
const char* const kTransition =
    "淤积量处于面积增量法向经验面积缩减法的过渡段：各高程以下与以上的淤积量均不少于按面积增量法分配最小可分配淤积量时的淤积量。";

// Area reduction of a volume at the highest crossing (see place_deposit).
struct Reduction {
    bool ok = false;
    double zero_elevation_m = 0.0;
    std::vector<DistributionRowValues> rows;
    SolveOutcome solved;  // the single solve, for its range and messages
};

// A volume with a crossing lies within the solver's range and has a root
// there, so the single solve is needed only without one (for its outcome:
// a trial within its tolerance, or the range and the message). The table of
// the crossing's trial is built when kept, and otherwise only where its check
// could fail (see tables_pass_check).
Reduction area_reduction(const Curve& curve, double level, const EmpiricalScan& scan, double volume, bool keep_rows,
                         bool tables_pass_check) {
    Reduction out;
    if (const std::optional<double> crossing = scan.highest_crossing(volume)) {
        if (keep_rows || !tables_pass_check) {
            // Checked, as the single solve's table is.
            const Trial trial = scan.evaluator()->trial(*crossing);
            std::vector<DistributionRowValues> rows = distribution_rows(
                curve, level, trial.total_volume_wan_m3, trial.levels, trial.sediment_area, trial.sediment_volume);
            if (keep_rows) out.rows = std::move(rows);
        }
        out.ok = true;
        out.zero_elevation_m = *crossing;
        out.solved.ok = true;
        out.solved.message = solved_message();
        return out;
    }
    out.solved = scan.solve(volume, kDefaultRelativeTolerance, keep_rows, false);
    if (!out.solved.ok) return out;
    out.ok = true;
    out.zero_elevation_m = out.solved.zero_capacity_elevation_m;
    out.rows = std::move(out.solved.rows);
    return out;
}

// The area-reduction table held, at every curve point, between the
// area-increment table of m (below) and that table plus `grown` (above).
std::vector<DistributionRowValues> bounded_rows(const std::vector<DistributionRowValues>& increment,
                                                std::vector<DistributionRowValues> reduction, double grown) {
    for (std::size_t i = 0; i < reduction.size() && i < increment.size(); ++i) {
        const DistributionRowValues& low = increment[i];
        const double high = low.sediment_volume_wan_m3 + grown;
        if (reduction[i].sediment_volume_wan_m3 < low.sediment_volume_wan_m3) {
            reduction[i] = low;
        } else if (reduction[i].sediment_volume_wan_m3 > high) {
            // The area-increment layer there, with the whole growth below the point.
            DistributionRowValues row = low;
            row.sediment_volume_wan_m3 = high;
            row.revised_capacity_wan_m3 = std::max(row.original_capacity_wan_m3 - high, 0.0);
            reduction[i] = row;
        }
    }
    return reduction;
}

// The highest level up to which the area-increment deposit of m, grown by
// `grown` above it, fills the reservoir.
double filled_by_growth(const MethodTransition& t, double grown) {
    const std::vector<double>& z = t.left_elevation_m;
    const std::vector<double>& left = t.left_capacity_wan_m3;
    if (grown >= left.back()) return z.back();
    const auto after = std::upper_bound(left.begin(), left.end(), grown);
    const std::size_t k = static_cast<std::size_t>(after - left.begin());  // left[k − 1] ≤ grown < left[k]
    const double share = (grown - left[k - 1]) / (left[k] - left[k - 1]);
    return z[k - 1] + share * (z[k] - z[k - 1]);
}

// The h₀ of a year placed within the bounds: filled where the area-increment
// deposit of m is, or where area reduction fills and the growth reaches.
double bounded_zero_elevation(const MethodTransition& t, double reduction_h0, double grown) {
    return std::max(t.increment_zero_elevation_m, std::min(reduction_h0, filled_by_growth(t, grown)));
}

// m and the area-increment deposit of m, once per basis.
MethodTransition method_transition(const Curve& curve, const ProjectionRequest& settings, const EmpiricalScan& scan,
                                   double c0) {
    MethodTransition t;
    if (settings.small_volume_method != SmallVolumeMethod::AreaIncrement) return t;
    const double level = settings.normal_level_m;
    const double m = scan.solve(0.0, kDefaultRelativeTolerance, false, false).feasible_min_wan_m3;
    if (!(m > 0.0 && m < c0)) return t;
    AreaIncrementPlacement increment = place_by_area_increment(curve, level, m, true);
    if (!increment.ok) return t;
    t.smallest = m;
    t.increment_zero_elevation_m = increment.zero_elevation_m;
    t.increment_rows = std::move(increment.rows);
    // Its capacity left: 0 at its h₀, the table's at the points above, up to H.
    t.left_elevation_m.push_back(t.increment_zero_elevation_m);
    t.left_capacity_wan_m3.push_back(0.0);
    for (const DistributionRowValues& row : t.increment_rows) {
        if (row.elevation_m > t.increment_zero_elevation_m && row.elevation_m < level) {
            t.left_elevation_m.push_back(row.elevation_m);
            t.left_capacity_wan_m3.push_back(std::max(row.revised_capacity_wan_m3, t.left_capacity_wan_m3.back()));
        }
    }
    t.left_elevation_m.push_back(level);
    t.left_capacity_wan_m3.push_back(std::max(c0 - m, t.left_capacity_wan_m3.back()));
    // Strictly rising for the inverse interpolation (flat stretches hold no growth).
    for (std::size_t i = 1; i < t.left_capacity_wan_m3.size(); ++i) {
        if (!(t.left_capacity_wan_m3[i] > t.left_capacity_wan_m3[i - 1])) {
            t.left_capacity_wan_m3[i] = std::nextafter(t.left_capacity_wan_m3[i - 1], std::numeric_limits<double>::infinity());
        }
    }
    t.active = true;
    return t;
}

// V_c: the first volume whose area-reduction deposit lies within the bounds
// by itself (+∞ when none does).
double first_unbounded_volume(const Curve& curve, double level, const EmpiricalScan& scan, double c0,
                              const MethodTransition& t) {
    const double m = t.smallest;
    auto within = [&](double volume) {
        try {
            const Reduction r = area_reduction(curve, level, scan, volume, true, false);
            if (!r.ok || r.rows.size() != t.increment_rows.size()) return false;
            if (bounded_zero_elevation(t, r.zero_elevation_m, volume - m) != r.zero_elevation_m) return false;
            for (std::size_t i = 0; i < r.rows.size(); ++i) {
                const double low = t.increment_rows[i].sediment_volume_wan_m3;
                const double got = r.rows[i].sediment_volume_wan_m3;
                if (got < low || got > low + (volume - m)) return false;
            }
            return true;
        } catch (const NumericError&) {
            return false;
        }
    };
    // (Volumes near C₀ may lie above every trial's: the first one of a coarse
    // sweep within the bounds brackets V_c.)
    constexpr int kSweep = 16;
    double low = m;
    for (int k = 1; k <= kSweep; ++k) {
        const double volume = m + (c0 - m) * static_cast<double>(k) / (kSweep + 1);
        if (!within(volume)) {
            low = volume;
            continue;
        }
        double high = volume;
        for (int i = 0; i < 200 && high - low > 1e-10 * c0; ++i) {
            const double mid = low + 0.5 * (high - low);
            (within(mid) ? high : low) = mid;
        }
        return high;
    }
    return std::numeric_limits<double>::infinity();
}

}  // namespace

double transition_zero_elevation(const MethodTransition& t, double reduction_h0, double volume) {
    return bounded_zero_elevation(t, reduction_h0, volume - t.smallest);
}

std::vector<DistributionRowValues> transition_rows(const MethodTransition& t,
                                                   std::vector<DistributionRowValues> reduction, double volume) {
    return bounded_rows(t.increment_rows, std::move(reduction), volume - t.smallest);
}

YearPlacement place_deposit(const ProjectionBasis& basis, double volume, bool keep_rows) {
    const Curve& curve = basis.curve();
    const ProjectionRequest& settings = basis.settings();
    const double level = settings.normal_level_m;
    const MethodTransition& t = basis.transition();
    YearPlacement out;
    auto increment = [&] {
        return place_deposit_by_area_increment(curve, level, volume, keep_rows, &basis.increment_index());
    };
    if (t.active && volume < t.smallest) return increment();
    Reduction r = area_reduction(curve, level, basis.scan(), volume, keep_rows, basis.tables_pass_check());
    if (r.ok) {
        out.status = YearStatus::Ok;
        out.method = PlacementMethod::AreaReduction;
        out.zero_elevation_m = r.zero_elevation_m;
        out.message = std::move(r.solved.message);
        out.rows = std::move(r.rows);
        if (t.active && volume < basis.unbounded_volume()) {
            out.message = kTransition;
            out.zero_elevation_m = transition_zero_elevation(t, r.zero_elevation_m, volume);
            if (keep_rows) out.rows = transition_rows(t, std::move(out.rows), volume);
        }
        return out;
    }
    const SolveOutcome& solved = r.solved;
    if (settings.small_volume_method == SmallVolumeMethod::AreaIncrement &&
        (std::isnan(solved.feasible_min_wan_m3) || volume < solved.feasible_min_wan_m3)) {
        return increment();
    }
    out.status = YearStatus::Infeasible;
    out.message = solved.out_of_range ? out_of_range_message(volume, solved.reservoir_type, solved.feasible_min_wan_m3,
                                                             solved.feasible_max_wan_m3)
                                      : solved.message;
    return out;
}

YearPlacement place_deposit_by_area_increment(const Curve& curve, double normal_level_m, double volume,
                                              bool keep_rows, const AreaIncrementIndex* index) {
    YearPlacement y;
    AreaIncrementPlacement placed = place_by_area_increment(curve, normal_level_m, volume, keep_rows, index);
    y.status = placed.ok ? YearStatus::Ok : YearStatus::Infeasible;
    y.message = std::move(placed.message);
    if (placed.ok) {
        y.method = PlacementMethod::AreaIncrement;
        y.zero_elevation_m = placed.zero_elevation_m;
        y.rows = std::move(placed.rows);
    }
    return y;
}

double scaled_trap_efficiency(const ProjectionRequest& request, double capacity_left_wan_m3, double inflow_wan_m3) {
    const double te = trap_efficiency(request.trap_curve, capacity_left_wan_m3 > 0.0 ? capacity_left_wan_m3 : 0.0,
                                      inflow_wan_m3, request.brune_a_percent, request.brune_b);
    if (request.trap_efficiency_multiplier == 1.0) return te;
    return std::min(request.trap_efficiency_multiplier * te, 1.0);
}

void check_projection_request(const Curve& curve, const ProjectionRequest& r) {
    check_chain_fields(r, r.years);
    check_basis_fields(curve, r);
}

ProjectionBasis::ProjectionBasis(const Curve& curve, const ProjectionRequest& request)
    : curve_(checked_copy(curve, request)),
      settings_(request),
      // The candidate scan does not depend on the target volume: one scan serves every year.
      scan_(*curve_, request.normal_level_m, request.requested_type),
      c0_(interpolate_curve(*curve_, request.normal_level_m).capacity_wan_m3) {
    if (!(c0_ > 0.0)) fail_value("正常蓄水位以下的库容为0，无法进行淤积预测。");
    tables_pass_check_ = valid_tables_pass_check(*curve_, request.normal_level_m, c0_);
    increment_index_ = area_increment_index(*curve_, request.normal_level_m);
    compaction_.assign(static_cast<std::size_t>(request.years) + 1, 0.0);
    for (long long t = 2; t <= request.years; ++t) {
        compaction_[static_cast<std::size_t>(t)] = miller_compaction(static_cast<double>(t));
    }
    // Where the area-increment method hands over to area reduction, once.
    transition_ = method_transition(*curve_, settings_, scan_, c0_);
}

double ProjectionBasis::unbounded_volume() const {
    // Found the first time a year reaches m, by whichever thread.
    std::call_once(unbounded_once_, [this] {
        unbounded_ = first_unbounded_volume(*curve_, settings_.normal_level_m, scan_, c0_, transition_);
    });
    return unbounded_;
}

Projection project_sedimentation(const ProjectionBasis& basis, const ProjectionRequest& request,
                                 ProjectionDetail detail) {
    const ProjectionRequest& settings = basis.settings();
    check_chain_fields(request, settings.years);
    const Curve& curve = basis.curve();
    Projection out;
    out.reservoir_type = basis.reservoir_type();
    const double c0 = basis.initial_capacity_wan_m3();
    out.initial_capacity_wan_m3 = c0;
    const bool dead_at_bottom =
        settings.dead_storage_level_m && *settings.dead_storage_level_m <= curve.elevation_m.front();
    if (dead_at_bottom) {
        out.dead_storage_year = 1;
        out.dead_storage_message = kDeadAtBottom;
    }

    const bool constant = request.dry_density_t_m3.has_value();
    const MixDensity mix = constant ? MixDensity{0.0, 0.0} : mix_density(request);
    const auto& loads = request.annual_sediment_load_series_wan_t;
    const auto& inflows = request.annual_inflow_series_wan_m3;
    const bool spread = detail == ProjectionDetail::Spread;

    out.years.reserve(static_cast<std::size_t>(settings.years));
    double previous_volume = 0.0;  // V at the end of the year before
    double mass = 0.0;
    for (long long t = 1; t <= settings.years; ++t) {
        const auto index = static_cast<std::size_t>(t - 1);
        const double load = loads.empty() ? request.annual_sediment_load_wan_t : loads[index];
        const double inflow = inflows.empty() ? request.annual_inflow_wan_m3 : inflows[index];
        ProjectionYear y;
        y.year = t;
        // On the capacity left at the start of the year.
        const double capacity_left = c0 - previous_volume;
        y.trap_efficiency = scaled_trap_efficiency(request, capacity_left, inflow);
        const double trapped = load * y.trap_efficiency;
        y.dry_density_t_m3 =
            constant ? *request.dry_density_t_m3
                     : miller_mean_density(mix.w1, mix.k, static_cast<double>(t), basis.compaction(t)) / kKgPerTonne;
        const double w = y.dry_density_t_m3;

        const bool report = is_report_year(t, settings);
        // The dead-storage year is the first year placed at or above the
        // dead level: until then every year is placed.
        const bool placed_year = !spread || report || (settings.dead_storage_level_m && !out.dead_storage_year);
        const bool keep_rows = report && !spread;
        std::vector<DistributionRowValues> rows;
        if (!out.full_year && (mass + trapped) / w >= c0) {
            // The space left, at this year's density, takes only part of what the year brings.
            const double before = mass / w;
            const double brought = trapped / w;
            const double room = before < c0 ? c0 - before : 0.0;
            const double share = brought > 0.0 ? std::min(room / brought, 1.0) : 0.0;
            mass += share * trapped;
            out.full_year = t;
            out.full_year_fraction = static_cast<double>(t - 1) + share;
        } else if (!out.full_year) {
            mass += trapped;
        }
        y.trapped_mass_wan_t = mass;
        if (out.full_year) {
            // Full from then on: nothing more is trapped, the deposit is C₀.
            y.deposit_volume_wan_m3 = c0;
            y.status = YearStatus::Full;
            y.remaining_capacity_wan_m3 = 0.0;
            y.capacity_loss_percent = 100.0;
            y.message = kFull;
        } else {
            y.deposit_volume_wan_m3 = mass / w;
            y.remaining_capacity_wan_m3 = c0 - y.deposit_volume_wan_m3;
            y.capacity_loss_percent = 100.0 * y.deposit_volume_wan_m3 / c0;
        }
        if (!out.full_year && placed_year) {
            YearPlacement placed = place_deposit(basis, y.deposit_volume_wan_m3, keep_rows);
            y.status = placed.status;
            y.method = placed.method;
            y.new_zero_elevation_m = placed.zero_elevation_m;
            y.message = std::move(placed.message);
            rows = std::move(placed.rows);
        }
        // Without a dead level there is no dead-storage year, not even the full one.
        const bool reached = settings.dead_storage_level_m &&
                             (y.status == YearStatus::Full ||
                              (y.new_zero_elevation_m && *y.new_zero_elevation_m >= *settings.dead_storage_level_m));
        if (reached && !out.dead_storage_year) out.dead_storage_year = t;
        if (!out.half_life_year && y.capacity_loss_percent >= 50.0) out.half_life_year = t;
        if (report && spread) {
            out.reports.push_back(ProjectionReport{t, {}, {}});
        } else if (report) {
            ProjectionReport entry{t, {}, zone_storage(curve, settings, c0, y, rows)};
            if (detail == ProjectionDetail::Full) entry.rows = std::move(rows);
            out.reports.push_back(std::move(entry));
        }
        previous_volume = y.deposit_volume_wan_m3;
        out.years.push_back(std::move(y));
    }
    for (double threshold : settings.loss_thresholds_percent) {
        ThresholdYear entry{threshold, std::nullopt};
        for (const ProjectionYear& y : out.years) {
            if (y.capacity_loss_percent >= threshold) {
                entry.year = y.year;
                break;
            }
        }
        out.threshold_years.push_back(entry);
    }
    return out;
}

Projection project_sedimentation(const Curve& curve, const ProjectionRequest& request) {
    const ProjectionBasis basis(curve, request);
    return project_sedimentation(basis, request);
}

}  // namespace sediment
