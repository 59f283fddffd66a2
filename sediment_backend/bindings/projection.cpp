// sediment_backend.projection: the sediment projection, year by year.
#include <glue/glue.hpp>
#include <glue/numpy.hpp>

#include <array>
#include <climits>
#include <cmath>
#include <string>
#include <vector>
#include <optional>

#include <numerics/errors.hpp>
#include <numerics/projection.hpp>
#include <numerics/projection_input.hpp>
#include <numerics/records/inventory.hpp>
#include <numerics/records/projection.hpp>
#include <numerics/records/uncertainty.hpp>

#include "curve_input.hpp"
#include "projection_request.hpp"
#include "projection_values.hpp"
#include "result_records.hpp"

namespace {
namespace nb = nanobind;

// Records of sediment_backend.models.
struct Models {
    result_records::RecordType year;
    result_records::RecordType report;
    result_records::RecordType projection;
    result_records::RecordType surveyed_projection;
};
glue::LoadTime<Models> models;

constexpr const char* kFunction = "project_sedimentation";

// None (or left out), or the value as a C double parameter receives it.
std::optional<double> optional_double(nb::handle value, const char* name, const char* function = kFunction) {
    if (!value.is_valid() || value.is_none()) return std::nullopt;
    if (!PyNumber_Check(value.ptr())) glue::raise_wrong_type(function, name, "a number or None", value);
    return glue::as_c_double(value);
}

// None (or left out), or a whole number as a double for the input rules:
// an integer beyond every double is ±inf, a float stays as it is (the rules
// refuse a fraction).
std::optional<double> optional_whole(nb::handle value, const char* name, bool none_allowed,
                                     const char* function = kFunction) {
    if (!value.is_valid() || (none_allowed && value.is_none())) return std::nullopt;
    if (!PyNumber_Check(value.ptr())) {
        glue::raise_wrong_type(function, name, none_allowed ? "an integer or None" : "an integer", value);
    }
    if (!PyFloat_Check(value.ptr()) && PyIndex_Check(value.ptr())) {
        nb::object integer = glue::checked(PyNumber_Index(value.ptr()));
        int overflow = 0;
        const long long result = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
        if (result == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow != 0) return overflow > 0 ? HUGE_VAL : -HUGE_VAL;
        return static_cast<double>(result);
    }
    return glue::as_c_double(value);
}

// int(value) of a number (floats truncate toward zero) as a C integer; one
// outside every C range is clamped, which every range check refuses.
long long integer_value(nb::handle value, const char* name, const char* function = kFunction) {
    if (!value.is_valid() || value.is_none()) return 0;
    if (!PyNumber_Check(value.ptr())) glue::raise_wrong_type(function, name, "an integer or None", value);
    nb::object integer = glue::host_int(value);
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (result == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return result;
}

std::optional<std::string> optional_text(nb::handle value, const char* name, const char* function = kFunction) {
    if (!value.is_valid() || value.is_none()) return std::nullopt;
    if (!PyUnicode_Check(value.ptr())) glue::raise_wrong_type(function, name, "a str or None", value);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (text == nullptr) throw nb::python_error();
    return std::string(text, static_cast<std::size_t>(size));
}

// None (or left out), or a sequence of numbers.
std::optional<std::vector<double>> optional_numbers(nb::handle value, const char* name,
                                                    const char* function = kFunction) {
    if (!value.is_valid() || value.is_none()) return std::nullopt;
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
        glue::raise_wrong_type(function, name, "a sequence of numbers or None", value);
    }
    nb::object items = glue::checked(PySequence_Tuple(value.ptr()));
    const Py_ssize_t n = PyTuple_Size(items.ptr());
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle item = PyTuple_GetItem(items.ptr(), i);
        if (!PyNumber_Check(item.ptr())) glue::raise_wrong_type(function, name, "a sequence of numbers or None", value);
        out.push_back(glue::as_c_double(item));
    }
    return out;
}

namespace records = sediment::records;
using projection_values::Form;

}  // namespace

sediment::ProjectionRequest projection_request(const char* f, const ProjectionArguments& a) {
    sediment::ProjectionInput input;
    input.normal_level_m = a.normal_level;
    input.annual_sediment_load_wan_t = optional_double(a.load, "annual_sediment_load_wan_t", f);
    input.annual_inflow_wan_m3 = optional_double(a.inflow, "annual_inflow_wan_m3", f);
    input.years = optional_whole(a.years, "years", false, f);
    input.requested_type = integer_value(a.type, "reservoir_type", f);
    input.brune_a_percent = a.brune_a_percent;
    input.brune_b = a.brune_b;
    input.dry_density_t_m3 = optional_double(a.density, "dry_density_t_m3", f);
    input.clay_fraction = optional_double(a.clay, "clay_fraction", f);
    input.silt_fraction = optional_double(a.silt, "silt_fraction", f);
    input.sand_fraction = optional_double(a.sand, "sand_fraction", f);
    input.operation_type = optional_whole(a.operation, "operation_type", true, f);
    input.report_every_years = optional_whole(a.every, "report_every_years", true, f);
    input.dead_storage_level_m = optional_double(a.dead, "dead_storage_level_m", f);
    input.flood_level_m = optional_double(a.flood, "flood_level_m", f);
    input.trap_efficiency_curve = optional_text(a.trap_curve, "trap_efficiency_curve", f);
    input.small_volume_method = optional_text(a.small_volume, "small_volume_method", f);
    input.loss_thresholds_percent = optional_numbers(a.thresholds, "loss_thresholds_percent", f);
    input.annual_sediment_load_series_wan_t = optional_numbers(a.load_series, "annual_sediment_load_series_wan_t", f);
    input.annual_inflow_series_wan_m3 = optional_numbers(a.inflow_series, "annual_inflow_series_wan_m3", f);
    return sediment::projection_request(input);
}

