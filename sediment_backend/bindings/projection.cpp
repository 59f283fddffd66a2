// sediment_backend.projection: the sediment projection, year by year.
#include <glue/glue.hpp>
#include <glue/numpy.hpp>

#include <array>
#include <climits>
#include <optional>

#include <numerics/errors.hpp>
#include <numerics/projection.hpp>

#include "curve_input.hpp"
#include "projection_request.hpp"
#include "result_records.hpp"

namespace {
namespace nb = nanobind;

// Records of sediment_backend.models.
struct Models {
    result_records::RecordType year;
    nb::object report;
    nb::object projection;
};
glue::LoadTime<Models> models;

constexpr const char* kNoDensity =
    "淤积预测须填写淤积物干密度（dry_density_t_m3），或黏土、粉砂、砂比例（clay_fraction、silt_fraction、sand_fraction）。";
constexpr const char* kBothDensities = "淤积物干密度（dry_density_t_m3）与黏土、粉砂、砂比例只能填写其一。";
constexpr const char* kMissingFraction[] = {"淤积预测缺少黏土比例（clay_fraction）。", "淤积预测缺少粉砂比例（silt_fraction）。",
                                            "淤积预测缺少砂比例（sand_fraction）。"};

// None (or left out), or the value as a C double parameter receives it.
std::optional<double> optional_double(const char* function, nb::handle value, const char* name) {
    if (!value.is_valid() || value.is_none()) return std::nullopt;
    if (!PyNumber_Check(value.ptr())) glue::raise_wrong_type(function, name, "a number or None", value);
    return glue::as_c_double(value);
}

// int(value) of a number (floats truncate toward zero) as a C integer; one
// outside every C range is clamped, which every range check refuses.
long long integer_value(const char* function, nb::handle value, const char* name, long long fallback,
                        bool none_allowed) {
    if (!value.is_valid() || (none_allowed && value.is_none())) return fallback;
    if (!PyNumber_Check(value.ptr())) {
        glue::raise_wrong_type(function, name, none_allowed ? "an integer or None" : "an integer", value);
    }
    nb::object integer = glue::host_int(value);
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (result == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return result;
}

nb::object optional_int(const std::optional<long long>& value) {
    return value ? nb::object(nb::int_(*value)) : nb::none();
}

constexpr std::array<const char*, 10> kYearFields = {
    "year",         "trap_efficiency", "trapped_mass_wan_t",   "dry_density_t_m3", "deposit_volume_wan_m3",
    "remaining_capacity_wan_m3", "capacity_loss_percent", "new_zero_elevation_m", "status", "message"};

nb::object year_record(const sediment::ProjectionYear& y) {
    const std::array<nb::object, 10> values = {
        nb::int_(y.year),
        nb::float_(y.trap_efficiency),
        nb::float_(y.trapped_mass_wan_t),
        nb::float_(y.dry_density_t_m3),
        nb::float_(y.deposit_volume_wan_m3),
        nb::float_(y.remaining_capacity_wan_m3),
        nb::float_(y.capacity_loss_percent),
        y.new_zero_elevation_m ? nb::object(nb::float_(*y.new_zero_elevation_m)) : nb::none(),
        nb::str(sediment::year_status_text(y.status)),
        nb::str(y.message.c_str()),
    };
    return models->year.make(result_records::Form::Record, values);
}

// The distribution rows as a read-only (rows, 7) float64 array, its columns
// in the order of the DistributionRow fields: a long projection reports
// tens of thousands of rows, and arrays cost a fraction of records.
nb::object distribution_table(const std::vector<sediment::DistributionRowValues>& rows) {
    std::vector<double> values;
    values.reserve(rows.size() * 7);
    for (const sediment::DistributionRowValues& r : rows) {
        values.insert(values.end(), {r.elevation_m, r.original_area_km2, r.original_capacity_wan_m3,
                                     r.sediment_area_km2, r.sediment_volume_wan_m3, r.revised_area_km2,
                                     r.revised_capacity_wan_m3});
    }
    return glue::numpy_array(std::move(values), {rows.size(), 7}, true);
}

}  // namespace

sediment::ProjectionRequest projection_request(const char* function, double normal_level, double load, double inflow, nb::handle years,
                                               nb::handle type, double brune_a_percent, double brune_b,
                                               nb::handle density, nb::handle clay, nb::handle silt, nb::handle sand,
                                               nb::handle operation, nb::handle every, nb::handle dead) {
    sediment::ProjectionRequest request;
    request.normal_level_m = normal_level;
    request.annual_sediment_load_wan_t = load;
    request.annual_inflow_wan_m3 = inflow;
    request.brune_a_percent = brune_a_percent;
    request.brune_b = brune_b;
    request.years = integer_value(function, years, "years", 0, false);
    request.requested_type = integer_value(function, type, "reservoir_type", 0, true);
    request.dry_density_t_m3 = optional_double(function, density, "dry_density_t_m3");
    const std::optional<double> fractions[] = {optional_double(function, clay, "clay_fraction"),
                                               optional_double(function, silt, "silt_fraction"),
                                               optional_double(function, sand, "sand_fraction")};
    const bool any_fraction = fractions[0] || fractions[1] || fractions[2];
    if (request.dry_density_t_m3 && any_fraction) sediment::fail_value(kBothDensities);
    if (!request.dry_density_t_m3) {
        if (!any_fraction) sediment::fail_value(kNoDensity);
        for (std::size_t i = 0; i < 3; ++i) {
            if (!fractions[i]) sediment::fail_value(kMissingFraction[i]);
        }
        request.clay_fraction = *fractions[0];
        request.silt_fraction = *fractions[1];
        request.sand_fraction = *fractions[2];
    }
    request.operation_type = integer_value(function, operation, "operation_type", sediment::kDefaultOperationType, true);
    request.report_every_years =
        integer_value(function, every, "report_every_years", sediment::kDefaultReportEveryYears, false);
    request.dead_storage_level_m = optional_double(function, dead, "dead_storage_level_m");
    return request;
}

namespace {

nb::object project_sedimentation(nb::handle curve, double normal_level, double load, double inflow, nb::handle years,
                                 nb::handle type, double brune_a_percent, double brune_b, nb::handle density,
                                 nb::handle clay, nb::handle silt, nb::handle sand, nb::handle operation,
                                 nb::handle every, nb::handle dead) {
    const sediment::ProjectionRequest request = projection_request("project_sedimentation", normal_level, load, inflow, years, type,
                                                                   brune_a_percent, brune_b, density, clay, silt,
                                                                   sand, operation, every, dead);
    const sediment::Curve c = curve_input::read_curve(curve);
    const sediment::Projection projection = glue::without_gil([&] { return sediment::project_sedimentation(c, request); });

    nb::object rows = glue::checked(PyTuple_New(static_cast<Py_ssize_t>(projection.years.size())));
    for (std::size_t i = 0; i < projection.years.size(); ++i) {
        PyTuple_SetItem(rows.ptr(), static_cast<Py_ssize_t>(i), year_record(projection.years[i]).release().ptr());
    }
    nb::object reports = glue::checked(PyTuple_New(static_cast<Py_ssize_t>(projection.reports.size())));
    for (std::size_t i = 0; i < projection.reports.size(); ++i) {
        const sediment::ProjectionReport& r = projection.reports[i];
        nb::object report = models->report(nb::arg("year") = r.year,
                                                      nb::arg("distribution_rows") = distribution_table(r.rows));
        PyTuple_SetItem(reports.ptr(), static_cast<Py_ssize_t>(i), report.release().ptr());
    }
    const bool constant = request.dry_density_t_m3.has_value();
    return models->projection(
        nb::arg("reservoir_type") = projection.reservoir_type, nb::arg("normal_level_m") = request.normal_level_m,
        nb::arg("initial_capacity_wan_m3") = projection.initial_capacity_wan_m3,
        nb::arg("annual_sediment_load_wan_t") = request.annual_sediment_load_wan_t,
        nb::arg("annual_inflow_wan_m3") = request.annual_inflow_wan_m3,
        nb::arg("density_method") = constant ? "constant" : "lara_pemberton",
        nb::arg("operation_type") = constant ? nb::none() : nb::object(nb::int_(request.operation_type)),
        nb::arg("years") = request.years, nb::arg("rows") = rows, nb::arg("reports") = reports,
        nb::arg("half_life_year") = optional_int(projection.half_life_year),
        nb::arg("full_year") = optional_int(projection.full_year),
        nb::arg("dead_storage_year") = optional_int(projection.dead_storage_year));
}

}  // namespace

NB_MODULE(projection, m) {
    glue::init_module();
    glue::init_numpy();
    nb::module_::import_("sediment_backend.curve");
    models.load([](Models& im) {
        nb::object records = nb::module_::import_("sediment_backend.models");
        im.year.load(records.attr("ProjectionYear"), kYearFields);
        im.report = records.attr("ProjectionReport");
        im.projection = records.attr("SedimentProjection");
    });
    m.attr("MAX_PROJECTION_YEARS") = sediment::kMaxProjectionYears;
    // The columns of a report's distribution_rows array.
    m.attr("DISTRIBUTION_COLUMNS") = nb::make_tuple("elevation_m", "original_area_km2", "original_capacity_wan_m3",
                                                    "sediment_area_km2", "sediment_volume_wan_m3", "revised_area_km2",
                                                    "revised_capacity_wan_m3");
    register_uncertainty(m);
    using glue::arg;
    glue::add_functions(m, {
        glue::def<project_sedimentation>(
            "project_sedimentation",
            "Project the sedimentation of a reservoir year by year: Brune trap efficiency on the capacity left,\n"
            "the deposit's dry density (constant, or Lara-Pemberton with Miller's compaction) and the empirical\n"
            "area-reduction distribution of every year's deposit volume.",
            "curve", "normal_level_m", "annual_sediment_load_wan_t", "annual_inflow_wan_m3", "years",
            arg("reservoir_type", glue::none_default), arg("brune_a_percent", sediment::kBruneDefaultAPercent),
            arg("brune_b", sediment::kBruneDefaultB), arg("dry_density_t_m3", glue::none_default),
            arg("clay_fraction", glue::none_default), arg("silt_fraction", glue::none_default),
            arg("sand_fraction", glue::none_default),
            arg("operation_type", static_cast<long long>(sediment::kDefaultOperationType)),
            arg("report_every_years", sediment::kDefaultReportEveryYears),
            arg("dead_storage_level_m", glue::none_default)),
    });
}
