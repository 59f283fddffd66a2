#include "surveys.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "area_increment.hpp"
#include "errors.hpp"
#include "fields.hpp"
#include "records/projection.hpp"

namespace sediment {
namespace {

constexpr double kKgPerTonne = 1000.0;
// The calibration factor stays within [1/kFactorBound, kFactorBound].
constexpr double kFactorBound = 1e6;
// The type fit places the measured volume to this relative tolerance: the
// fit compares placements, not the solver's rounding.
constexpr double kFitTolerance = 1e-10;
// A capacity at most this far below zero counts as zero (the leading points of a filled bottom).
constexpr double kZeroCapacity = 1e-9;

double capacity_on(const Curve& curve, double z) noexcept {
    return interpolate(curve.elevation_m, curve.capacity_wan_m3, z);
}

// The surveyed zero-capacity elevation: the highest of the leading points
// without capacity, or the bottom when the curve starts with some.
double zero_elevation_of(const Curve& curve) noexcept {
    double z = curve.elevation_m.front();
    for (std::size_t i = 0; i < curve.elevation_m.size(); ++i) {
        if (curve.capacity_wan_m3[i] > kZeroCapacity) break;
        z = curve.elevation_m[i];
    }
    return z;
}

std::optional<double> loss_against(double original, double left) {
    if (!(original > 0.0)) return std::nullopt;
    return 100.0 * (original - left) / original;
}

// The zones of a surveyed curve, the losses against the original curve's zones.
ZoneStorage survey_zones(const Curve& original, const Curve& surveyed, const ProjectionRequest& r) {
    ZoneStorage zones;
    const double level = r.normal_level_m;
    const double c0 = capacity_on(original, level);
    const double cs = capacity_on(surveyed, level);
    if (r.flood_level_m) {
        const double before = capacity_on(original, *r.flood_level_m) - c0;
        const double left = std::max(capacity_on(surveyed, *r.flood_level_m) - cs, 0.0);
        zones.flood_left_wan_m3 = left;
        zones.flood_loss_percent = loss_against(before, left);
    }
    if (r.dead_storage_level_m) {
        const double dead = std::min(*r.dead_storage_level_m, level);
        const double dead_before = capacity_on(original, dead);
        const double dead_left = std::clamp(capacity_on(surveyed, dead), 0.0, cs);
        zones.dead_left_wan_m3 = dead_left;
        zones.active_left_wan_m3 = cs - dead_left;
        zones.dead_loss_percent = loss_against(dead_before, dead_left);
        zones.active_loss_percent = loss_against(c0 - dead_before, cs - dead_left);
    }
    return zones;
}

// A year's zones placed on the surveyed curve, the losses against the original zones.
ZoneStorage zones_against_original(const Curve& original, const ProjectionRequest& r, ZoneStorage placed) {
    const double level = r.normal_level_m;
    const double c0 = capacity_on(original, level);
    if (placed.flood_left_wan_m3 && r.flood_level_m) {
        placed.flood_loss_percent = loss_against(capacity_on(original, *r.flood_level_m) - c0, *placed.flood_left_wan_m3);
    }
    if (placed.dead_left_wan_m3 && r.dead_storage_level_m) {
        const double dead_before = capacity_on(original, std::min(*r.dead_storage_level_m, level));
        placed.dead_loss_percent = loss_against(dead_before, *placed.dead_left_wan_m3);
        if (placed.active_left_wan_m3) {
            placed.active_loss_percent = loss_against(c0 - dead_before, *placed.active_left_wan_m3);
        }
    }
    return placed;
}

// The density model of a request (constant, or Miller's mean density of the
// mixture) at an age in years, t/m³.
double model_density(const ProjectionRequest& r, double years) {
    if (r.dry_density_t_m3) return *r.dry_density_t_m3;
    const MixDensity mix = mix_density(r);
    return miller_mean_density(mix.w1, mix.k, years) / kKgPerTonne;
}

std::vector<TypeFit> fit_types(const Curve& curve, const Curve& surveyed, double level, double volume,
                               std::string& best) {
    std::vector<TypeFit> fits;
    // The surveyed deposit at the original curve's levels up to the normal level.
    std::vector<double> levels;
    std::vector<double> measured;
    for (std::size_t i = 0; i < curve.elevation_m.size(); ++i) {
        const double z = curve.elevation_m[i];
        if (z > level) break;
        levels.push_back(z);
        measured.push_back(std::max(curve.capacity_wan_m3[i] - capacity_on(surveyed, z), 0.0));
    }
    const double surveyed_zero = zero_elevation_of(surveyed);
    auto score = [&](TypeFit& fit, const std::vector<DistributionRowValues>& rows, double h0) {
        double sum = 0.0;
        double largest = 0.0;
        std::size_t n = 0;
        for (const DistributionRowValues& row : rows) {
            if (row.elevation_m > level) continue;
            const double z = row.elevation_m;
            const auto at = std::lower_bound(levels.begin(), levels.end(), z);
            if (at == levels.end() || *at != z) continue;
            const double error = row.sediment_volume_wan_m3 - measured[static_cast<std::size_t>(at - levels.begin())];
            sum += error * error;
            largest = std::max(largest, std::fabs(error));
            ++n;
        }
        fit.feasible = n > 0;
        if (!fit.feasible) return;
        fit.rms_percent = 100.0 * std::sqrt(sum / static_cast<double>(n)) / volume;
        fit.max_percent = 100.0 * largest / volume;
        fit.zero_elevation_error_m = h0 - surveyed_zero;
    };
    for (int type = 1; type <= 4; ++type) {
        TypeFit fit;
        fit.method = "type-" + std::to_string(type);
        const EmpiricalScan scan(curve, level, type);
        SolveOutcome solved = scan.solve(volume, kFitTolerance);
        if (solved.ok) score(fit, solved.rows, solved.zero_capacity_elevation_m);
        fits.push_back(std::move(fit));
    }
    TypeFit increment;
    increment.method = "area-increment";
    AreaIncrementPlacement placed = place_by_area_increment(curve, level, volume, true);
    if (placed.ok) score(increment, placed.rows, placed.zero_elevation_m);
    fits.push_back(std::move(increment));
    const TypeFit* chosen = nullptr;
    for (const TypeFit& fit : fits) {
        if (fit.feasible && (chosen == nullptr || fit.rms_percent < chosen->rms_percent)) chosen = &fit;
    }
    best = chosen != nullptr ? chosen->method : std::string();
    return fits;
}

// The part of the request the calibration runs: up to the last used survey,
// placing only its last year.
ProjectionRequest calibration_settings(const ProjectionRequest& r, long long years) {
    ProjectionRequest out = r;
    out.years = years;
    out.report_every_years = years;
    out.dead_storage_level_m.reset();
    out.flood_level_m.reset();
    out.loss_thresholds_percent = {50.0};
    const auto cut = [years](std::vector<double>& series) {
        if (!series.empty()) series.resize(static_cast<std::size_t>(years));
    };
    cut(out.annual_sediment_load_series_wan_t);
    cut(out.annual_inflow_series_wan_m3);
    return out;
}

ProjectionRequest with_factor(const ProjectionRequest& r, CalibrationParameter parameter, double factor,
                              double density_scale) {
    ProjectionRequest out = r;
    if (parameter == CalibrationParameter::Load) {
        out.annual_sediment_load_wan_t *= factor;
        for (double& value : out.annual_sediment_load_series_wan_t) value *= factor;
    } else {
        out.trap_efficiency_multiplier *= factor;
    }
    if (out.dry_density_t_m3) {
        *out.dry_density_t_m3 *= density_scale;
    } else {
        out.density_multiplier *= density_scale;
    }
    return out;
}

// The calibration's fits: ln V_projected − ln V_measured at each survey of
// `chosen` as a function of u = ln(factor).
class Fitter {
public:
    Fitter(const Curve& curve, const ProjectionRequest& request, CalibrationParameter parameter, double scale,
           double last_year)
        : base_(calibration_settings(request, std::min(request.years, static_cast<long long>(std::ceil(last_year))))),
          basis_(curve, base_),
          parameter_(parameter),
          scale_(scale) {}

