// The trap efficiency component of the full case: switched off, not filled,
// refused by its formula or done, always answered as a component mapping.
#include <cmath>
#include <string>

#include "operations.hpp"
#include "../plugin/plugin.hpp"
#include "../support/support.hpp"

namespace corvane {
namespace {

using glue::get_or_none;
using glue::number_or;

// float(input.get(key) or 0): an absent or falsy value counts as 0.
double filled_or_zero(nb::handle input, const char* key) {
    nb::object value = get_or_none(input, key);
    if (!glue::truthy(value)) return 0.0;
    return glue::host_float(value);
}

// The ratio a component reports. Finite inputs can still give a ratio beyond
// a double (1e308 over 1e-308), which is refused rather than reported.
nb::object ratio(const char* name, nb::handle numerator, nb::handle denominator) {
    nb::object value = glue::checked(PyNumber_TrueDivide(numerator.ptr(), denominator.ptr()));
    if (!std::isfinite(glue::as_c_double(value))) {
        glue::raise(PyExc_ValueError, std::string("“") + name + "”超出数值范围，请检查输入数值的量级。");
    }
    return value;
}

// The method's component as `formula` makes it, or "failed" when the formula
// refuses its input with a TypeError or ValueError.
template <typename Formula>
nb::object evaluated(const char* method, Formula&& formula) {
    try {
        return formula();
    } catch (const nb::python_error& error) {
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
        nb::dict result;
        result["status"] = "failed";
        result["method"] = method;
        result["message"] = glue::host_str(error.value());
        return result;
    }
}

// The "ok" component of a method's result.
nb::object completed(const char* method, nb::handle efficiency, const char* ratio_name, nb::handle ratio_value,
                   nb::handle parameters, const char* message) {
    nb::dict result;
    result["status"] = "ok";
    result["method"] = method;
    result["efficiency"] = efficiency;
    result["ratio_name"] = ratio_name;
    result["ratio_value"] = ratio_value;
    result["parameters"] = parameters;
    result["message"] = message;
    return result;
}

nb::object brune(nb::handle input, bool forced) {
    const double capacity = filled_or_zero(input, "reservoir_capacity_wan_m3");
    const double inflow = filled_or_zero(input, "annual_inflow_wan_m3");
    if (!forced && capacity == 0.0 && inflow == 0.0) return component_state("not_configured", "未填写 Brune 计算参数。");
    nb::object c = nb::float_(capacity);
    nb::object i = nb::float_(inflow);
    return evaluated("Brune", [&] {
        nb::object a = number_or(input, "brune_a_percent", sediment::kBruneDefaultAPercent);
        nb::object b = number_or(input, "brune_b", sediment::kBruneDefaultB);
        nb::object efficiency = imports().brune_detanor(c, i, a, b);
        nb::dict parameters;
        parameters["reservoir_capacity_wan_m3"] = c;
        parameters["annual_inflow_wan_m3"] = i;
        parameters["brune_a_percent"] = a;
        parameters["brune_b"] = b;
        constexpr const char* kRatio = "库容/多年平均年入库水量";
        return completed("Brune", efficiency, kRatio, ratio(kRatio, c, i), parameters, "Brune 拦沙效率计算完成。");
    });
}

constexpr const char* kLoadingUnderflows = "流量与水面面积相差悬殊，表面负荷下溢为0，无法计算 Chen 拦沙效率。";

nb::object chen(nb::handle input, bool forced) {
    const double velocity = filled_or_zero(input, "settling_velocity_m_s");
    const double discharge = filled_or_zero(input, "discharge_m3_s");
    const double area = filled_or_zero(input, "surface_area_km2");
    if (!forced && velocity == 0.0 && discharge == 0.0 && area == 0.0) {
        return component_state("not_configured", "未填写 Chen 计算参数。");
    }
    nb::object w = nb::float_(velocity);
    nb::object q = nb::float_(discharge);
    nb::object a = nb::float_(area);
    return evaluated("Chen", [&] {
        nb::object efficiency;
        try {
            efficiency = imports().chen_detanor(w, q, a);
        } catch (const nb::python_error& error) {
            // The formula's one zero division: a discharge so small against
            // the area that the surface loading underflows to zero.
            if (!error.matches(PyExc_ZeroDivisionError)) throw;
            glue::raise_from(PyExc_ValueError, kLoadingUnderflows, error);
        }
        nb::dict parameters;
        parameters["settling_velocity_m_s"] = w;
        parameters["discharge_m3_s"] = q;
        parameters["surface_area_km2"] = a;
        // The ratio is the discharge over the area in m².
        constexpr const char* kRatio = "临界流速 Q/As";
        return completed("Chen", efficiency, kRatio, ratio(kRatio, q, nb::float_(area * 1000000.0)), parameters,
                         "Chen 拦沙效率计算完成。");
    });
}

}  // namespace

nb::object calculate_trap_component(nb::handle input) {
    if (!glue::is_mapping(input)) return component_state("not_configured", "未启用拦沙效率计算。");
    nb::object enabled = get_or_none(input, "enabled");
    if (enabled.ptr() == Py_False) return component_state("not_configured", "未启用拦沙效率计算。");
    const bool forced = enabled.ptr() == Py_True;
    nb::object method = method_name(input, "brune");
    if (glue::equals_text(method, "brune")) return brune(input, forced);
    if (glue::equals_text(method, "chen")) return chen(input, forced);
    return component_state("failed", "拦沙效率方法必须为 Brune 或 Chen。");
}

void register_trap_component(nb::module_& m) {
    glue::add_functions(m, {
        glue::def<calculate_trap_component>("_calculate_trap_component",
                                            "The trap efficiency component of a full case.", "payload"),
    });
}

}  // namespace corvane
