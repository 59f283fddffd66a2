#include "projection_values.hpp"

#include <glue/numpy.hpp>

#include <cmath>
#include <string>
#include <utility>

namespace projection_values {

nb::object optional_int(const std::optional<long long>& value) {
    return value ? nb::object(nb::int_(*value)) : nb::none();
}

nb::object optional_float(const std::optional<double>& value) {
    return value ? nb::object(nb::float_(*value)) : nb::none();
}

namespace {

// The series as a tuple (a record) or a list (plain data); None when empty.
nb::object series(const std::vector<double>& values, Form form) {
    if (values.empty()) return nb::none();
    const auto n = static_cast<Py_ssize_t>(values.size());
    nb::object out = glue::checked(form == Form::Record ? PyTuple_New(n) : PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = glue::checked(PyFloat_FromDouble(values[static_cast<std::size_t>(i)])).release().ptr();
        if (form == Form::Record) {
            PyTuple_SetItem(out.ptr(), i, item);  // steals
        } else {
            PyList_SetItem(out.ptr(), i, item);  // steals
        }
    }
    return out;
}

std::array<double, kDistributionColumns.size()> row_values(const sediment::DistributionRowValues& r) {
    return {r.elevation_m,           r.original_area_km2, r.original_capacity_wan_m3, r.sediment_area_km2,
            r.sediment_volume_wan_m3, r.revised_area_km2,  r.revised_capacity_wan_m3};
}

// A threshold's key: "50" for 50.0, the shortest repr otherwise ("75.5").
nb::object threshold_key(double value) {
    if (value == std::trunc(value)) return nb::str(nb::int_(static_cast<long long>(value)));
    return nb::str(nb::float_(value));
}

}  // namespace

YearValues year_values(const sediment::ProjectionYear& y) {
    return {
        nb::int_(y.year),
        nb::float_(y.trap_efficiency),
        nb::float_(y.trapped_mass_wan_t),
        nb::float_(y.dry_density_t_m3),
        nb::float_(y.deposit_volume_wan_m3),
        nb::float_(y.remaining_capacity_wan_m3),
        nb::float_(y.capacity_loss_percent),
        optional_float(y.new_zero_elevation_m),
        nb::str(sediment::year_status_text(y.status)),
        nb::str(y.message.c_str()),
        nb::str(sediment::placement_method_text(y.method)),
    };
}

nb::object distribution_rows(const std::vector<sediment::DistributionRowValues>& rows, Form form) {
    constexpr std::size_t columns = kDistributionColumns.size();
    if (form == Form::Record) {
        std::vector<double> values;
        values.reserve(rows.size() * columns);
        for (const sediment::DistributionRowValues& r : rows) {
            const auto row = row_values(r);
            values.insert(values.end(), row.begin(), row.end());
        }
        return glue::numpy_array(std::move(values), {rows.size(), columns}, true);
    }
    std::array<nb::object, columns> keys;
    for (std::size_t k = 0; k < columns; ++k) keys[k] = nb::str(kDistributionColumns[k]);
    nb::object out = glue::checked(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        nb::object row = glue::checked(PyDict_New());
        const auto values = row_values(rows[i]);
        for (std::size_t k = 0; k < columns; ++k) {
            nb::object value = glue::checked(PyFloat_FromDouble(values[k]));
            if (PyDict_SetItem(row.ptr(), keys[k].ptr(), value.ptr()) != 0) throw nb::python_error();
        }
        PyList_SetItem(out.ptr(), static_cast<Py_ssize_t>(i), row.release().ptr());  // steals
    }
    return out;
}

ReportValues report_values(const sediment::ProjectionReport& r, Form form) {
    const sediment::ZoneStorage& z = r.zones;
    return {
        nb::int_(r.year),
        distribution_rows(r.rows, form),
        optional_float(z.dead_left_wan_m3),
        optional_float(z.active_left_wan_m3),
        optional_float(z.flood_left_wan_m3),
        optional_float(z.dead_loss_percent),
        optional_float(z.active_loss_percent),
        optional_float(z.flood_loss_percent),
    };
}

ProjectionValues projection_values(const sediment::Projection& projection, const sediment::ProjectionRequest& request,
                                   nb::object rows, nb::object reports, Form form) {
    nb::dict threshold_years;
    for (const sediment::ThresholdYear& t : projection.threshold_years) {
        threshold_years[threshold_key(t.loss_percent)] = optional_int(t.year);
    }
    const bool constant = request.dry_density_t_m3.has_value();
    const sediment::MixDensity mix = constant ? sediment::MixDensity{0.0, 0.0} : sediment::mix_density(request);
    return {
        nb::int_(projection.reservoir_type),
        nb::float_(request.normal_level_m),
        nb::float_(projection.initial_capacity_wan_m3),
        nb::float_(request.annual_sediment_load_wan_t),
        nb::float_(request.annual_inflow_wan_m3),
        nb::str(constant ? "constant" : "lara_pemberton"),
        constant ? nb::none() : nb::object(nb::int_(request.operation_type)),
        nb::int_(request.years),
        std::move(rows),
        std::move(reports),
        optional_int(projection.half_life_year),
        optional_int(projection.full_year),
        optional_int(projection.dead_storage_year),
        optional_float(projection.full_year_fraction),
        threshold_years,
        nb::str(projection.dead_storage_message.c_str()),
        nb::str(std::string(sediment::trap_curve_name(request.trap_curve)).c_str()),
        nb::float_(request.brune_a_percent),
        nb::float_(request.brune_b),
        optional_float(request.dry_density_t_m3),
        constant ? nb::none() : nb::object(nb::float_(mix.w1 / 1000.0)),
        constant ? nb::none() : nb::object(nb::float_(mix.k / 1000.0)),
        nb::str(sediment::records::kSmallVolumeMethods[static_cast<std::size_t>(request.small_volume_method)].code),
        optional_float(request.dead_storage_level_m),
        optional_float(request.flood_level_m),
        series(request.annual_sediment_load_series_wan_t, form),
        series(request.annual_inflow_series_wan_m3, form),
    };
}

nb::dict projection_mapping(const sediment::Projection& projection, const sediment::ProjectionRequest& request) {
    nb::list rows;
    for (const sediment::ProjectionYear& year : projection.years) {
        rows.append(result_records::plain_mapping(records::kProjectionYear, year_values(year)));
    }
    nb::list reports;
    for (const sediment::ProjectionReport& report : projection.reports) {
        reports.append(result_records::plain_mapping(records::kProjectionReport, report_values(report, Form::Mapping)));
    }
    return result_records::plain_mapping(records::kSedimentProjection,
                                         projection_values(projection, request, rows, reports, Form::Mapping));
}

}  // namespace projection_values
