// "sedimentation.projection": the sediment projection of a case input. The
// inputs come from the case's "projection" mapping (Brune's inflow and
// coefficients also from its "detanor" mapping), the normal level and the
// reservoir type from its "distribution" mapping. This file says where each
// value comes from and reads it by its field's description (glue/fields.hpp),
// refusing what is no value of the field's kind; what the values must be is
// the numerics' rules (numerics/projection_input.cpp), checked once, which
// refuse the rest with the same kind of sentence. The projection runs in the
// numerics and its result becomes plain data by its tables.
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <numerics/projection.hpp>
#include <numerics/projection_input.hpp>
#include <numerics/records/projection.hpp>

#include <bindings/curve_input.hpp>
#include <bindings/projection_request.hpp>
#include <bindings/flood_request.hpp>
#include <bindings/projection_values.hpp>

#include "operations.hpp"
#include "../plugin/plugin.hpp"
#include "../support/support.hpp"

namespace corvane {
namespace {

using glue::get_or_none;
using sediment::fields::Field;
using sediment::fields::named;
namespace in = sediment::records::projection_input;
namespace fields = glue::fields;

// The case's own years, which the projection's own years override.
constexpr Field kCaseYears{"sedimentation_years", "淤积年限", "年", "0", sediment::fields::Kind::whole};

// The projection's years, else the case's sedimentation years (read as the
// full case reads them: the integer part of a truthy value). The projection's
// own years go to the numerics as given, whose rules check them.
double projection_years(nb::handle projection, nb::handle payload) {
    if (const std::optional<double> years = fields::number(projection, in::kYears); years && *years != 0.0) {
        return *years;
    }
    nb::object raw = get_or_none(payload, kCaseYears.key);
    long long value = 0;
    if (glue::truthy(raw)) {
        nb::object integer;
        try {
            integer = glue::host_int(raw);
        } catch (const nb::python_error& error) {
            if (!fields::is_conversion_error(error)) throw;
            glue::raise_from(PyExc_ValueError, named(kCaseYears) + fields::kNotAWholeNumber, error);
        }
        int overflow = 0;
        value = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow != 0 || value < 0 || value > sediment::kMaxProjectionYears) {
            glue::raise(PyExc_ValueError, named(kCaseYears) + "必须为1～" +
                                              std::to_string(sediment::kMaxProjectionYears) + "的整数年。");
        }
    }
    if (value == 0) glue::raise(PyExc_ValueError, "淤积预测缺少" + named(in::kYears) + "，且未填写" + named(kCaseYears) + "。");
    return static_cast<double>(value);
}

// The requested reservoir type: 0 (the classified one) for None, else int()
// of it, clamped to a C range that the rules then refuse.
long long reservoir_type(nb::handle distribution) {
    nb::object type = optional_int(get_or_none(distribution, "reservoir_type"));
    if (type.is_none()) return 0;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(type.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return value;
}

// The floods of the case's "flood" mapping on the original curve and on each
// report's revised curve (the C++ values, no records in between).
nb::list report_floods(const sediment::Curve& curve, nb::handle flood, const sediment::Projection& projection) {
    const sediment::FloodRequest request = flood_request::read_request(flood);
    std::vector<flood_request::ReportCurve> curves;
    curves.reserve(projection.reports.size());
    for (const sediment::ProjectionReport& report : projection.reports) {
        flood_request::ReportCurve& c = curves.emplace_back();
        c.year = report.year;
        c.elevation_m.reserve(report.rows.size());
        c.capacity_wan_m3.reserve(report.rows.size());
        for (const sediment::DistributionRowValues& row : report.rows) {
            c.elevation_m.push_back(row.elevation_m);
            c.capacity_wan_m3.push_back(row.revised_capacity_wan_m3);
        }
    }
    std::vector<sediment::YearCurve> years;
    years.reserve(curves.size());
    for (const flood_request::ReportCurve& c : curves) years.push_back({c.year, c.elevation_m, c.capacity_wan_m3});
    return flood_years_data(projection_floods(curve, request, years));
}

}  // namespace

ProjectionCase projection_case(nb::handle payload) {
    ProjectionCase c;
    c.curve_record = curve(payload);
    nb::object distribution = mapping(payload, "distribution");
    sediment::ProjectionInput& input = c.input;
    input.normal_level_m = glue::host_float(glue::get_item(distribution, "normal_level_m"));
    input.requested_type = reservoir_type(distribution);
    nb::object projection = mapping(payload, "projection");
    nb::object detanor = get_or_none(payload, "detanor");

    // Where each value comes from; the numerics' rules decide what it must be.
    input.annual_sediment_load_wan_t = fields::number(projection, in::kLoad);
    input.annual_inflow_wan_m3 = fields::first_number({projection, detanor}, in::kInflow);
    input.brune_a_percent = fields::first_number({projection, detanor}, in::kBruneA).value_or(sediment::kBruneDefaultAPercent);
    input.brune_b = fields::first_number({projection, detanor}, in::kBruneB).value_or(sediment::kBruneDefaultB);
    input.dry_density_t_m3 = fields::number(projection, in::kDryDensity);
    input.clay_fraction = fields::number(projection, in::kClay);
    input.silt_fraction = fields::number(projection, in::kSilt);
    input.sand_fraction = fields::number(projection, in::kSand);
    // The operation type belongs to the fractions only.
    if (!input.dry_density_t_m3) input.operation_type = fields::number(projection, in::kOperationType);
    input.annual_sediment_load_series_wan_t = fields::numbers(projection, in::kLoadSeries);
    input.annual_inflow_series_wan_m3 = fields::numbers(projection, in::kInflowSeries);
    input.years = projection_years(projection, payload);
    input.report_every_years = fields::number(projection, in::kReportEvery);
    input.dead_storage_level_m = fields::number(projection, in::kDeadStorage);
    input.flood_level_m = fields::number(projection, in::kFloodLevel);
    input.trap_efficiency_curve = fields::text(projection, in::kTrapCurve);
    input.small_volume_method = fields::text(projection, in::kSmallVolume);
    input.loss_thresholds_percent = fields::numbers(projection, in::kThresholds);
    // Resurveys: read and checked with the request, naming the survey and field.
    c.surveys = get_or_none(payload, "surveys");
    if (!c.surveys.is_none()) c.calibration = glue::lookup(projection, "calibration");
    return c;
}

nb::dict projection_result_head(nb::handle payload) {
    nb::dict result;
    result["module_version"] = kModuleVersion;
    result["generated_at"] = local_time_now();
    result["project_name"] = result_project_name(payload);
    return result;
}

nb::object calculate_projection(nb::handle payload) {
    const ProjectionCase c = projection_case(payload);
    const sediment::ProjectionRequest request = sediment::projection_request(c.input);
    const sediment::Curve curve_values = curve_input::read_curve(c.curve_record);
    const bool surveyed = !c.surveys.is_none();
    std::optional<sediment::SurveyedProjection> with_surveys;
    std::optional<sediment::Projection> single;
    if (surveyed) {
        const std::vector<sediment::Survey> surveys = read_surveys(c.surveys);
        const sediment::CalibrationOptions options = read_calibration(c.calibration);
        with_surveys = glue::without_gil(
            [&] { return sediment::project_with_surveys(curve_values, request, surveys, options); });
    } else {
        single = glue::without_gil([&] { return sediment::project_sedimentation(curve_values, request); });
    }
    const sediment::Projection& projection = surveyed ? with_surveys->projection : *single;
    nb::dict result = projection_result_head(payload);
    nb::dict mapping_out = projection_values::projection_mapping(projection, surveyed ? with_surveys->request : request);
    if (surveyed) mapping_out["calibration"] = json_compatible(calibration_mapping(with_surveys->calibration));
    nb::object flood = get_or_none(payload, "flood");
    if (!flood.is_none()) mapping_out["flood"] = report_floods(curve_values, flood, projection);
    result["projection"] = mapping_out;
    nb::list warnings = case_warnings(payload, nb::none(), nb::none(), mapping_out);
    if (surveyed) {
        for (nb::handle w : json_compatible(warnings_list(with_surveys->calibration.warnings))) warnings.append(w);
    }
    result["warnings"] = warnings;
    return result;
}

nb::object result_project_name(nb::handle payload) {
    nb::object name = get_or_none(payload, "project_name");
    return glue::truthy(name) ? glue::host_str(name) : nb::str(tabrix::layout::kUnnamedProject);
}

}  // namespace corvane