namespace {

// The optional object arguments are null when left out.
nb::object project_sedimentation(nb::handle curve, double normal_level, nb::handle load, nb::handle inflow,
                                 nb::handle years, nb::handle type, double brune_a_percent, double brune_b,
                                 nb::handle density, nb::handle clay, nb::handle silt, nb::handle sand,
                                 nb::handle operation, nb::handle every, nb::handle dead, nb::handle flood,
                                 nb::handle trap_curve, nb::handle small_volume, nb::handle thresholds,
                                 nb::handle load_series, nb::handle inflow_series) {
    const sediment::ProjectionRequest request = projection_request(
        kFunction, {normal_level, load, inflow, years, type, brune_a_percent, brune_b, density, clay, silt, sand,
                    operation, every, dead, flood, trap_curve, small_volume, thresholds, load_series, inflow_series});

    const sediment::Curve c = curve_input::read_curve(curve);
    const sediment::Projection projection = glue::without_gil([&] { return sediment::project_sedimentation(c, request); });
    return projection_record(projection, request, nb::none(), nb::none());
}

// The same inputs with the reservoir's resurveys: calibrated to them and
// continued from the latest surveyed curve.
nb::object project_with_surveys(nb::handle curve, double normal_level, nb::handle load, nb::handle inflow,
                                nb::handle years, nb::handle surveys, nb::handle type, double brune_a_percent,
                                double brune_b, nb::handle density, nb::handle clay, nb::handle silt, nb::handle sand,
                                nb::handle operation, nb::handle every, nb::handle dead, nb::handle flood,
                                nb::handle trap_curve, nb::handle small_volume, nb::handle thresholds,
                                nb::handle load_series, nb::handle inflow_series, nb::handle calibration) {
    const sediment::ProjectionRequest request = projection_request(
        "project_with_surveys", {normal_level, load, inflow, years, type, brune_a_percent, brune_b, density, clay,
                                 silt, sand, operation, every, dead, flood, trap_curve, small_volume, thresholds,
                                 load_series, inflow_series});
    const sediment::Curve c = curve_input::read_curve(curve);
    const std::vector<sediment::Survey> read = read_surveys(surveys);
    const sediment::CalibrationOptions options = read_calibration(calibration);
    const sediment::SurveyedProjection surveyed =
        glue::without_gil([&] { return sediment::project_with_surveys(c, request, read, options); });
    return projection_record(surveyed.projection, surveyed.request, calibration_mapping(surveyed.calibration),
                             warnings_list(surveyed.calibration.warnings));
}

}  // namespace

nb::object projection_record(const sediment::Projection& projection, const sediment::ProjectionRequest& request,
                             nb::object calibration, nb::object warnings) {
    nb::object rows = glue::checked(PyTuple_New(static_cast<Py_ssize_t>(projection.years.size())));
    for (std::size_t i = 0; i < projection.years.size(); ++i) {
        nb::object year = models->year.make(Form::Record, projection_values::year_values(projection.years[i]));
        PyTuple_SetItem(rows.ptr(), static_cast<Py_ssize_t>(i), year.release().ptr());
    }
    nb::object reports = glue::checked(PyTuple_New(static_cast<Py_ssize_t>(projection.reports.size())));
    for (std::size_t i = 0; i < projection.reports.size(); ++i) {
        nb::object report =
            models->report.make(Form::Record, projection_values::report_values(projection.reports[i], Form::Record));
        PyTuple_SetItem(reports.ptr(), static_cast<Py_ssize_t>(i), report.release().ptr());
    }
    projection_values::ProjectionValues values =
        projection_values::projection_values(projection, request, rows, reports, Form::Record);
    if (calibration.is_none()) return models->projection.make(Form::Record, values);
    std::array<nb::object, records::kSurveyedProjection.size()> surveyed;
    std::move(values.begin(), values.end(), surveyed.begin());
    surveyed[values.size()] = std::move(calibration);
    surveyed[values.size() + 1] = std::move(warnings);
    return models->surveyed_projection.make(Form::Record, surveyed);
}

