// "sedimentation.projection": the sediment projection of a case input. The
// inputs come from the case's "projection" mapping (Brune's inflow and
// coefficients also from its "detanor" mapping), the normal level and the
// reservoir type from its "distribution" mapping. This file says where each
// value comes from and turns the payload's texts and numbers into numbers
// (refusing what is none, naming the field); what the values must be is the
// projection backend's rules (numerics/projection_input.cpp), which refuse
// the rest with the same kind of sentence.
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

#include "operations.hpp"
#include "../plugin/plugin.hpp"
#include "../support/support.hpp"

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
constexpr Field kFloodLevel{"flood_level_m", "防洪高水位"};
constexpr Field kTrapCurve{"trap_efficiency_curve", "拦沙率曲线"};
constexpr Field kSmallVolume{"small_volume_method", "小淤积量分配方法"};
constexpr Field kThresholds{"loss_thresholds_percent", "库容损失阈值"};
constexpr Field kLoadSeries{"annual_sediment_load_series_wan_t", "逐年入库沙量"};
constexpr Field kInflowSeries{"annual_inflow_series_wan_m3", "逐年入库水量"};

constexpr long long kMaxYears = sediment::kMaxProjectionYears;

std::string named(const Field& field) { return std::string(field.label) + "（" + field.key + "）"; }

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

nb::object optional_float_object(const std::optional<double>& value) {
    return value ? nb::object(nb::float_(*value)) : nb::none();
}

// The text under the field's key, or None when it is absent, None or "".
nb::object optional_text(nb::handle source, const Field& field) {
    nb::object value = get_or_none(source, field.key);
    if (is_absent(value)) return nb::none();
    if (!PyUnicode_Check(value.ptr())) glue::raise(PyExc_ValueError, named(field) + "应为文字。");
    return value;
}

// The list of numbers under the field's key (a list or tuple, or a text
// split by the one rule for such lists), or None when it is absent, None or "".
nb::object optional_numbers(nb::handle source, const Field& field) {
    const std::optional<std::vector<double>> values =
        glue::fields::numbers(source, {field.key, field.label, "", "", sediment::fields::Kind::numbers});
    if (!values) return nb::none();
    nb::list numbers;
    for (double value : *values) numbers.append(nb::float_(value));
    return numbers;
}

