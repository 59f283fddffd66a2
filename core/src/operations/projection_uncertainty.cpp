// "sedimentation.projection-uncertainty": the spread of a case's sediment
// projection. The case is read as "sedimentation.projection" reads it; its
// "uncertainty" mapping (optional) gives the number of samples, the seed, the
// coefficients of variation or the multiplier lists, and the thread count.
// An unknown option is refused, so that a misspelt one is never ignored.
#include <array>
#include <string>
#include <string_view>

#include <numerics/records/uncertainty.hpp>

#include "operations.hpp"
#include "../plugin/plugin.hpp"
#include "../support/support.hpp"

namespace corvane {
namespace {

using glue::get_or_none;

using sediment::fields::Field;
using sediment::fields::Kind;
using sediment::fields::named;
using sediment::records::kUncertaintyInput;

constexpr const char* kSection = "不确定性分析选项（uncertainty）";

using glue::fields::is_absent;

// The option's value as the backend takes it: numbers as floats or ints
// (numeric text from a workbook passes), lists as they are.
nb::object option_value(const Field& option, nb::handle value) {
    if (option.kind == Kind::numbers) return nb::borrow(value);
    if (PyBool_Check(value.ptr())) glue::raise(PyExc_ValueError, named(option) + glue::fields::kNotANumber);
    if (option.kind == Kind::whole && PyLong_Check(value.ptr())) return nb::borrow(value);
    try {
        return glue::host_float_object(value);
    } catch (const nb::python_error& error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
        glue::raise_from(PyExc_ValueError, named(option) + glue::fields::kNotANumber, error);
    }
}

// The options of the case as keyword arguments of project_uncertainty.
void add_options(nb::handle payload, nb::dict& kwargs) {
    nb::object options = get_or_none(payload, "uncertainty");
    if (options.is_none()) return;
    if (!glue::is_mapping(options)) glue::raise(PyExc_ValueError, std::string(kSection) + "必须为映射（字典）。");
    nb::object keys = glue::checked(PyMapping_Keys(options.ptr()));
    for (nb::handle key : keys) {
        bool known = false;
        for (const Field& option : kUncertaintyInput) known = known || glue::equals_text(key, option.key);
        if (!known) {
            const std::string head = std::string(kSection) + "中有未知选项：";
            nb::object text = glue::checked(PyUnicode_FromFormat("%U%S%U", nb::str(head.c_str()).ptr(), key.ptr(),
                                                                 nb::str("。").ptr()));
            glue::raise(PyExc_ValueError, text);
        }
    }
    for (const Field& option : kUncertaintyInput) {
        nb::object value = get_or_none(options, option.key);
        if (is_absent(value)) continue;
        kwargs[option.key] = option_value(option, value);
    }
}

// The backend's result as plain data: the multiplier arrays as lists.
nb::object plain_result(nb::handle record) {
    nb::dict out;
    for (auto [key, value] : nb::borrow<nb::dict>(record)) {
        if (glue::equals_text(key, "multipliers")) {
            nb::dict lists;
            for (auto [name, array] : nb::borrow<nb::dict>(value)) lists[name] = array.attr("tolist")();
            out[key] = lists;
        } else if (glue::equals_text(key, "weights")) {
            out[key] = value.attr("tolist")();  // the surveys' weights of the samples
        } else {
            out[key] = value;
        }
    }
    return json_compatible(out);
}

}  // namespace

nb::object calculate_projection_uncertainty(nb::handle payload) {
    ProjectionCall call = projection_call(payload);
    add_options(payload, call.kwargs);
    const bool surveyed = call.kwargs.contains("surveys");
    nb::handle function = surveyed ? imports().project_uncertainty_with_surveys : imports().project_uncertainty;
    nb::object record = glue::checked(PyObject_Call(function.ptr(), call.args.ptr(), call.kwargs.ptr()));
    nb::dict result = projection_result_head(payload);
    result["uncertainty"] = plain_result(record);
    nb::list warnings = case_warnings(payload, nb::none(), nb::none(), nb::none());
    if (surveyed) {
        for (nb::handle w : nb::borrow<nb::dict>(result["uncertainty"])["warnings"]) warnings.append(w);
    }
    result["warnings"] = warnings;
    return result;
}

}  // namespace corvane
