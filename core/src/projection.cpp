// "sedimentation.projection": the sediment projection of a case input. The
// inputs come from the case's "projection" mapping (Brune's inflow and
// coefficients also from its "detanor" mapping), the normal level and the
// reservoir type from its "distribution" mapping; every missing or unusable
// value is refused with a sentence that names the field.
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include <numerics/projection.hpp>

#include "corvane.hpp"

namespace corvane {
namespace {

using glue::get_or_none;

struct Field {
    const char* key;
    const char* label;
};

constexpr Field kLoad{"annual_sediment_load_wan_t", "多年平均入库沙量"};
constexpr Field kInflow{"annual_inflow_wan_m3", "多年平均入库水量"};
constexpr Field kBruneA{"brune_a_percent", "Brune系数a"};
constexpr Field kBruneB{"brune_b", "Brune系数b"};
constexpr Field kDryDensity{"dry_density_t_m3", "淤积物干密度"};
constexpr Field kFractions[] = {{"clay_fraction", "黏土比例"}, {"silt_fraction", "粉砂比例"}, {"sand_fraction", "砂比例"}};
constexpr Field kOperationType{"operation_type", "水库运用方式"};
constexpr Field kYears{"years", "预测年限"};
constexpr Field kCaseYears{"sedimentation_years", "淤积年限"};
constexpr Field kReportEvery{"report_every_years", "成果输出间隔"};
constexpr Field kDeadStorage{"dead_storage_level_m", "死水位"};

using sediment::kDefaultOperationType;
using sediment::kDefaultReportEveryYears;
constexpr long long kMaxYears = sediment::kMaxProjectionYears;

std::string named(const Field& field) { return std::string(field.label) + "（" + field.key + "）"; }

[[noreturn]] void raise_missing(const Field& field) {
    glue::raise(PyExc_ValueError, "淤积预测缺少" + named(field) + "。");
}

bool is_absent(nb::handle value) { return value.is_none() || glue::equals_text(value, ""); }

// The value under the field's key as a number, or nullopt when the key is
// absent, None or "" (or `source` is not a mapping at all).
std::optional<double> optional_number(nb::handle source, const Field& field) {
    if (!glue::is_mapping(source)) return std::nullopt;
    nb::object value = get_or_none(source, field.key);
    if (is_absent(value)) return std::nullopt;
    try {
        return glue::host_float(value);
    } catch (const nb::python_error& error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError) &&
            !error.matches(PyExc_OverflowError)) {
            throw;
        }
        glue::raise_from(PyExc_ValueError, named(field) + "必须填写数字。", error);
    }
}

// The first of the mappings that holds the field.
std::optional<double> first_number(std::initializer_list<nb::handle> sources, const Field& field) {
    for (nb::handle source : sources) {
        if (std::optional<double> value = optional_number(source, field)) return value;
    }
    return std::nullopt;
}

double required_number(std::initializer_list<nb::handle> sources, const Field& field) {
    const std::optional<double> value = first_number(sources, field);
    if (!value) raise_missing(field);
    return *value;
}

// A whole number of `field`, refused with `message` when it is not one.
long long whole(double value, const char* message) {
    if (!(std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15)) {
        glue::raise(PyExc_ValueError, message);
    }
    return static_cast<long long>(value);
}

nb::object optional_float_object(const std::optional<double>& value) {
    return value ? nb::object(nb::float_(*value)) : nb::none();
}

// The projection's years, else the case's sedimentation years (read as the
// full case reads them: the integer part of a truthy value).
long long projection_years(nb::handle projection, nb::handle payload) {
    constexpr const char* kRange = "预测年限（years）必须为1～1000的整数年。";
    if (const std::optional<double> years = optional_number(projection, kYears); years && *years != 0.0) {
        const long long value = whole(*years, kRange);
        if (value < 1 || value > kMaxYears) glue::raise(PyExc_ValueError, kRange);
        return value;
    }
    nb::object raw = get_or_none(payload, kCaseYears.key);
    long long value = 0;
    if (glue::truthy(raw)) {
        constexpr const char* kCaseRange = "淤积年限（sedimentation_years）必须为1～1000的整数年。";
        nb::object integer;
        try {
            integer = glue::host_int(raw);
        } catch (const nb::python_error& error) {
            if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError) &&
                !error.matches(PyExc_OverflowError)) {
                throw;
            }
            glue::raise_from(PyExc_ValueError, named(kCaseYears) + "必须填写整数。", error);
        }
        int overflow = 0;
        value = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow != 0 || value < 0 || value > kMaxYears) glue::raise(PyExc_ValueError, kCaseRange);
    }
    if (value == 0) glue::raise(PyExc_ValueError, "淤积预测缺少" + named(kYears) + "，且未填写" + named(kCaseYears) + "。");
    return value;
}