NB_MODULE(projection, m) {
    glue::init_module();
    glue::init_numpy();
    nb::module_::import_("sediment_backend.curve");
    models.load([](Models& im) {
        nb::object records = nb::module_::import_("sediment_backend.models");
        im.year.load(records.attr("ProjectionYear"), sediment::records::kProjectionYear);
        im.report.load(records.attr("ProjectionReport"), sediment::records::kProjectionReport);
        im.projection.load(records.attr("SedimentProjection"), sediment::records::kSedimentProjection);
        im.surveyed_projection.load(records.attr("SurveyedProjection"), sediment::records::kSurveyedProjection);
    });
    m.attr("MAX_PROJECTION_YEARS") = sediment::kMaxProjectionYears;
    glue::fields::add_records(m, {{"projection_input", sediment::records::kProjectionInput},
                                  {"uncertainty_input", sediment::records::kUncertaintyInput},
                                  {"inventory_row", sediment::records::kInventoryRow},
                                  {"inventory_summary", sediment::records::kInventorySummary},
                                  {"ProjectionYear", sediment::records::kProjectionYear},
                                  {"ProjectionReport", sediment::records::kProjectionReport},
                                  {"SedimentProjection", sediment::records::kSedimentProjection},
                                  {"SurveyedProjection", sediment::records::kSurveyedProjection},
                                  {"uncertainty_result", sediment::records::kUncertaintyResult},
                                  {"uncertainty_report", sediment::records::kUncertaintyReport},
                                  {"uncertainty_bin", sediment::records::kUncertaintyBin},
                                  {"weighted_uncertainty_result", sediment::records::kWeightedUncertaintyResult}});
    {
        namespace input = sediment::records::projection_input;
        glue::fields::add_choices(m, {{input::kTrapCurve, sediment::records::kTrapCurves},
                                      {input::kSmallVolume, sediment::records::kSmallVolumeMethods},
                                      {input::kOperationType, sediment::records::kOperationTypes}});
    }
    // The columns of a report's distribution_rows array.
    nb::list columns;
    for (const char* column : projection_values::kDistributionColumns) columns.append(column);
    m.attr("DISTRIBUTION_COLUMNS") = nb::tuple(columns);
    register_uncertainty(m);
    using glue::arg;
    glue::add_functions(m, {
        glue::def<project_sedimentation>(
            "project_sedimentation",
            "Project the sedimentation of a reservoir year by year: trap efficiency on the capacity left (at most\n"
            "what the space left holds), the deposit's dry density (constant, or Lara-Pemberton with Miller's\n"
            "compaction) and the distribution of every year's deposit volume (empirical area reduction, or area\n"
            "increment below the type curves' smallest volume).\n"
            "A load or inflow of None needs its annual series; loss_thresholds_percent None means [50].",
            "curve", "normal_level_m", "annual_sediment_load_wan_t", "annual_inflow_wan_m3", "years",
            arg("reservoir_type", glue::none_default), arg("brune_a_percent", sediment::kBruneDefaultAPercent),
            arg("brune_b", sediment::kBruneDefaultB), arg("dry_density_t_m3", glue::none_default),
            arg("clay_fraction", glue::none_default), arg("silt_fraction", glue::none_default),
            arg("sand_fraction", glue::none_default),
            arg("operation_type", static_cast<long long>(sediment::kDefaultOperationType)),
            arg("report_every_years", sediment::kDefaultReportEveryYears),
            arg("dead_storage_level_m", glue::none_default), arg("flood_level_m", glue::none_default),
            arg("trap_efficiency_curve", sediment::records::kDefaultTrapCurve), arg("small_volume_method", sediment::records::kDefaultSmallVolumeMethod),
            arg("loss_thresholds_percent", glue::none_default),
            arg("annual_sediment_load_series_wan_t", glue::none_default),
            arg("annual_inflow_series_wan_m3", glue::none_default)),
        glue::def<project_with_surveys>(
            "project_with_surveys",
            "The projection of a reservoir with resurveys (a list of {year, curve or capacity_wan_m3,\n"
            "density_t_m3}): what each survey measured, which placement fits it, the load (or trap efficiency)\n"
            "calibrated to the surveyed deposits (calibration {parameter, error_cv}), and the projection continued\n"
            "from the latest surveyed curve. The other arguments are project_sedimentation's.",
            "curve", "normal_level_m", "annual_sediment_load_wan_t", "annual_inflow_wan_m3", "years", "surveys",
            arg("reservoir_type", glue::none_default), arg("brune_a_percent", sediment::kBruneDefaultAPercent),
            arg("brune_b", sediment::kBruneDefaultB), arg("dry_density_t_m3", glue::none_default),
            arg("clay_fraction", glue::none_default), arg("silt_fraction", glue::none_default),
            arg("sand_fraction", glue::none_default),
            arg("operation_type", static_cast<long long>(sediment::kDefaultOperationType)),
            arg("report_every_years", sediment::kDefaultReportEveryYears),
            arg("dead_storage_level_m", glue::none_default), arg("flood_level_m", glue::none_default),
            arg("trap_efficiency_curve", sediment::records::kDefaultTrapCurve), arg("small_volume_method", sediment::records::kDefaultSmallVolumeMethod),
            arg("loss_thresholds_percent", glue::none_default),
            arg("annual_sediment_load_series_wan_t", glue::none_default),
            arg("annual_inflow_series_wan_m3", glue::none_default), arg("calibration", glue::none_default)),
    });
}
