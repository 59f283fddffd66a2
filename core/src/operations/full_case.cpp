// The full case: capacity distribution, trap efficiency and geometric delta,
// with the input check that turns each component's state into an issue.
#include <string>

#include "operations.hpp"
#include "../plugin/plugin.hpp"
#include "../support/support.hpp"

namespace corvane {
namespace {

using glue::get_item;
using glue::get_or_none;
using glue::number;

// Callers hand over whatever object a component's "message" holds, so it goes through
// glue::host_str here, while the section is stored as given.
nb::dict issue(const char* severity, nb::handle section, nb::handle message) {
    nb::dict result;
    result["severity"] = severity;
    result["section"] = section;
    result["message"] = glue::host_str(message);
    return result;
}

// Calls the object's own append method, because the issues may come straight from a Python caller
// through _append_component_issue.
void append(nb::handle issues, nb::handle item) { nb::borrow(issues).attr("append")(item); }

// "failed" if any issue is an error, "warning" if there is any issue at all, else "ok".
const char* overall_status(nb::handle issues) {
    bool any = false;
    nb::object iterator = glue::checked(PyObject_GetIter(issues.ptr()));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        nb::object item = nb::steal(next);
        any = true;
        // The first error settles the answer, so the remaining issues are not read.
        if (glue::equals_text(get_or_none(item, "severity"), "error")) return "failed";
    }
    // PyIter_Next gives null both at the end and on an exception. Without this check a broken
    // iteration would pass for a finished one and could be reported as "ok".
    glue::check_python_error();
    // An "info" counts as well: a case whose only issue is a delta that is not configured ends as
    // "warning", not "ok".
    return any ? "warning" : "ok";
}

// count is one-based, as solve_delta raises it before checking the station: a bad third element is
// reported as 第3项.
[[noreturn]] void raise_station_not_mapping(std::size_t count) {
    glue::raise(PyExc_TypeError, "stations 第" + std::to_string(count) + "项必须是对象");
}

nb::object station_record(nb::handle station) {
    nb::object distance = number(station, "distance_m");
    nb::object bed = number(station, "bed_elevation_m");
    nb::object width = number(station, "effective_width_m");
    return imports().delta_station(nb::arg("distance_m") = distance, nb::arg("bed_elevation_m") = bed,
                                   nb::arg("effective_width_m") = width);
}

}  // namespace

nb::object local_time_now() {
    // astimezone attaches the local UTC offset to the naive time, so the text ends in an offset
    // such as +08:00. With the microseconds at zero, isoformat leaves the fraction out.
    nb::object now = imports().datetime_datetime.attr("now")().attr("astimezone")();
    return now.attr("replace")(nb::arg("microsecond") = 0).attr("isoformat")();
}

// The components differ in how they fail. An exception from the distribution leaves this function
// and no result is returned, whereas a key, type or value error in the delta becomes a "failed"
// component and an error issue beside the other results.
nb::object calculate_full_case(nb::handle payload) {
    nb::object curve_record = curve(payload);
    nb::object distribution_input = mapping(payload, "distribution");
    nb::object detanor_input = get_or_none(payload, "detanor");
    nb::object delta_input = get_or_none(payload, "delta");
    nb::list issues;

    nb::object distribution = calculate_distribution(curve_record, distribution_input);
    // Only "infeasible" is looked for here; another status of the distribution adds no issue.
    if (glue::equals_text(get_or_none(distribution, "status"), "infeasible")) {
        append(issues, issue("warning", nb::str("库容分配"), get_or_none(distribution, "message")));
    }
    nb::object detanor = calculate_trap_component(detanor_input);
    append_component_issue(issues, nb::str("拦沙效率"), detanor);
    nb::object delta = calculate_delta_component(delta_input);
    append_component_issue(issues, nb::str("几何三角洲"), delta);

    // The status is computed only after all three components have had their chance to add an
    // issue, since it is not updated later.
    nb::dict check;
    check["status"] = overall_status(issues);
    check["issues"] = issues;

    nb::dict result;
    result["module_version"] = kModuleVersion;
    result["generated_at"] = local_time_now();
    nb::object name = get_or_none(payload, "project_name");
    result["project_name"] = glue::truthy(name) ? glue::host_str(name) : nb::str(tabrix::layout::kUnnamedProject);
    nb::object years = get_or_none(payload, "sedimentation_years");
    // The truth test comes first, so None, 0 and an empty text all give 0 without reaching
    // host_int.
    result["sedimentation_years"] = glue::truthy(years) ? glue::host_int(years) : nb::int_(0);
    result["input_check"] = check;
    result["distribution"] = distribution;
    result["detanor"] = detanor;
    result["delta"] = delta;
    return result;
}