// The result keys, in order.
constexpr const char* kProjectionKeys[] = {
    "reservoir_type", "normal_level_m", "initial_capacity_wan_m3", "annual_sediment_load_wan_t", "annual_inflow_wan_m3",
    "density_method", "operation_type", "years", "rows", "reports", "half_life_year", "full_year", "dead_storage_year"};
constexpr const char* kYearKeys[] = {"year",
                                     "trap_efficiency",
                                     "trapped_mass_wan_t",
                                     "dry_density_t_m3",
                                     "deposit_volume_wan_m3",
                                     "remaining_capacity_wan_m3",
                                     "capacity_loss_percent",
                                     "new_zero_elevation_m",
                                     "status",
                                     "message"};
constexpr const char* kDistributionKeys[] = {"elevation_m",           "original_area_km2",      "original_capacity_wan_m3",
                                             "sediment_area_km2",     "sediment_volume_wan_m3", "revised_area_km2",
                                             "revised_capacity_wan_m3"};

nb::dict attributes(nb::handle record, std::span<const char* const> keys) {
    nb::dict out;
    for (const char* key : keys) out[key] = record.attr(key);
    return out;
}

// A report's (rows, 7) float64 array as the full case gives distribution
// rows: one mapping per row. Read through the buffer protocol; anything that
// is not such an array gives no rows.
nb::list distribution_rows(nb::handle table) {
    nb::list rows;
    Py_buffer view;
    if (PyObject_GetBuffer(table.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return rows;
    }
    std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release(&view, PyBuffer_Release);
    const std::size_t columns = std::size(kDistributionKeys);
    if (view.ndim != 2 || view.shape == nullptr || view.format == nullptr || std::strcmp(view.format, "d") != 0 ||
        view.shape[1] != static_cast<Py_ssize_t>(columns)) {
        return rows;
    }
    std::array<nb::object, std::size(kDistributionKeys)> keys;
    for (std::size_t k = 0; k < columns; ++k) keys[k] = nb::str(kDistributionKeys[k]);
    const auto* values = static_cast<const double*>(view.buf);
    for (Py_ssize_t i = 0; i < view.shape[0]; ++i) {
        nb::object row = glue::checked(PyDict_New());
        for (std::size_t k = 0; k < columns; ++k) {
            nb::object value = glue::checked(PyFloat_FromDouble(values[static_cast<std::size_t>(i) * columns + k]));
            if (PyDict_SetItem(row.ptr(), keys[k].ptr(), value.ptr()) != 0) throw nb::python_error();
        }
        if (PyList_Append(rows.ptr(), row.ptr()) != 0) throw nb::python_error();
    }
    return rows;
}

// The backend's projection record as plain data, built field by field: its
// years as mappings, its reports' arrays as lists of row mappings.
nb::dict projection_mapping(nb::handle record) {
    nb::dict out;
    for (const char* key : kProjectionKeys) {
        nb::object value = record.attr(key);
        if (std::string_view(key) == "rows") {
            nb::list rows;
            for (nb::handle year : value) rows.append(attributes(year, kYearKeys));
            out[key] = rows;
        } else if (std::string_view(key) == "reports") {
            nb::list reports;
            for (nb::handle report : value) {
                nb::dict entry;
                entry["year"] = report.attr("year");
                entry["distribution_rows"] = distribution_rows(report.attr("distribution_rows"));
                reports.append(entry);
            }
            out[key] = reports;
        } else {
            out[key] = value;
        }
    }
    return out;
}

}  // namespace