// The projection's years, else the case's sedimentation years (read as the
// full case reads them: the integer part of a truthy value). The projection's
// own years go to the backend as given, whose rules check them.
nb::object projection_years(nb::handle projection, nb::handle payload) {
    if (const std::optional<double> years = optional_number(projection, kYears); years && *years != 0.0) {
        return nb::float_(*years);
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
    return nb::int_(value);
}

// The result keys, in order.
constexpr const char* kProjectionKeys[] = {
    "reservoir_type", "normal_level_m", "initial_capacity_wan_m3", "annual_sediment_load_wan_t", "annual_inflow_wan_m3",
    "density_method", "operation_type", "years", "rows", "reports", "half_life_year", "full_year", "dead_storage_year",
    "full_year_fraction", "threshold_years", "dead_storage_message", "trap_efficiency_curve", "brune_a_percent",
    "brune_b", "dry_density_t_m3", "initial_density_t_m3", "compaction_coefficient_t_m3", "small_volume_method",
    "dead_storage_level_m", "flood_level_m", "annual_sediment_load_series_wan_t", "annual_inflow_series_wan_m3"};
constexpr const char* kYearKeys[] = {"year",
                                     "trap_efficiency",
                                     "trapped_mass_wan_t",
                                     "dry_density_t_m3",
                                     "deposit_volume_wan_m3",
                                     "remaining_capacity_wan_m3",
                                     "capacity_loss_percent",
                                     "new_zero_elevation_m",
                                     "status",
                                     "message",
                                     "method"};
constexpr const char* kZoneKeys[] = {"dead_storage_left_wan_m3",  "active_storage_left_wan_m3",
                                     "flood_storage_left_wan_m3", "dead_storage_loss_percent",
                                     "active_storage_loss_percent", "flood_storage_loss_percent"};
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
                for (const char* zone : kZoneKeys) entry[zone] = report.attr(zone);
                reports.append(entry);
            }
            out[key] = reports;
        } else if (PyTuple_Check(value.ptr())) {
            out[key] = glue::new_list(value);  // the series, as plain lists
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

    // Where each value comes from; the backend's rules decide what it must be.
    const std::optional<double> load = optional_number(projection, kLoad);
    const std::optional<double> inflow = first_number({projection, detanor}, kInflow);
    const double a_percent = first_number({projection, detanor}, kBruneA).value_or(sediment::kBruneDefaultAPercent);
    const double b = first_number({projection, detanor}, kBruneB).value_or(sediment::kBruneDefaultB);
    const std::optional<double> density = optional_number(projection, kDryDensity);
    std::optional<double> fractions[3];
    for (std::size_t i = 0; i < 3; ++i) fractions[i] = optional_number(projection, kFractions[i]);
    // The operation type belongs to the fractions only.
    const std::optional<double> operation_type = density ? std::nullopt : optional_number(projection, kOperationType);
    nb::object load_series = optional_numbers(projection, kLoadSeries);
    nb::object inflow_series = optional_numbers(projection, kInflowSeries);
    nb::object years = projection_years(projection, payload);

    ProjectionCall call;
    call.args = nb::make_tuple(curve_record, level, optional_float_object(load), optional_float_object(inflow), years);
    nb::dict& k = call.kwargs;
    k["reservoir_type"] = type;
    k["brune_a_percent"] = a_percent;
    k["brune_b"] = b;
    k["dry_density_t_m3"] = optional_float_object(density);
    k["clay_fraction"] = optional_float_object(fractions[0]);
    k["silt_fraction"] = optional_float_object(fractions[1]);
    k["sand_fraction"] = optional_float_object(fractions[2]);
    k["operation_type"] = optional_float_object(operation_type);
    k["report_every_years"] = optional_float_object(optional_number(projection, kReportEvery));
    k["dead_storage_level_m"] = optional_float_object(optional_number(projection, kDeadStorage));
    k["flood_level_m"] = optional_float_object(optional_number(projection, kFloodLevel));
    k["trap_efficiency_curve"] = optional_text(projection, kTrapCurve);
    k["small_volume_method"] = optional_text(projection, kSmallVolume);
    k["loss_thresholds_percent"] = optional_numbers(projection, kThresholds);
    k["annual_sediment_load_series_wan_t"] = load_series;
    k["annual_inflow_series_wan_m3"] = inflow_series;
    // Resurveys: decoded and checked by the backend, which names the survey and field.
    nb::object surveys = get_or_none(payload, "surveys");
    if (!surveys.is_none()) {
        k["surveys"] = surveys;
        k["calibration"] = glue::lookup(projection, "calibration");
    }
    return call;
}

nb::dict projection_result_head(nb::handle payload) {
    nb::dict result;
    result["module_version"] = kModuleVersion;
    result["generated_at"] = local_time_now();
    result["project_name"] = result_project_name(payload);
    return result;
}

nb::object calculate_projection(nb::handle payload) {
    const ProjectionCall call = projection_call(payload);
    const bool surveyed = call.kwargs.contains("surveys");
    nb::handle function = surveyed ? imports().project_with_surveys : imports().project_sedimentation;
    nb::object record = glue::checked(PyObject_Call(function.ptr(), call.args.ptr(), call.kwargs.ptr()));
    nb::dict result = projection_result_head(payload);
    nb::dict mapping_out = projection_mapping(record);
    if (surveyed) mapping_out["calibration"] = json_compatible(record.attr("calibration"));
    nb::object flood = get_or_none(payload, "flood");
    if (!flood.is_none()) mapping_out["flood"] = projection_floods(call.args[0], flood, record.attr("reports"));
    result["projection"] = mapping_out;
    nb::list warnings = case_warnings(payload, nb::none(), nb::none(), mapping_out);
    if (surveyed) {
        for (nb::handle w : json_compatible(record.attr("warnings"))) warnings.append(w);
    }
    result["warnings"] = warnings;
    return result;
}

nb::object result_project_name(nb::handle payload) {
    nb::object name = get_or_none(payload, "project_name");
    return glue::truthy(name) ? glue::host_str(name) : nb::str(tabrix::layout::kUnnamedProject);
}

}  // namespace corvane
