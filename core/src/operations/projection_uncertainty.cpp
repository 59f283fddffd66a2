// "sedimentation.projection-uncertainty": the spread of a case's sediment
// projection. The case is read as "sedimentation.projection" reads it; its
// "uncertainty" mapping (optional) gives the number of samples, the seed, the
// coefficients of variation or the multiplier lists, and the thread count.
// An unknown option is refused, so that a misspelt one is never ignored.
#include <atomic>
#include <string>
#include <vector>

#include <glue/interrupt.hpp>
#include <numerics/records/uncertainty.hpp>
#include <numerics/uncertainty.hpp>

#include <bindings/curve_input.hpp>
#include <bindings/projection_request.hpp>
#include <bindings/uncertainty_values.hpp>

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
using uncertainty_values::Form;

// The option's value as the analysis reads it: numbers as floats or ints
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

// The case's options by key, each read by its field (left out: absent).
nb::dict option_values(nb::handle payload) {
    nb::dict out;
    nb::object options = get_or_none(payload, "uncertainty");
    if (options.is_none()) return out;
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
        out[option.key] = option_value(option, value);
    }
    return out;
}

// The options; a left-out one takes its default.
sediment::UncertaintyOptions analysis_options(const nb::dict& given) {
    namespace u = sediment::records::uncertainty_input;
    auto handle = [&](const Field& field) -> nb::handle {
        return given.contains(field.key) ? nb::handle(given[field.key]) : nb::handle();
    };
    auto cv = [&](const Field& field, double fallback) {
        return given.contains(field.key) ? glue::host_float(given[field.key]) : fallback;
    };
    return uncertainty_values::uncertainty_options(
        handle(u::kSamples), handle(u::kSeed), cv(u::kLoadCv, sediment::kDefaultLoadCv),
        cv(u::kInflowCv, sediment::kDefaultInflowCv), cv(u::kDensityCv, sediment::kDefaultDensityCv),
        handle(u::kLoadMultipliers), handle(u::kInflowMultipliers), handle(u::kDensityMultipliers),
        handle(u::kThreads));
}

}  // namespace

nb::object calculate_projection_uncertainty(nb::handle payload) {
    const ProjectionCase c = projection_case(payload);
    const nb::dict given = option_values(payload);
    const sediment::ProjectionRequest request = sediment::projection_request(c.input);
    sediment::UncertaintyOptions options = analysis_options(given);
    const sediment::Curve curve_values = curve_input::read_curve(c.curve_record);
    const bool surveyed = !c.surveys.is_none();
    nb::dict spread;
    if (surveyed) {
        const std::vector<sediment::Survey> surveys = read_surveys(c.surveys);
        const sediment::CalibrationOptions calibration = read_calibration(c.calibration);
        // Ctrl-C in the host stops the samples within a fraction of a second.
        sediment::WeightedSpread weighted = glue::interruptible([&](const std::atomic<bool>& stop) {
            options.stop = &stop;
            return sediment::project_uncertainty_with_surveys(curve_values, request, surveys, calibration, options);
        });
        options.stop = nullptr;
        spread = uncertainty_values::weighted_mapping(
            weighted, uncertainty_values::result_mapping(weighted.result, options, Form::Mapping), Form::Mapping);
    } else {
        sediment::UncertaintyResult analysis = glue::interruptible([&](const std::atomic<bool>& stop) {
            options.stop = &stop;
            return sediment::project_uncertainty(curve_values, request, options);
        });
        options.stop = nullptr;
        spread = uncertainty_values::result_mapping(analysis, options, Form::Mapping);
    }
    nb::dict result = projection_result_head(payload);
    result["uncertainty"] = json_compatible(spread);
    nb::list warnings = case_warnings(payload, nb::none(), nb::none(), nb::none());
    if (surveyed) {
        for (nb::handle w : nb::borrow<nb::dict>(result["uncertainty"])["warnings"]) warnings.append(w);
    }
    result["warnings"] = warnings;
    return result;
}

}  // namespace corvane
