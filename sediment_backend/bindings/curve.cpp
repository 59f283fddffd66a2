// sediment_backend.curve: building, validating, reading, interpolating and
// integrating the elevation-area-capacity curve of a reservoir.
#include <glue/glue.hpp>
#include <glue/numpy.hpp>

#include <cmath>
#include <optional>

#include <numerics/unit_check.hpp>

#include "curve_input.hpp"

namespace {
namespace nb = nanobind;

PyObject* reservoir_curve_type = nullptr;  // sediment_backend.models.ReservoirCurve

// A tuple is taken as it is; anything else iterable becomes one.
nb::object as_tuple(nb::handle column) {
    if (PyTuple_Check(column.ptr())) return nb::borrow(column);
    return glue::checked(PySequence_Tuple(column.ptr()));
}

nb::object make_curve(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"elevation_m", "area_km2", "capacity_wan_m3", nullptr};
    PyObject *elevation = nullptr, *area = nullptr, *capacity = nullptr;
    glue::parse(args, kwargs, "OOO:make_curve", kwlist, &elevation, &area, &capacity);
    nb::object e = as_tuple(elevation);
    nb::object a = as_tuple(area);
    nb::object c = as_tuple(capacity);
    nb::object curve = glue::checked(PyObject_CallFunctionObjArgs(reservoir_curve_type, e.ptr(), a.ptr(), c.ptr(), nullptr));
    curve_input::read_curve(curve);
    return curve;
}

nb::object validate_curve(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"curve", nullptr};
    PyObject* curve = nullptr;
    glue::parse(args, kwargs, "O:validate_curve", kwlist, &curve);
    curve_input::read_curve(curve);
    return nb::none();
}

nb::object curve_arrays(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"curve", nullptr};
    PyObject* curve = nullptr;
    glue::parse(args, kwargs, "O:curve_arrays", kwlist, &curve);
    sediment::Curve c = curve_input::read_curve(curve);
    return nb::make_tuple(glue::numpy_array(std::move(c.elevation_m)), glue::numpy_array(std::move(c.area_km2)),
                          glue::numpy_array(std::move(c.capacity_wan_m3)));
}

nb::object interpolate_curve(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"curve", "elevation_m", nullptr};
    PyObject* curve = nullptr;
    double elevation = 0.0;
    glue::parse(args, kwargs, "Od:interpolate_curve", kwlist, &curve, &elevation);
    const sediment::AreaCapacity at = sediment::interpolate_curve(curve_input::read_curve(curve), elevation);
    return nb::make_tuple(nb::float_(at.area_km2), nb::float_(at.capacity_wan_m3));
}

// None, or the value as a C double receives it; anything else is a TypeError naming `extra`.
std::optional<double> optional_extra(PyObject* extra) {
    if (extra == nullptr || extra == Py_None) return std::nullopt;
    const double value = PyFloat_AsDouble(extra);
    if (value == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        nb::python_error cause;
        nb::object type_name = nb::steal(PyType_GetName(Py_TYPE(extra)));
        if (!type_name.is_valid()) throw nb::python_error();
        nb::object message = glue::checked(
            PyUnicode_FromFormat("evaluation_levels() argument 'extra' must be float or None, not %U", type_name.ptr()));
        glue::raise_from(PyExc_TypeError, message, cause);
    }
    return value;
}

nb::object evaluation_levels(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"curve", "normal_level_m", "extra", nullptr};
    PyObject *curve = nullptr, *extra = nullptr;
    double normal_level = 0.0;
    glue::parse(args, kwargs, "Od|O:evaluation_levels", kwlist, &curve, &normal_level, &extra);
    const std::optional<double> extra_level = optional_extra(extra);
    return glue::numpy_array(sediment::evaluation_levels(curve_input::read_curve(curve), normal_level, extra_level));
}

std::vector<double> flat_values(nb::handle value, const char* name) {
    glue::Float64Values converted = glue::float64_values(value);
    if (converted.shape.size() != 1) {
        nb::object message = glue::checked(PyUnicode_FromFormat("%s must be one-dimensional", name));
        glue::raise(PyExc_ValueError, message);
    }
    return std::move(converted.values);
}

nb::object cumulative_trapezoid(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"levels", "areas_km2", nullptr};
    PyObject *levels = nullptr, *areas = nullptr;
    glue::parse(args, kwargs, "OO:cumulative_trapezoid_wan_m3", kwlist, &levels, &areas);
    const Py_ssize_t n = curve_input::length_of(levels);
    if (n < 2) return glue::numpy_array(std::vector<double>(static_cast<std::size_t>(n), 0.0));
    const std::vector<double> level_values = flat_values(levels, "levels");
    const std::vector<double> area_values = flat_values(areas, "areas_km2");
    return glue::numpy_array(sediment::cumulative_trapezoid_wan_m3(level_values, area_values));
}

// The findings of the unit check as a list of mappings; empty when the
// capacities agree with the areas.
nb::object check_capacity_units(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"curve", nullptr};
    PyObject* curve = nullptr;
    glue::parse(args, kwargs, "O:check_capacity_units", kwlist, &curve);
    const sediment::CapacityUnitCheck check = sediment::check_capacity_units(curve_input::read_curve(curve));
    nb::list findings;
    if (!check.disagrees) return findings;
    nb::dict finding;
    finding["code"] = "capacity_area_units";
    finding["severity"] = "warning";
    finding["message"] = nb::str(check.message.c_str(), check.message.size());
    finding["likely_factor"] =
        check.likely_power ? nb::object(nb::float_(std::pow(10.0, *check.likely_power))) : nb::object(nb::none());
    finding["median_ratio"] = nb::float_(check.median_ratio);
    finding["intervals_compared"] = nb::int_(check.intervals_compared);
    finding["intervals_disagreeing"] = nb::int_(check.intervals_disagreeing);
    findings.append(finding);
    return findings;
}

PyMethodDef functions[] = {
    glue::function_def<make_curve>("make_curve", "Build and validate a ReservoirCurve from three data columns."),
    glue::function_def<validate_curve>("validate_curve", "Raise ValueError when the curve is not a valid reservoir curve."),
    glue::function_def<curve_arrays>("curve_arrays", "Return the validated curve as three float64 arrays."),
    glue::function_def<interpolate_curve>("interpolate_curve",
                                          "Return (area_km2, capacity_wan_m3) at an elevation inside the curve."),
    glue::function_def<evaluation_levels>("evaluation_levels",
                                          "Return the sorted distinct elevations at which a distribution is evaluated."),
    glue::function_def<cumulative_trapezoid>("cumulative_trapezoid_wan_m3",
                                             "Return cumulative trapezoidal volumes in 万m³, one per level."),
    glue::function_def<check_capacity_units>(
        "check_capacity_units",
        "Return the findings (a list of mappings, empty when none) of comparing each capacity increment with "
        "mean area × height × 100."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

NB_MODULE(curve, m) {
    glue::init_module();
    glue::init_numpy();
    nb::object models = nb::module_::import_("sediment_backend.models");
    reservoir_curve_type = models.attr("ReservoirCurve").inc_ref().ptr();  // kept for the process's lifetime
    m.attr("AREA_DEPTH_TO_WAN_M3") = nb::float_(sediment::kAreaDepthToWanM3);
    glue::add_functions(m, functions);
}
