// sediment_backend.empirical: reservoir types and type curves, automatic
// classification, and the empirical area-reduction solver.
#include <glue/glue.hpp>
#include <glue/numpy.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <optional>

#include <numerics/classification.hpp>
#include <numerics/empirical.hpp>
#include <numerics/root_search.hpp>
#include <numerics/trial.hpp>

#include "curve_input.hpp"
#include "trial_record.hpp"

namespace {
namespace nb = nanobind;
using trial_record::TrialRecord;

// Records of sediment_backend.models, looked up once at load.
struct Models {
    PyObject* classification = nullptr;
    PyObject* row = nullptr;
    PyObject* distribution = nullptr;
    PyObject* result = nullptr;
    PyObject* row_fields = nullptr;  // the DistributionRow field names, as keyword names
};
Models models;

const char* const kDistributionMethod = "经验面积缩减法-类型";

// int(value) for a number (floats truncate toward zero); None when allowed;
// any other object is a TypeError naming the argument.
nb::object integer_argument(PyObject* value, const char* function, const char* name, bool none_allowed) {
    if (none_allowed && value == Py_None) return nb::none();
    if (!PyNumber_Check(value)) {
        nb::object type_name = glue::checked(PyType_GetName(Py_TYPE(value)));
        nb::object message = glue::checked(PyUnicode_FromFormat("%s() argument '%s' must be %s, not %U", function, name,
                                                                none_allowed ? "an integer or None" : "an integer",
                                                                type_name.ptr()));
        glue::raise(PyExc_TypeError, message);
    }
    return glue::host_int(value);
}

// A type number as the core sees it: one outside every C range is no type.
long long type_number(nb::handle integer) {
    if (integer.is_none()) return 0;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow != 0 ? -1 : value;
}

int valid_type(long long type) {
    sediment::check_reservoir_type(type);
    return static_cast<int>(type);
}

nb::object classification_record(const sediment::Classification& c, int type) {
    return nb::handle(models.classification)(
        nb::arg("reservoir_type") = type, nb::arg("name") = nb::str(sediment::type_name(type)),
        nb::arg("regression_slope_b") = c.regression_slope_b, nb::arg("shape_exponent_m") = c.shape_exponent_m,
        nb::arg("r_squared") = c.r_squared);
}

nb::object distribution_record(nb::handle type, double target, double computed,
                               const std::vector<sediment::DistributionRowValues>& rows) {
    nb::object method = glue::checked(PyUnicode_FromFormat("%s%S", kDistributionMethod, type.ptr()));
    nb::object row_tuple = glue::checked(PyTuple_New(static_cast<Py_ssize_t>(rows.size())));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const sediment::DistributionRowValues& r = rows[i];
        const double values[] = {r.elevation_m,           r.original_area_km2,      r.original_capacity_wan_m3,
                                 r.sediment_area_km2,     r.sediment_volume_wan_m3, r.revised_area_km2,
                                 r.revised_capacity_wan_m3};
        std::array<nb::object, 7> numbers;
        std::array<PyObject*, 7> args{};
        for (std::size_t k = 0; k < numbers.size(); ++k) {
            numbers[k] = glue::checked(PyFloat_FromDouble(values[k]));
            args[k] = numbers[k].ptr();
        }
        // Keyword arguments only, one per field.
        nb::object row = glue::checked(PyObject_Vectorcall(models.row, args.data(), 0, models.row_fields));
        PyTuple_SetItem(row_tuple.ptr(), static_cast<Py_ssize_t>(i), row.release().ptr());  // steals
    }
    return nb::handle(models.distribution)(nb::arg("method") = method, nb::arg("target_volume_wan_m3") = target,
                                           nb::arg("computed_volume_wan_m3") = computed,
                                           nb::arg("rows") = row_tuple);
}

nb::object classify(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"curve", "normal_level_m", nullptr};
    PyObject* curve = nullptr;
    double level = 0.0;
    glue::parse(args, kwargs, "Od:classify_reservoir", kwlist, &curve, &level);
    const sediment::Curve c = curve_input::read_curve(curve);
    const sediment::Classification result = sediment::classify_reservoir(c, level);
    return classification_record(result, result.reservoir_type);
}

nb::object relative_area(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"relative_depth", "reservoir_type", nullptr};
    PyObject *depth = nullptr, *type = nullptr;
    glue::parse(args, kwargs, "OO:relative_sediment_area", kwlist, &depth, &type);
    nb::object type_integer = integer_argument(type, "relative_sediment_area", "reservoir_type", false);
    const sediment::TypeCurve& tc = sediment::type_curve(valid_type(type_number(type_integer)));
    if (PyFloat_CheckExact(depth)) {
        return nb::float_(sediment::relative_sediment_area(PyFloat_AsDouble(depth), tc));
    }
    glue::Float64Values p = glue::float64_values(depth);
    if (p.shape.empty()) {
        const double value = p.values.empty() ? std::nan("") : p.values.front();
        return nb::float_(sediment::relative_sediment_area(value, tc));
    }
    for (double& v : p.values) v = sediment::relative_sediment_area(v, tc);
    return glue::numpy_array(std::move(p.values), p.shape);
}

