// sediment_backend.empirical: reservoir types and type curves, automatic
// classification, and the empirical area-reduction solver.
#include <glue/glue.hpp>
#include <glue/numpy.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <optional>
#include <string_view>

#include <numerics/classification.hpp>
#include <numerics/empirical.hpp>
#include <numerics/numbers.hpp>
#include <numerics/root_search.hpp>
#include <numerics/trial.hpp>

#include "curve_input.hpp"
#include "result_records.hpp"
#include "trial_record.hpp"

namespace {
namespace nb = nanobind;
using trial_record::TrialRecord;

// Records of sediment_backend.models.
struct Models {
    result_records::RecordType classification;
    result_records::RecordType row;
    result_records::RecordType distribution;
    result_records::RecordType result;
};
glue::LoadTime<Models> models;
using result_records::Form;

const char* const kDistributionMethod = "经验面积缩减法-类型";
// Tables from this many rows on are built with the collector paused.
constexpr std::size_t kLongTable = 4096;

// int(value) for a number (floats truncate toward zero); None when allowed;
// any other object is a TypeError naming the argument.
nb::object integer_argument(nb::handle value, const char* function, const char* name, bool none_allowed) {
    if (none_allowed && value.is_none()) return nb::none();
    if (!PyNumber_Check(value.ptr())) {
        glue::raise_wrong_type(function, name, none_allowed ? "an integer or None" : "an integer", value);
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

nb::object real(double value) { return glue::checked(PyFloat_FromDouble(value)); }

nb::object classification_record(const sediment::Classification& c, int type, Form form = Form::Record) {
    return models->classification.make<5>(form, {nb::int_(type), nb::str(sediment::type_name(type)),
                                                real(c.regression_slope_b), real(c.shape_exponent_m),
                                                real(c.r_squared)});
}

nb::object distribution_record(nb::handle type, double target, double computed,
                               const std::vector<sediment::DistributionRowValues>& rows, Form form = Form::Record) {
    nb::object method = glue::checked(PyUnicode_FromFormat("%s%S", kDistributionMethod, type.ptr()));
    const auto count = static_cast<Py_ssize_t>(rows.size());
    // asdict keeps the tuple of rows a tuple; plain data makes every sequence a list.
    nb::object row_sequence = glue::checked(form == Form::Record ? PyTuple_New(count) : PyList_New(count));
    std::optional<result_records::CollectionPause> pause;
    if (rows.size() >= kLongTable) pause.emplace();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const sediment::DistributionRowValues& r = rows[i];
        nb::object row = models->row.make<7>(
            form, {real(r.elevation_m), real(r.original_area_km2), real(r.original_capacity_wan_m3),
                   real(r.sediment_area_km2), real(r.sediment_volume_wan_m3), real(r.revised_area_km2),
                   real(r.revised_capacity_wan_m3)});
        const auto at = static_cast<Py_ssize_t>(i);
        if (form == Form::Record) {
            PyTuple_SetItem(row_sequence.ptr(), at, row.release().ptr());  // steals
        } else {
            PyList_SetItem(row_sequence.ptr(), at, row.release().ptr());  // steals
        }
    }
    return models->distribution.make<4>(form, {method, real(target), real(computed), row_sequence});
}

nb::object classify_reservoir(nb::handle curve, double level) {
    const sediment::Curve c = curve_input::read_curve(curve);
    const sediment::Classification result = sediment::classify_reservoir(c, level);
    return classification_record(result, result.reservoir_type);
}

nb::object relative_sediment_area(nb::handle depth, nb::handle type) {
    nb::object type_integer = integer_argument(type, "relative_sediment_area", "reservoir_type", false);
    const sediment::TypeCurve& tc = sediment::type_curve(valid_type(type_number(type_integer)));
    if (PyFloat_CheckExact(depth.ptr())) {
        return nb::float_(sediment::relative_sediment_area(PyFloat_AsDouble(depth.ptr()), tc));
    }
    glue::Float64Values p = glue::float64_values(depth);
    if (p.shape.empty()) {
        const double value = p.values.empty() ? std::nan("") : p.values.front();
        return nb::float_(sediment::relative_sediment_area(value, tc));
    }
    for (double& v : p.values) v = sediment::relative_sediment_area(v, tc);
    return glue::numpy_array(std::move(p.values), p.shape);
}

nb::object evaluate_trial(nb::handle curve, double level, double h0, nb::handle type) {
    const long long t = type_number(integer_argument(type, "_evaluate_trial", "reservoir_type", false));
    const sediment::Curve c = curve_input::read_curve(curve);
    sediment::Trial trial = glue::without_gil([&] {
        const sediment::TrialEvaluator evaluator(c, level, sediment::is_reservoir_type(t) ? static_cast<int>(t) : 0);
        return evaluator.trial(h0);
    });
    return trial_record::make_trial(std::move(trial));
}

nb::object find_root(nb::handle curve, double level, double target, nb::handle type, nb::handle trials,
                     double tolerance) {
    const long long t = type_number(integer_argument(type, "_find_root", "reservoir_type", false));
    if (!PyList_Check(trials.ptr())) glue::raise_wrong_type("_find_root", "trials", "a list of _Trial", trials);
    // Own references to the items, so the caller changing the list cannot pull them away.
    struct Given {
        nb::object object;
        double h0;
        double volume;
    };
    std::vector<Given> given;
    nb::object items = glue::checked(PySequence_Tuple(trials.ptr()));
    const Py_ssize_t count = PyTuple_Size(items.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::handle item = PyTuple_GetItem(items.ptr(), i);
        if (!nb::isinstance<TrialRecord>(item)) {
            nb::object type_name = glue::type_name_of(item);
            glue::raise(PyExc_TypeError,
                        glue::checked(PyUnicode_FromFormat(
                            "_find_root() argument 'trials' must be a list of _Trial, item %zd is %U", i,
                            type_name.ptr())));
        }
        const TrialRecord& record = nb::cast<const TrialRecord&>(item);
        given.push_back({nb::borrow(item), record.data->zero_elevation_m, record.data->total_volume_wan_m3});
    }
    std::stable_sort(given.begin(), given.end(),
                     [](const Given& a, const Given& b) { return sediment::sorts_before(a.h0, b.h0); });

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

nb::object build_distribution(nb::handle curve, double level, double target, nb::handle type, nb::handle trial) {
    nb::object type_integer = integer_argument(type, "_build_distribution", "reservoir_type", false);
    if (!nb::isinstance<TrialRecord>(trial)) glue::raise_wrong_type("_build_distribution", "trial", "_Trial", trial);
    const std::shared_ptr<const sediment::Trial> t = nb::cast<const TrialRecord&>(trial).data;
    const sediment::Curve c = curve_input::read_curve(curve);
    const std::vector<sediment::DistributionRowValues> rows = glue::without_gil([&] {
        return sediment::distribution_rows(c, level, t->total_volume_wan_m3, t->levels, t->sediment_area,
                                           t->sediment_volume);
    });
    return distribution_record(type_integer, target, t->total_volume_wan_m3, rows);
}

// scan_points is null when not given.
sediment::SolveOutcome run_solver(nb::handle curve, sediment::SolveRequest& request, nb::handle type,
                                  nb::handle scan_points, const char* function) {
    request.requested_type = type_number(integer_argument(type, function, "reservoir_type", true));
    if (scan_points.is_valid()) {
        nb::object n = integer_argument(scan_points, function, "scan_points", false);
        request.scan_points = PyLong_AsLongLong(n.ptr());
        if (request.scan_points == -1 && PyErr_Occurred()) throw nb::python_error();
    }
    if (request.target_volume_wan_m3 < 0.0) sediment::fail_value("目标淤积量不能为负数。");
    const sediment::Curve c = curve_input::read_curve(curve);
    return glue::without_gil([&] { return sediment::solve_empirical_area_reduction(c, request); });
}

nb::object result_record(const sediment::SolveOutcome& outcome, double target, Form form = Form::Record) {
    nb::object classification = classification_record(outcome.classification, outcome.reservoir_type, form);
    nb::object distribution = nb::none();
    nb::object zero_elevation = nb::none();
    if (outcome.ok) {
        distribution = distribution_record(nb::int_(outcome.reservoir_type), target, outcome.computed_volume_wan_m3,
                                           outcome.rows, form);
        zero_elevation = real(outcome.zero_capacity_elevation_m);
    }
    return models->result.make<7>(form, {classification, real(outcome.feasible_min_wan_m3),
                                        real(outcome.feasible_max_wan_m3), zero_elevation, distribution,
                                        nb::str(outcome.ok ? "ok" : "infeasible"), nb::str(outcome.message.c_str())});
}

nb::object solve_empirical_area_reduction(nb::handle curve, double normal_level, double target, nb::handle type,
                                          double relative_tolerance, nb::handle scan_points) {
    sediment::SolveRequest request{normal_level, target};
    request.relative_tolerance = relative_tolerance;
    return result_record(run_solver(curve, request, type, scan_points, "solve_empirical_area_reduction"), target);
}

// The solver's result as the mapping that dataclasses.asdict and plain-data
// conversion make of the record (rows as a list), built without the records.
nb::object solve_mapping(nb::handle curve, double normal_level, double target, nb::handle type) {
    sediment::SolveRequest request{normal_level, target};
    return result_record(run_solver(curve, request, type, nb::handle(), "_solve_mapping"), target, Form::Mapping);
}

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
    models.load([](Models& im) {
        nb::object records = nb::module_::import_("sediment_backend.models");
        im.classification.load<5>(records.attr("ReservoirClassification"),
                                  {"reservoir_type", "name", "regression_slope_b", "shape_exponent_m", "r_squared"});
        im.row.load<7>(records.attr("DistributionRow"),
                       {"elevation_m", "original_area_km2", "original_capacity_wan_m3", "sediment_area_km2",
                        "sediment_volume_wan_m3", "revised_area_km2", "revised_capacity_wan_m3"});
        im.distribution.load<4>(records.attr("DistributionResult"),
                                {"method", "target_volume_wan_m3", "computed_volume_wan_m3", "rows"});
        im.result.load<7>(records.attr("EmpiricalAreaReductionResult"),
                          {"classification", "feasible_min_wan_m3", "feasible_max_wan_m3", "zero_capacity_elevation_m",
                           "distribution", "status", "message"});
    });
    add_type_tables(m);
    trial_record::bind(m);
    glue::add_functions(m, {
        glue::def<classify_reservoir>("classify_reservoir",
                                      "Classify a reservoir into the four empirical area-reduction types.", "curve",
                                      "normal_level_m"),
        glue::def<relative_sediment_area>("relative_sediment_area",
                                          "Relative sediment area a(p) of a type curve at relative depth p.",
                                          "relative_depth", "reservoir_type"),
        glue::def<solve_empirical_area_reduction>(
            "solve_empirical_area_reduction",
            "Distribute a target sediment volume by the empirical area-reduction method.", "curve", "normal_level_m",
            "target_volume_wan_m3", glue::arg("reservoir_type", glue::none_default),
            glue::arg("relative_tolerance", sediment::kDefaultRelativeTolerance),
            glue::arg("scan_points", sediment::kDefaultScanPoints)),
        glue::def<evaluate_trial>("_evaluate_trial", "Evaluate one candidate zero-capacity elevation.", "curve",
                                  "normal_level_m", "zero_elevation_m", "reservoir_type"),
        glue::def<find_root>("_find_root", "Choose the trial whose deposit matches the target volume.", "curve",
                             "normal_level_m", "target", "reservoir_type", "trials", "tolerance"),
        glue::def<build_distribution>("_build_distribution", "Distribution table of a trial over the curve.", "curve",
                                      "normal_level_m", "target", "reservoir_type", "trial"),
        glue::def<solve_mapping>("_solve_mapping",
                                 "The solver's result as plain data: the record's mapping, rows as a list.", "curve",
                                 "normal_level_m", "target_volume_wan_m3",
                                 glue::arg("reservoir_type", glue::none_default)),
    });
}
