#include "projection.hpp"

#include <array>
#include <cmath>

#include "errors.hpp"

namespace sediment {
namespace {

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

const char* const kFull = "水库已淤满，不再进行库容分配。";

bool positive(double value) noexcept { return std::isfinite(value) && value > 0.0; }

void check_positive(double value, const char* message) {
    if (!positive(value)) fail_value(message);
}

void check_fraction(double value, const char* message) {
    if (!(value >= 0.0 && value <= 1.0)) fail_value(message);
}

// W₁ and K of the deposit's mix, in kg/m³.
struct MixDensity {
    double w1;
    double k;
};

MixDensity mix_density(const ProjectionRequest& r) {
    const DensityCoefficients& c = density_coefficients(static_cast<int>(r.operation_type));
    return {r.clay_fraction * c.w1_clay + r.silt_fraction * c.w1_silt + r.sand_fraction * c.w1_sand,
            r.clay_fraction * c.k_clay + r.silt_fraction * c.k_silt + r.sand_fraction * c.k_sand};
}

bool is_report_year(long long year, const ProjectionRequest& r) noexcept {
    return year % r.report_every_years == 0 || year == r.years;
}

}  // namespace

const DensityCoefficients& density_coefficients(int operation_type) {
    if (!is_operation_type(operation_type)) fail_value("水库运用方式（operation_type）只能为1、2、3或4。");
    return kDensityTable[static_cast<std::size_t>(operation_type - 1)];
}

double miller_mean_density(double w1, double k, long long year) noexcept {
    if (year <= 1) return w1;
    const double t = static_cast<double>(year);
    return w1 + 0.4343 * k * (t / (t - 1.0) * std::log(t) - 1.0);
}

const char* year_status_text(YearStatus status) noexcept {
    switch (status) {
        case YearStatus::Ok: return "ok";
        case YearStatus::Infeasible: return "infeasible";
        case YearStatus::Full: return "full";
    }
    return "";
}

namespace {

// The values the yearly chain reads from its own request.
void check_chain_fields(const ProjectionRequest& r) {
    check_positive(r.annual_sediment_load_wan_t, "多年平均入库沙量（annual_sediment_load_wan_t）必须大于0。");
    check_positive(r.annual_inflow_wan_m3, "多年平均入库水量（annual_inflow_wan_m3）必须大于0。");
    if (!(r.brune_a_percent > 0.0 && r.brune_a_percent <= 100.0)) {
        fail_value("Brune系数a（brune_a_percent）应大于0且不超过100。");
    }
    check_positive(r.brune_b, "Brune系数b（brune_b）必须大于0。");
    if (r.dry_density_t_m3) {
        check_positive(*r.dry_density_t_m3, "淤积物干密度（dry_density_t_m3）必须大于0。");
    } else {
        check_fraction(r.clay_fraction, "黏土比例（clay_fraction）应在0～1之间。");
        check_fraction(r.silt_fraction, "粉砂比例（silt_fraction）应在0～1之间。");
        check_fraction(r.sand_fraction, "砂比例（sand_fraction）应在0～1之间。");
        const double sum = r.clay_fraction + r.silt_fraction + r.sand_fraction;
        if (!(std::fabs(sum - 1.0) <= kFractionSumAllowance)) fail_value("黏土、粉砂、砂比例之和必须为1。");
        if (!is_operation_type(r.operation_type)) fail_value("水库运用方式（operation_type）只能为1、2、3或4。");
        check_positive(r.density_multiplier, "干密度倍数（density_multiplier）必须大于0。");
    }
}

// The values the basis keeps.
void check_basis_fields(const Curve& curve, const ProjectionRequest& r) {
    if (r.years < 1 || r.years > kMaxProjectionYears) fail_value("预测年限（years）必须为1～1000的整数年。");
    if (r.report_every_years < 1) fail_value("成果输出间隔（report_every_years）必须为不小于1的整数年。");
    const long long reports = r.years / r.report_every_years + (r.years % r.report_every_years != 0 ? 1 : 0);
    if (reports * static_cast<long long>(curve.elevation_m.size()) > kMaxReportedRows) {
        fail_value("成果输出间隔（report_every_years）过小：报告年份数乘以库容曲线点数不能超过1000000。");
    }
    if (r.dead_storage_level_m) {
        const double level = *r.dead_storage_level_m;
        if (!(curve.elevation_m.front() <= level && level <= curve.elevation_m.back())) {
            fail_value("死水位（dead_storage_level_m）不在库容曲线高程范围内。");
        }
    }
}

// A validated copy of the curve, once the request has been checked.
std::unique_ptr<const Curve> checked_copy(const Curve& curve, const ProjectionRequest& request) {
    validate_curve(curve);
    check_projection_request(curve, request);
    return std::make_unique<const Curve>(curve);
}

}  // namespace

void check_projection_request(const Curve& curve, const ProjectionRequest& r) {
    check_chain_fields(r);
    check_basis_fields(curve, r);
}

ProjectionBasis::ProjectionBasis(const Curve& curve, const ProjectionRequest& request)
    : curve_(checked_copy(curve, request)),
      settings_(request),
      // The candidate scan does not depend on the target volume: one scan serves every year.
      scan_(*curve_, request.normal_level_m, request.requested_type),
      c0_(interpolate_curve(*curve_, request.normal_level_m).capacity_wan_m3) {}

Projection project_sedimentation(const ProjectionBasis& basis, const ProjectionRequest& request,
                                 ProjectionDetail detail) {
    check_chain_fields(request);
    const ProjectionRequest& settings = basis.settings();
    const EmpiricalScan& scan = basis.scan();
    Projection out;
    out.reservoir_type = basis.reservoir_type();
    const double c0 = basis.initial_capacity_wan_m3();
    out.initial_capacity_wan_m3 = c0;

    const bool constant = request.dry_density_t_m3.has_value();
    MixDensity mix = constant ? MixDensity{0.0, 0.0} : mix_density(request);
    mix.w1 *= request.density_multiplier;
    mix.k *= request.density_multiplier;

    out.years.reserve(static_cast<std::size_t>(settings.years));
    double previous_volume = 0.0;  // V at the end of the year before
    double mass = 0.0;
    for (long long t = 1; t <= settings.years; ++t) {
        ProjectionYear y;
        y.year = t;
        // On the capacity left at the start of the year.
        const double capacity_left = c0 - previous_volume;
        y.trap_efficiency = brune_detanor(capacity_left > 0.0 ? capacity_left : 0.0, request.annual_inflow_wan_m3,
                                          request.brune_a_percent, request.brune_b);
        mass += request.annual_sediment_load_wan_t * y.trap_efficiency;
        y.trapped_mass_wan_t = mass;
        y.dry_density_t_m3 =
            constant ? *request.dry_density_t_m3 : miller_mean_density(mix.w1, mix.k, t) / kKgPerTonne;
        y.deposit_volume_wan_m3 = mass / y.dry_density_t_m3;

        const bool report = is_report_year(t, settings);
        const bool keep_rows = report && detail == ProjectionDetail::Full;
        std::vector<DistributionRowValues> rows;
        if (out.full_year || y.deposit_volume_wan_m3 >= c0) {
            if (!out.full_year) out.full_year = t;
            y.status = YearStatus::Full;
            y.remaining_capacity_wan_m3 = 0.0;
            y.capacity_loss_percent = 100.0;
            y.message = kFull;
        } else {
            y.remaining_capacity_wan_m3 = c0 - y.deposit_volume_wan_m3;
            y.capacity_loss_percent = 100.0 * y.deposit_volume_wan_m3 / c0;
            SolveOutcome solved = scan.solve(y.deposit_volume_wan_m3, kDefaultRelativeTolerance, keep_rows);
            y.status = solved.ok ? YearStatus::Ok : YearStatus::Infeasible;
            y.message = std::move(solved.message);
            if (solved.ok) {
                y.new_zero_elevation_m = solved.zero_capacity_elevation_m;
                rows = std::move(solved.rows);
                if (settings.dead_storage_level_m && !out.dead_storage_year &&
                    solved.zero_capacity_elevation_m >= *settings.dead_storage_level_m) {
                    out.dead_storage_year = t;
                }
            }
        }
        if (!out.half_life_year && y.capacity_loss_percent >= 50.0) out.half_life_year = t;
        if (report) out.reports.push_back({t, std::move(rows)});
        previous_volume = y.deposit_volume_wan_m3;
        out.years.push_back(std::move(y));
    }
    return out;
}

Projection project_sedimentation(const Curve& curve, const ProjectionRequest& request) {
    const ProjectionBasis basis(curve, request);
    return project_sedimentation(basis, request);
}

}  // namespace sediment