    [[nodiscard]] Projection chain(double u) const {
        return project_sedimentation(basis_, with_factor(base_, parameter_, std::exp(u), scale_),
                                     ProjectionDetail::Spread);
    }

    [[nodiscard]] double residual(double u, double year, double measured) const {
        return std::log(deposit_at(chain(u), year)) - std::log(measured);
    }

    [[nodiscard]] double sum_of_squares(double u, const std::vector<const SurveyMeasure*>& chosen) const {
        const Projection p = chain(u);
        double sum = 0.0;
        for (const SurveyMeasure* s : chosen) {
            const double r = std::log(deposit_at(p, s->year)) - std::log(s->deposit_wan_m3);
            sum += r * r;
        }
        return sum;
    }

    // The u at which the projection reproduces one survey's deposit; false
    // when the factor's bounds do not reach it (u is then the bound).
    bool exact(double year, double measured, double& u) const {
        double lo = 0.0;
        double hi = 0.0;
        const double bound = std::log(kFactorBound);
        const double r0 = residual(0.0, year, measured);
        if (r0 == 0.0) {
            u = 0.0;
            return true;
        }
        if (r0 < 0.0) {
            while (residual(hi, year, measured) < 0.0) {
                lo = hi;
                hi += std::log(2.0);
                if (hi > bound) {
                    u = bound;
                    return false;
                }
            }
        } else {
            while (residual(lo, year, measured) > 0.0) {
                hi = lo;
                lo -= std::log(2.0);
                if (lo < -bound) {
                    u = -bound;
                    return false;
                }
            }
        }
        // Bisection down to the last bits of u: the deposit then matches to
        // far better than 1e-9 relative.
        for (int i = 0; i < 200 && hi - lo > 1e-15 * std::max(1.0, std::fabs(lo)); ++i) {
            const double mid = 0.5 * (lo + hi);
            const double r = residual(mid, year, measured);
            if (r == 0.0) {
                lo = hi = mid;
                break;
            }
            (r < 0.0 ? lo : hi) = mid;
        }
        const double rlo = std::fabs(residual(lo, year, measured));
        const double rhi = std::fabs(residual(hi, year, measured));
        u = rlo <= rhi ? lo : hi;
        return true;
    }