nb::object calculate_distribution(nb::handle curve_record, nb::handle input) {
    nb::object method = method_name(input, "empirical");
    // Both numbers are read before the method is examined, so an exception from reading them comes
    // ahead of the unknown-method error at the end.
    nb::object level = number(input, "normal_level_m");
    nb::object target = number(input, "target_volume_wan_m3");
    const Imports& im = imports();
    if (glue::equals_text(method, "empirical")) {
        nb::object type = optional_int(get_or_none(input, "reservoir_type"));
        nb::object result = im.solve_empirical_mapping(curve_record, level, target, type);
        // Written into the very object the solver returned, which therefore has to accept item
        // assignment.
        result["method_code"] = method;
        return result;
    }
    if (glue::equals_text(method, "v_shape") || glue::equals_text(method, "elongated_taper")) {
        nb::object exponent = optional_float(get_or_none(input, "shape_exponent"));
        nb::object record = im.distribute_simplified_shape(curve_record, level, target, method, exponent);
        // Reached only when the shape solver returned without raising, hence the fixed "ok". The
        // empirical branch instead passes on the status its solver reports, which may be
        // "infeasible".
        nb::dict result = component_state("ok", "计算完成，目标体积、淤积面积和修正库容均通过边界检查。");
        result["method_code"] = method;
        result["distribution"] = plain_record(record);
        return result;
    }
    glue::raise(PyExc_ValueError, "库容分配方法必须为 empirical、v_shape 或 elongated_taper");
}

// An absent "enabled" lets the stations decide: filled ones are solved, none means not configured.
// An explicit True always goes on to solve_delta, so True without a stations list ends as "failed"
// instead of being skipped silently.
nb::object calculate_delta_component(nb::handle input) {
    if (!glue::is_mapping(input)) return component_state("not_configured", "未启用几何三角洲计算。");
    nb::object enabled = get_or_none(input, "enabled");
    // Compared by identity: only the False object switches the delta off here. A 0 or None falls
    // through to the stations test.
    if (enabled.ptr() == Py_False) return component_state("not_configured", "未启用几何三角洲计算。");
    if (!glue::truthy(get_or_none(input, "stations")) && enabled.ptr() != Py_True) {
        return component_state("not_configured", "未填写三角洲纵剖面。");
    }
    nb::object record;
    try {
        record = solve_delta(input);
    } catch (const nb::python_error& error) {
        // These three types stand for unusable input and become the component's state. Anything
        // else, such as a MemoryError, is rethrown unchanged.
        if (!error.matches(PyExc_KeyError) && !error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) {
            throw;
        }
        nb::dict result;
        result["status"] = "failed";
        result["message"] = glue::host_str(error.value());
        return result;
    }
    return plain_record(record);
}

nb::object solve_delta(nb::handle payload) {
    nb::object stations = get_or_none(payload, "stations");
    // A missing or null value stops here with a TypeError; an empty list passes and is left to the
    // solver to judge.
    if (!glue::is_list_or_tuple(stations)) glue::raise(PyExc_TypeError, "stations 必须是数组");
    nb::list records;
    nb::object iterator = glue::checked(PyObject_GetIter(stations.ptr()));
    std::size_t count = 0;
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        nb::object station = nb::steal(next);
        ++count;
        if (!glue::is_mapping(station)) raise_station_not_mapping(count);
        records.append(station_record(station));
    }
    // Without this check an exception during iteration would cut the list short and the solver
    // would run on part of the profile.
    glue::check_python_error();
    nb::object target = number(payload, "target_volume_m3");
    nb::object pivot = number(payload, "pivot_elevation_m");
    nb::object topset = number(payload, "topset_slope");
    nb::object foreset = optional_float(get_or_none(payload, "foreset_slope"));
    return imports().solve_geometric_delta(records, target, pivot, topset, foreset);
}

// The severity chosen here drives overall_status: a "failed" component gives an "error" and so a
// "failed" case, while "infeasible" and "not_configured" lead to "warning" at most.
void append_component_issue(nb::handle issues, nb::handle section, nb::handle component) {
    nb::object status = get_or_none(component, "status");
    const char* severity = glue::equals_text(status, "failed")           ? "error"
                           : glue::equals_text(status, "infeasible")     ? "warning"
                           : glue::equals_text(status, "not_configured") ? "info"
                                                                         : nullptr;
    // An "ok" status, a missing one or an unknown one adds nothing.
    if (severity == nullptr) return;
    append(issues, issue(severity, section, get_or_none(component, "message")));
}

void register_full_case(nb::module_& m) {
    // solve_delta is also registered by itself; called that way, its exceptions reach the Python
    // caller instead of becoming a "failed" state.
    glue::add_functions(m, {
        glue::def<calculate_full_case>("_calculate_full_case",
                                       "Capacity distribution, trap efficiency and delta in one result.", "payload"),
        glue::def<calculate_distribution>("_calculate_distribution", "The capacity-distribution component.", "curve",
                                          "payload"),
        glue::def<calculate_delta_component>("_calculate_delta_component", "The geometric delta component.", "payload"),
        glue::def<solve_delta>("_solve_delta", "Read a delta input and run the geometric delta solver.", "payload"),
        glue::def<append_component_issue>("_append_component_issue",
                                          "Append the issue a component's state calls for, if any.", "issues",
                                          "section", "component"),
    });
}

}  // namespace corvane