ProjectionCall projection_call(nb::handle payload) {
    nb::object curve_record = curve(payload);
    nb::object distribution = mapping(payload, "distribution");
    nb::object level = glue::host_float_object(glue::get_item(distribution, "normal_level_m"));
    nb::object type = optional_int(get_or_none(distribution, "reservoir_type"));
    nb::object projection = mapping(payload, "projection");
    nb::object detanor = get_or_none(payload, "detanor");

    const double load = required_number({projection}, kLoad);
    const double inflow = required_number({projection, detanor}, kInflow);
    const double a_percent = first_number({projection, detanor}, kBruneA).value_or(sediment::kBruneDefaultAPercent);
    const double b = first_number({projection, detanor}, kBruneB).value_or(sediment::kBruneDefaultB);

    const std::optional<double> density = optional_number(projection, kDryDensity);
    std::optional<double> fractions[3];
    for (std::size_t i = 0; i < 3; ++i) fractions[i] = optional_number(projection, kFractions[i]);
    const bool any_fraction = fractions[0] || fractions[1] || fractions[2];
    std::optional<long long> operation_type;
    if (density) {
        if (any_fraction) {
            glue::raise(PyExc_ValueError, named(kDryDensity) + "与黏土、粉砂、砂比例只能填写其一。");
        }
    } else {
        if (!any_fraction) {
            glue::raise(PyExc_ValueError, "淤积预测须填写" + named(kDryDensity) +
                                              "，或黏土、粉砂、砂比例（clay_fraction、silt_fraction、sand_fraction）。");
        }
        for (std::size_t i = 0; i < 3; ++i) {
            if (!fractions[i]) raise_missing(kFractions[i]);
        }
        const std::optional<double> op = optional_number(projection, kOperationType);
        operation_type = op ? whole(*op, "水库运用方式（operation_type）只能为1、2、3或4。") : kDefaultOperationType;
    }
    const long long years = projection_years(projection, payload);
    const std::optional<double> every = optional_number(projection, kReportEvery);
    const long long report_every =
        every ? whole(*every, "成果输出间隔（report_every_years）必须为不小于1的整数年。") : kDefaultReportEveryYears;
    const std::optional<double> dead_storage = optional_number(projection, kDeadStorage);

    ProjectionCall call;
    call.args = nb::make_tuple(curve_record, level, load, inflow, years);
    call.kwargs["reservoir_type"] = type;
    call.kwargs["brune_a_percent"] = a_percent;
    call.kwargs["brune_b"] = b;
    call.kwargs["dry_density_t_m3"] = optional_float_object(density);
    call.kwargs["clay_fraction"] = optional_float_object(fractions[0]);
    call.kwargs["silt_fraction"] = optional_float_object(fractions[1]);
    call.kwargs["sand_fraction"] = optional_float_object(fractions[2]);
    call.kwargs["operation_type"] = operation_type ? nb::object(nb::int_(*operation_type)) : nb::none();
    call.kwargs["report_every_years"] = report_every;
    call.kwargs["dead_storage_level_m"] = optional_float_object(dead_storage);
    return call;
}

nb::dict projection_result_head(nb::handle payload) {
    nb::dict result;
    result["module_version"] = kModuleVersion;
    result["generated_at"] = local_time_now();
    nb::object name = get_or_none(payload, "project_name");
    result["project_name"] = glue::truthy(name) ? glue::host_str(name) : nb::str("未命名水库");
    return result;
}

nb::object calculate_projection(nb::handle payload) {
    const ProjectionCall call = projection_call(payload);
    nb::object record = glue::checked(
        PyObject_Call(imports().project_sedimentation.ptr(), call.args.ptr(), call.kwargs.ptr()));
    nb::dict result = projection_result_head(payload);
    result["projection"] = projection_mapping(record);
    return result;
}

void register_projection(nb::module_& m) {
    glue::add_functions(m, {
        glue::def<calculate_projection>("_calculate_projection",
                                        "The sediment projection of a case input, year by year.", "payload"),
    });
}

}  // namespace corvane