    // The least-squares u over the chosen surveys; false when a bound was hit.
    bool fit(const std::vector<const SurveyMeasure*>& chosen, double& u) const {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        bool within = true;
        for (const SurveyMeasure* s : chosen) {
            double ui = 0.0;
            within = exact(s->year, s->deposit_wan_m3, ui) && within;
            lo = std::min(lo, ui);
            hi = std::max(hi, ui);
        }
        if (chosen.size() == 1 || hi - lo < 1e-15) {
            u = lo;
            return within;
        }
        // Every residual rises with u: below the smallest single-survey u all
        // are negative, above the largest all positive, so the minimum lies
        // between them. Golden-section search.
        const double g = 0.5 * (std::sqrt(5.0) - 1.0);
        double a = lo;
        double b = hi;
        double c = b - g * (b - a);
        double d = a + g * (b - a);
        double fc = sum_of_squares(c, chosen);
        double fd = sum_of_squares(d, chosen);
        for (int i = 0; i < 200 && b - a > 1e-12; ++i) {
            if (fc < fd) {
                b = d;
                d = c;
                fd = fc;
                c = b - g * (b - a);
                fc = sum_of_squares(c, chosen);
            } else {
                a = c;
                c = d;
                fc = fd;
                d = a + g * (b - a);
                fd = sum_of_squares(d, chosen);
            }
        }
        u = 0.5 * (a + b);
        return within;
    }

private:
    ProjectionRequest base_;
    ProjectionBasis basis_;
    CalibrationParameter parameter_;
    double scale_;
};

int type_of_fit(const std::string& method) {
    if (method.size() == 6 && method.rfind("type-", 0) == 0) return method[5] - '0';
    return 0;
}

bool is_report_year(long long year, const ProjectionRequest& r) noexcept {
    return year % r.report_every_years == 0 || year == r.years;
}

// The original, surveyed and projected curves at the latest survey with a
// curve, the projected deposit placed on the original curve as the
// projection places its years.
void compare_curves(const Curve& curve, const ProjectionRequest& r, const std::vector<Survey>& surveys,
                    const Projection& projection, Calibration& cal) {
    const Survey* latest = nullptr;
    for (const Survey& s : surveys) {
        if (s.curve) latest = &s;
    }
    if (latest == nullptr) return;
    const double level = r.normal_level_m;
    Calibration::CurveComparison& c = cal.comparison;
    c.year = latest->year;
    for (double z : curve.elevation_m) {
        if (z <= level) c.elevation_m.push_back(z);
    }
    for (double z : latest->curve->elevation_m) {
        if (z <= level && z >= curve.elevation_m.front()) c.elevation_m.push_back(z);
    }
    c.elevation_m.push_back(level);
    std::sort(c.elevation_m.begin(), c.elevation_m.end());
    c.elevation_m.erase(std::unique(c.elevation_m.begin(), c.elevation_m.end()), c.elevation_m.end());
    const double deposit = deposit_at(projection, latest->year);
    std::vector<double> z{curve.elevation_m.front()};
    std::vector<double> revised{0.0};
    if (deposit > 0.0) {
        const ProjectionBasis basis(curve, r);
        const YearPlacement placed = place_deposit(basis, deposit, true);
        if (placed.status == YearStatus::Ok) {
            z.clear();
            revised.clear();
            for (const DistributionRowValues& row : placed.rows) {
                z.push_back(row.elevation_m);
                revised.push_back(row.revised_capacity_wan_m3);
            }
        }
    }
    for (double at : c.elevation_m) {
        c.original_wan_m3.push_back(capacity_on(curve, at));
        c.surveyed_wan_m3.push_back(capacity_on(*latest->curve, at));
        c.projected_wan_m3.push_back(deposit > 0.0 && z.size() > 1 ? interpolate(z, revised, at)
                                                                   : capacity_on(curve, at));
    }
}

}  // namespace

// The years after the latest survey, on its curve: the trapped mass at the
// survey is its deposit times its density; each later year adds its trapping
// on the capacity left; the whole deposit compacts by the density model; the
// deposit beyond the surveyed one is placed on the surveyed curve.
SurveyContinuation::SurveyContinuation(const Curve& original, const ProjectionRequest& settings, const Survey& survey,
                                       const SurveyMeasure& measured, std::vector<SurveyWarning>& warnings)
    : original_(original), settings_(settings), surveyed_(*survey.curve), year_(survey.year),
      measured_density_(survey.density_t_m3), capacity_(measured.capacity_wan_m3), deposit_(measured.deposit_wan_m3),
      zero_elevation_(zero_elevation_of(surveyed_)) {
    // The new deposit's placement: the case's type, else the best fit.
    long long type = settings.requested_type;
    bool increment_only = false;
    if (type == 0) {
        type = type_of_fit(measured.best_fit);
        increment_only = measured.best_fit == "area-increment";
    }
    if (!increment_only) {
        try {
            ProjectionRequest on_survey = settings;
            on_survey.requested_type = type;
            basis_ = std::make_unique<ProjectionBasis>(surveyed_, on_survey);
        } catch (const NumericError& error) {
            warnings.push_back({"survey_curve_not_typed", std::string("最近一次复测的库容曲线无法按经验面积缩减法分配新增淤积（") +
                                                              error.what() + "），新增淤积改按面积增量法分配。"});
        }
    }
}

SurveyContinuation::~SurveyContinuation() = default;

int SurveyContinuation::reservoir_type() const noexcept { return basis_ ? basis_->reservoir_type() : 0; }

YearPlacement SurveyContinuation::place(double added, bool keep_rows) const {
    const double level = settings_.normal_level_m;
    YearPlacement placed;
    if (!(added > kZeroCapacity * std::max(1.0, capacity_))) {
        placed.status = YearStatus::Ok;
        // Nothing new beyond the surveyed deposit: the surveyed curve itself.
        placed.zero_elevation_m = zero_elevation_;
        if (keep_rows) {
            for (std::size_t i = 0; i < surveyed_.elevation_m.size(); ++i) {
                placed.rows.push_back({surveyed_.elevation_m[i], surveyed_.area_km2[i], surveyed_.capacity_wan_m3[i],
                                       0.0, 0.0, surveyed_.area_km2[i], surveyed_.capacity_wan_m3[i]});
            }
        }
        return placed;
    }
    if (basis_) return place_deposit(*basis_, added, keep_rows);
    return place_deposit_by_area_increment(surveyed_, level, added, keep_rows);
}

void SurveyContinuation::apply(Projection& p, const ProjectionRequest& r, bool keep_rows) const {
    const double c0 = p.initial_capacity_wan_m3;
    const double cs = capacity_;
    const double ds = deposit_;
    const double ts = year_;
    const long long first = static_cast<long long>(std::floor(ts)) + 1;
    if (first > settings_.years) return;

    const bool constant = r.dry_density_t_m3.has_value();
    const MixDensity mix = constant ? MixDensity{0.0, 0.0} : mix_density(r);
    const auto& loads = r.annual_sediment_load_series_wan_t;
    const auto& inflows = r.annual_inflow_series_wan_m3;
    double mass = ds * measured_density_.value_or(model_density(r, ts));
    double added = 0.0;  // the deposit beyond the surveyed one, at the end of the year before
    std::optional<long long> full_year;
    std::optional<double> full_fraction;
    for (long long t = first; t <= settings_.years; ++t) {
        const auto index = static_cast<std::size_t>(t - 1);
        const double load = loads.empty() ? r.annual_sediment_load_wan_t : loads[index];
        const double inflow = inflows.empty() ? r.annual_inflow_wan_m3 : inflows[index];
        const double share_of_year = std::min(static_cast<double>(t) - ts, 1.0);
        ProjectionYear y;
        y.year = t;
        y.trap_efficiency = scaled_trap_efficiency(r, cs - added, inflow);
        const double trapped = share_of_year * load * y.trap_efficiency;
        y.dry_density_t_m3 = constant ? *r.dry_density_t_m3
                                      : miller_mean_density(mix.w1, mix.k, static_cast<double>(t)) / kKgPerTonne;
        const double w = y.dry_density_t_m3;
        if (!full_year && (mass + trapped) / w - ds >= cs) {
            const double room = std::max(c0 * w - mass, 0.0);
            const double share = trapped > 0.0 ? std::min(room / trapped, 1.0) : 0.0;
            mass += share * trapped;
            full_year = t;
            full_fraction = static_cast<double>(t - 1) + share;
        } else if (!full_year) {
            mass += trapped;
        }
        y.trapped_mass_wan_t = mass;
        const bool report = is_report_year(t, settings_);
        const bool rows_kept = report && keep_rows;
        std::vector<DistributionRowValues> rows;
        if (full_year) {
            added = cs;
            y.status = YearStatus::Full;
            y.message = kFullReservoirMessage;
        } else {
            added = std::max(mass / w - ds, 0.0);
            YearPlacement placed = place(added, rows_kept || report);
            y.status = placed.status;
            y.method = placed.method;
            y.new_zero_elevation_m = placed.zero_elevation_m;
            y.message = std::move(placed.message);
            rows = std::move(placed.rows);
        }
        y.deposit_volume_wan_m3 = ds + added;
        y.remaining_capacity_wan_m3 = cs - added;
        y.capacity_loss_percent = 100.0 * y.deposit_volume_wan_m3 / c0;
        if (report) {
            for (ProjectionReport& entry : p.reports) {
                if (entry.year != t) continue;
                ProjectionYear on_survey = y;
                on_survey.deposit_volume_wan_m3 = added;
                entry.zones =
                    zones_against_original(original_, settings_, zone_storage(surveyed_, settings_, cs, on_survey, rows));
                if (keep_rows) entry.rows = std::move(rows);
            }
        }
        p.years[index] = std::move(y);
    }

    // The years reached, over the projected years and those continued. The
    // survey measured the reservoir at its year: a year before it counts only
    // where the survey agrees that it had been reached by then. Its capacity
    // left says the reservoir was not full; its loss, which loss thresholds it
    // had passed; its zero-capacity elevation, whether the deposit had reached
    // the dead-storage level.
    const ProjectionRequest& s = settings_;
    const double surveyed_loss = 100.0 * ds / c0;
    p.full_year = full_year;
    p.full_year_fraction = full_fraction;
    const bool dead_by_survey = s.dead_storage_level_m && zero_elevation_ >= *s.dead_storage_level_m;
    if (!(dead_by_survey && p.dead_storage_year && *p.dead_storage_year < first)) {
        p.dead_storage_year.reset();
        for (const ProjectionYear& y : p.years) {
            if (y.year < first) continue;
            const bool reached = y.status == YearStatus::Full ||
                                 (y.new_zero_elevation_m && s.dead_storage_level_m &&
                                  *y.new_zero_elevation_m >= *s.dead_storage_level_m);
            if (reached) {
                p.dead_storage_year = y.year;
                break;
            }
        }
    }
    auto first_loss_year = [&](double loss_percent) -> std::optional<long long> {
        const long long from = surveyed_loss >= loss_percent ? 0 : first;
        for (const ProjectionYear& y : p.years) {
            if (y.year >= from && y.capacity_loss_percent >= loss_percent) return y.year;
        }
        return std::nullopt;
    };
    p.half_life_year = first_loss_year(50.0);
    for (ThresholdYear& entry : p.threshold_years) entry.year = first_loss_year(entry.loss_percent);
}

const char* calibration_parameter_text(CalibrationParameter parameter) noexcept {
    return parameter == CalibrationParameter::Load ? "load" : "trap_efficiency";
}

CalibrationParameter calibration_parameter_of(const std::string& name) {
    if (name == "load") return CalibrationParameter::Load;
    if (name == "trap_efficiency") return CalibrationParameter::TrapEfficiency;
    fail_value("率定参数（calibration.parameter）只能为load或trap_efficiency。");
}

std::string survey_name(std::size_t index) {
    return "第" + std::to_string(index + 1) + "次复测（surveys[" + std::to_string(index) + "]）";
}

void check_calibration_options(const CalibrationOptions& options) {
    if (!(std::isfinite(options.error_cv) && options.error_cv > 0.0)) {
        fail_value("复测库容测量误差变差系数（calibration.error_cv）必须大于0。");
    }
}

namespace {
namespace survey_fields = records::survey_input;
using fields::named;
}  // namespace

void check_surveys(const Curve& curve, const ProjectionRequest& r, const std::vector<Survey>& surveys) {
    if (surveys.empty()) fail_value("复测资料（surveys）至少需要一次复测。");
    const double level = r.normal_level_m;
    double previous = 0.0;
    for (std::size_t i = 0; i < surveys.size(); ++i) {
        const Survey& s = surveys[i];
        const std::string name = survey_name(i);
        if (!(std::isfinite(s.year) && s.year > 0.0)) fail_value(name + "的" + named(survey_fields::kYear) + "必须大于0。");
        if (!(s.year > previous)) fail_value(name + "的" + named(survey_fields::kYear) + "必须大于前一次复测的年份。");
        if (s.year > static_cast<double>(r.years)) fail_value(name + "的" + named(survey_fields::kYear) + "不能超过" + named(records::projection_input::kYears) + "。");
        previous = s.year;
        if (s.curve && s.capacity_wan_m3) {
            fail_value(name + "的" + named(survey_fields::kCurve) + "与" + named(survey_fields::kCapacity) + "只能填写其一。");
        }
        if (!s.curve && !s.capacity_wan_m3) {
            fail_value(name + "须填写" + named(survey_fields::kCurve) + "或" + named(survey_fields::kCapacity) + "。");
        }
        if (s.capacity_wan_m3 && !(std::isfinite(*s.capacity_wan_m3) && *s.capacity_wan_m3 > 0.0)) {
            fail_value(name + "的" + named(survey_fields::kCapacity) + "必须大于0。");
        }
        if (s.curve) {
            try {
                validate_curve(*s.curve);
            } catch (const NumericError& error) {
                throw NumericError(error.kind(), name + "的" + named(survey_fields::kCurve) + "：" + error.what());
            }
            const Curve& c = *s.curve;
            if (!(c.elevation_m.front() < level && level <= c.elevation_m.back())) {
                fail_value(name + "的" + named(survey_fields::kCurve) + "未覆盖正常蓄水位（normal_level_m）。");
            }
            if (!(capacity_on(c, level) > 0.0)) fail_value(name + "的" + named(survey_fields::kCurve) + "在正常蓄水位以下的库容为0。");
        }
        if (s.density_t_m3 && !(std::isfinite(*s.density_t_m3) && *s.density_t_m3 > 0.0)) {
            fail_value(name + "的" + named(survey_fields::kDensity) + "必须大于0。");
        }
    }
    (void)curve;
}

double deposit_at(const Projection& projection, double year) noexcept {
    if (!(year > 0.0) || projection.years.empty()) return 0.0;
    const auto n = static_cast<double>(projection.years.size());
    const double t = std::min(year, n);
    const double whole = std::ceil(t);
    const auto k = static_cast<std::size_t>(whole);
    const double after = projection.years[k - 1].deposit_volume_wan_m3;
    const double before = k >= 2 ? projection.years[k - 2].deposit_volume_wan_m3 : 0.0;
    return before + (t - (whole - 1.0)) * (after - before);
}

ProjectionRequest calibrated_request(const ProjectionRequest& request, const Calibration& calibration) {
    return with_factor(request, calibration.parameter, calibration.factor, calibration.density_scale);
}

double survey_log_likelihood(const Projection& projection, const Calibration& calibration) {
    const double variance = std::log(1.0 + calibration.error_cv * calibration.error_cv);
    double sum = 0.0;
    for (const SurveyMeasure& s : calibration.surveys) {
        if (!s.used) continue;
        const double r = std::log(deposit_at(projection, s.year)) - std::log(s.deposit_wan_m3);
        sum -= r * r / (2.0 * variance);
    }
    return sum;
}

namespace {

std::string number_text(double value, const char* format) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Every survey measures capacity left (a surveyed capacity is > 0): a
// calibrated projection that fills the reservoir before the latest used
// survey contradicts it. The projection continued from a surveyed curve
// takes the years reached from the survey on; either way the warning says
// that one factor cannot reproduce the surveys.
struct FullYear {
    std::optional<long long> year;
    std::optional<double> fraction;
};

void warn_if_full_before_survey(const FullYear& full, Calibration& cal, bool continued) {
    const std::optional<double>& full_fraction = full.fraction;
    if (!full_fraction || !full.year) return;
    for (std::size_t i = cal.surveys.size(); i-- > 0;) {
        const SurveyMeasure& m = cal.surveys[i];
        if (!m.used) continue;
        if (*full_fraction >= m.year) return;
        cal.warnings.push_back(
            {"full_before_survey",
             "率定后的预测在第" + std::to_string(*full.year) + "年已淤满，而" + survey_name(i) + "在第" +
                 number_text(m.year, "%g") + "年实测正常蓄水位处仍有库容" + number_text(m.capacity_wan_m3, "%.2f") + "万m³：" +
                 (continued ? "淤满年份等按该次复测后的续算给出，此前各年为率定后的预测值。"
                            : "该次复测无库容曲线，各年份仍为率定后的预测值，与复测不符。") +
                 "一个率定系数无法同时复现各次复测，请核对复测资料。"});
        return;
    }
}

}  // namespace

SurveyedProjection project_with_surveys(const Curve& curve, const ProjectionRequest& request,
                                        const std::vector<Survey>& surveys, const CalibrationOptions& options) {
    validate_curve(curve);
    check_projection_request(curve, request);
    check_surveys(curve, request, surveys);
    check_calibration_options(options);
    SurveyedProjection out;
    Calibration& cal = out.calibration;
    cal.parameter = options.parameter;
    cal.error_cv = options.error_cv;
    const double level = request.normal_level_m;
    const double c0 = capacity_on(curve, level);
    if (!(c0 > 0.0)) fail_value("正常蓄水位以下的库容为0，无法进行淤积预测。");
    cal.reservoir_type = EmpiricalScan(curve, level, request.requested_type).reservoir_type();

    // What each survey measured.
    double previous_capacity = c0;
    for (std::size_t i = 0; i < surveys.size(); ++i) {
        const Survey& s = surveys[i];
        SurveyMeasure m;
        m.year = s.year;
        m.capacity_wan_m3 = s.curve ? capacity_on(*s.curve, level) : *s.capacity_wan_m3;
        m.deposit_wan_m3 = c0 - m.capacity_wan_m3;
        m.loss_percent = 100.0 * m.deposit_wan_m3 / c0;
        if (!(m.capacity_wan_m3 < c0) || m.capacity_wan_m3 > previous_capacity) {
            m.used = false;
            cal.warnings.push_back({"survey_capacity_rises", survey_name(i) +
                                                                 "的正常蓄水位处库容大于原始库容或前一次复测的库容，已保留但不参与率定。"});
        }
        previous_capacity = std::min(previous_capacity, m.capacity_wan_m3);
        if (s.curve) {
            m.zero_elevation_m = zero_elevation_of(*s.curve);
            m.zones = survey_zones(curve, *s.curve, request);
            if (m.deposit_wan_m3 > 0.0) m.type_fit = fit_types(curve, *s.curve, level, m.deposit_wan_m3, m.best_fit);
        }
        cal.surveys.push_back(std::move(m));
    }
    // A measured density (the latest) scales the density model at its survey's age.
    for (std::size_t i = surveys.size(); i-- > 0;) {
        if (surveys[i].density_t_m3 && cal.surveys[i].used) {
            cal.density_scale = *surveys[i].density_t_m3 / model_density(request, surveys[i].year);
            break;
        }
    }
    for (std::size_t i = 0; i < surveys.size(); ++i) {
        SurveyMeasure& m = cal.surveys[i];
        m.measured_density = surveys[i].density_t_m3.has_value();
        m.density_t_m3 = m.measured_density ? *surveys[i].density_t_m3
                                             : cal.density_scale * model_density(request, surveys[i].year);
        m.mass_wan_t = m.deposit_wan_m3 * m.density_t_m3;
    }
    double from = 0.0;
    double deposit_before = 0.0;
    double mass_before = 0.0;
    for (const SurveyMeasure& m : cal.surveys) {
        const double span = m.year - from;
        cal.intervals.push_back({from, m.year, (m.deposit_wan_m3 - deposit_before) / span,
                                 (m.mass_wan_t - mass_before) / span});
        from = m.year;
        deposit_before = m.deposit_wan_m3;
        mass_before = m.mass_wan_t;
    }

    // The calibration.
    std::vector<const SurveyMeasure*> used;
    for (const SurveyMeasure& m : cal.surveys) {
        if (m.used) used.push_back(&m);
    }
    if (used.empty()) {
        cal.warnings.push_back({"no_survey_used", "没有可用于率定的复测资料，淤积预测未经率定。"});
    } else {
        const Fitter fitter(curve, request, cal.parameter, cal.density_scale, used.back()->year);
        double u = 0.0;
        if (!fitter.fit(used, u)) {
            cal.warnings.push_back({"calibration_bound", "率定系数达到上下限（1e-6～1e6）仍无法复现复测淤积量，请检查复测资料与拦沙率。"});
        }
        cal.factor = std::exp(u);
        if (used.size() >= 2) {
            std::vector<const SurveyMeasure*> earlier(used.begin(), used.end() - 1);
            double uh = 0.0;
            fitter.fit(earlier, uh);
            const SurveyMeasure& last = *used.back();
            cal.hindcast_error_percent =
                100.0 * (deposit_at(fitter.chain(uh), last.year) / last.deposit_wan_m3 - 1.0);
        }
    }
    cal.calibrated_load_wan_t = cal.parameter == CalibrationParameter::Load
                                    ? request.annual_sediment_load_wan_t * cal.factor
                                    : request.annual_sediment_load_wan_t;

    // The calibrated projection, continued from the latest survey with a curve.
    out.request = calibrated_request(request, cal);
    out.projection = project_sedimentation(curve, out.request);
    for (SurveyMeasure& m : cal.surveys) {
        m.projected_deposit_wan_m3 = deposit_at(out.projection, m.year);
        if (m.deposit_wan_m3 > 0.0) m.residual_percent = 100.0 * (m.projected_deposit_wan_m3 / m.deposit_wan_m3 - 1.0);
    }
    for (auto it = cal.surveys.rbegin(); it != cal.surveys.rend(); ++it) {
        if (!it->best_fit.empty()) {
            cal.best_fit = it->best_fit;
            break;
        }
    }
    compare_curves(curve, out.request, surveys, out.projection, cal);
    const Survey& latest = surveys.back();
    const SurveyMeasure& latest_measure = cal.surveys.back();
    const FullYear hindcast_full{out.projection.full_year, out.projection.full_year_fraction};
    const bool continued = latest.curve && latest_measure.used;
    if (continued) {
        cal.start_year = latest.year;
        const SurveyContinuation continuation(curve, out.request, latest, latest_measure, cal.warnings);
        cal.continued_type = continuation.reservoir_type();
        continuation.apply(out.projection, out.request, true);
    }
    warn_if_full_before_survey(hindcast_full, cal, continued);
    return out;
}

}  // namespace sediment