nb::object evaluate_trial(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"curve", "normal_level_m", "zero_elevation_m", "reservoir_type", nullptr};
    PyObject *curve = nullptr, *type = nullptr;
    double level = 0.0, h0 = 0.0;
    glue::parse(args, kwargs, "OddO:_evaluate_trial", kwlist, &curve, &level, &h0, &type);
    const long long t = type_number(integer_argument(type, "_evaluate_trial", "reservoir_type", false));
    const sediment::Curve c = curve_input::read_curve(curve);
    sediment::Trial trial = glue::without_gil([&] {
        const sediment::TrialEvaluator evaluator(c, level, sediment::is_reservoir_type(t) ? static_cast<int>(t) : 0);
        return evaluator.trial(h0);
    });
    return trial_record::make_trial(std::move(trial));
}

// NaN sorts after every number, so the order is total.
bool h0_before(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

nb::object find_root(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"curve", "normal_level_m", "target", "reservoir_type",
                                         "trials", "tolerance", nullptr};
    PyObject *curve = nullptr, *type = nullptr, *trials = nullptr;
    double level = 0.0, target = 0.0, tolerance = 0.0;
    glue::parse(args, kwargs, "OddOOd:_find_root", kwlist, &curve, &level, &target, &type, &trials, &tolerance);
    const long long t = type_number(integer_argument(type, "_find_root", "reservoir_type", false));
    if (!PyList_Check(trials)) {
        nb::object type_name = glue::checked(PyType_GetName(Py_TYPE(trials)));
        glue::raise(PyExc_TypeError, glue::checked(PyUnicode_FromFormat(
                                         "_find_root() argument 'trials' must be a list of _Trial, not %U",
                                         type_name.ptr())));
    }
    // Own references to the items, so the caller changing the list cannot pull them away.
    struct Given {
        nb::object object;
        double h0;
        double volume;
    };
    std::vector<Given> given;
    nb::object items = glue::checked(PySequence_Tuple(trials));
    const Py_ssize_t count = PyTuple_Size(items.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::handle item = PyTuple_GetItem(items.ptr(), i);
        if (!nb::isinstance<TrialRecord>(item)) {
            nb::object type_name = glue::checked(PyType_GetName(Py_TYPE(item.ptr())));
            glue::raise(PyExc_TypeError,
                        glue::checked(PyUnicode_FromFormat(
                            "_find_root() argument 'trials' must be a list of _Trial, item %zd is %U", i,
                            type_name.ptr())));
        }
        const TrialRecord& record = nb::cast<const TrialRecord&>(item);
        given.push_back({nb::borrow(item), record.data->zero_elevation_m, record.data->total_volume_wan_m3});
    }
    std::stable_sort(given.begin(), given.end(), [](const Given& a, const Given& b) { return h0_before(a.h0, b.h0); });

    sediment::RootSearch search(target, tolerance);
    for (const Given& g : given) search.add(g.h0, g.volume);
    std::optional<sediment::Curve> c;
    if (search.needs_bisection()) c = curve_input::read_curve(curve);
    std::optional<sediment::Trial> refined;
    sediment::RootChoice choice;
    glue::without_gil([&] {
        std::optional<sediment::TrialEvaluator> evaluator;
        if (c) evaluator.emplace(*c, level, sediment::is_reservoir_type(t) ? static_cast<int>(t) : 0);
        choice = search.finish([&](double h0) { return evaluator->summary(h0); });
        if (choice.kind == sediment::RootChoice::Kind::Refined) refined = evaluator->trial(choice.zero_elevation_m);
    });
    switch (choice.kind) {
        case sediment::RootChoice::Kind::Given: return given.at(choice.index).object;
        case sediment::RootChoice::Kind::Refined: return trial_record::make_trial(std::move(*refined));
        case sediment::RootChoice::Kind::None: break;
    }
    return nb::none();
}

nb::object build_distribution(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"curve", "normal_level_m", "target", "reservoir_type", "trial", nullptr};
    PyObject *curve = nullptr, *type = nullptr, *trial = nullptr;
    double level = 0.0, target = 0.0;
    glue::parse(args, kwargs, "OddOO:_build_distribution", kwlist, &curve, &level, &target, &type, &trial);
    nb::object type_integer = integer_argument(type, "_build_distribution", "reservoir_type", false);
    if (!nb::isinstance<TrialRecord>(trial)) {
        nb::object type_name = glue::checked(PyType_GetName(Py_TYPE(trial)));
        glue::raise(PyExc_TypeError, glue::checked(PyUnicode_FromFormat(
                                         "_build_distribution() argument 'trial' must be _Trial, not %U",
                                         type_name.ptr())));
    }
    const std::shared_ptr<const sediment::Trial> t = nb::cast<const TrialRecord&>(nb::handle(trial)).data;
    const sediment::Curve c = curve_input::read_curve(curve);
    const std::vector<sediment::DistributionRowValues> rows = glue::without_gil([&] {
        return sediment::distribution_rows(c, level, t->total_volume_wan_m3, t->levels, t->sediment_area,
                                           t->sediment_volume);
    });
    return distribution_record(type_integer, target, t->total_volume_wan_m3, rows);
}

nb::object solve(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"curve",          "normal_level_m",     "target_volume_wan_m3",
                                         "reservoir_type", "relative_tolerance", "scan_points",
                                         nullptr};
    PyObject *curve = nullptr, *type = Py_None, *scan_points = nullptr;
    sediment::SolveRequest request;
    glue::parse(args, kwargs, "Odd|OdO:solve_empirical_area_reduction", kwlist, &curve, &request.normal_level_m,
                &request.target_volume_wan_m3, &type, &request.relative_tolerance, &scan_points);
    request.requested_type =
        type_number(integer_argument(type, "solve_empirical_area_reduction", "reservoir_type", true));
    if (scan_points != nullptr) {
        nb::object n = integer_argument(scan_points, "solve_empirical_area_reduction", "scan_points", false);
        request.scan_points = PyLong_AsLongLong(n.ptr());
        if (request.scan_points == -1 && PyErr_Occurred()) throw nb::python_error();
    }
    if (request.target_volume_wan_m3 < 0.0) sediment::fail_value("目标淤积量不能为负数。");
    const sediment::Curve c = curve_input::read_curve(curve);
    const sediment::SolveOutcome outcome =
        glue::without_gil([&] { return sediment::solve_empirical_area_reduction(c, request); });
    nb::object classification = classification_record(outcome.classification, outcome.reservoir_type);
    nb::object distribution = nb::none();
    nb::object zero_elevation = nb::none();
    if (outcome.ok) {
        distribution = distribution_record(nb::int_(outcome.reservoir_type), request.target_volume_wan_m3,
                                           outcome.computed_volume_wan_m3, outcome.rows);
        zero_elevation = nb::float_(outcome.zero_capacity_elevation_m);
    }
    return nb::handle(models.result)(
        nb::arg("classification") = classification, nb::arg("feasible_min_wan_m3") = outcome.feasible_min_wan_m3,
        nb::arg("feasible_max_wan_m3") = outcome.feasible_max_wan_m3,
        nb::arg("zero_capacity_elevation_m") = zero_elevation, nb::arg("distribution") = distribution,
        nb::arg("status") = outcome.ok ? "ok" : "infeasible", nb::arg("message") = nb::str(outcome.message.c_str()));
}

PyMethodDef functions[] = {
    glue::function_def<classify>("classify_reservoir",
                                 "Classify a reservoir into the four empirical area-reduction types."),
    glue::function_def<relative_area>("relative_sediment_area",
                                      "Relative sediment area a(p) of a type curve at relative depth p."),
    glue::function_def<solve>("solve_empirical_area_reduction",
                              "Distribute a target sediment volume by the empirical area-reduction method."),
    glue::function_def<evaluate_trial>("_evaluate_trial", "Evaluate one candidate zero-capacity elevation."),
    glue::function_def<find_root>("_find_root", "Choose the trial whose deposit matches the target volume."),
    glue::function_def<build_distribution>("_build_distribution", "Distribution table of a trial over the curve."),
    {nullptr, nullptr, 0, nullptr},
};

void add_type_tables(nb::module_& m) {
    nb::dict names, curves;
    for (int t = sediment::kFirstReservoirType; t <= sediment::kLastReservoirType; ++t) {
        const sediment::TypeCurve& tc = sediment::type_curve(t);
        names[nb::int_(t)] = nb::str(sediment::type_name(t));
        curves[nb::int_(t)] = nb::make_tuple(tc.c, tc.m1, tc.m2);
    }
    m.attr("TYPE_NAMES") = names;
    m.attr("TYPE_CURVES") = curves;
}

}  // namespace

NB_MODULE(empirical, m) {
    glue::init_module();
    glue::init_numpy();
    nb::module_::import_("sediment_backend.curve");
    nb::object records = nb::module_::import_("sediment_backend.models");
    // Kept for the process's lifetime.
    models.classification = records.attr("ReservoirClassification").inc_ref().ptr();
    models.row = records.attr("DistributionRow").inc_ref().ptr();
    models.distribution = records.attr("DistributionResult").inc_ref().ptr();
    models.result = records.attr("EmpiricalAreaReductionResult").inc_ref().ptr();
    models.row_fields = nb::make_tuple("elevation_m", "original_area_km2", "original_capacity_wan_m3",
                                       "sediment_area_km2", "sediment_volume_wan_m3", "revised_area_km2",
                                       "revised_capacity_wan_m3")
                            .release()
                            .ptr();
    add_type_tables(m);
    trial_record::bind(m);
    glue::add_functions(m, functions);
}
