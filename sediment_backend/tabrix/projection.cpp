// The optional projection sheet ("淤积预测"): a parameter table like the
// parameter sheet, read into the case input's "projection" mapping. Numbers
// follow the parameter sheet's number rules; the operation type is one of the
// drop-down entries (or its number), and whole-year counts become integers.
// Ranges are left to the projection itself.
#include <cmath>

#include "tabrix.hpp"

namespace tabrix {
namespace {

constexpr const char* kHeadersMessage = "“淤积预测”页必须保留“参数代码”和“填写值”列。";
constexpr const char* kOperationMessage = "“淤积预测”页水库运用方式只能从下拉列表选择（1、2、3或4）。";

// Read as numbers, in this order.
constexpr const char* kNumberCodes[] = {
    "annual_sediment_load_wan_t", "annual_inflow_wan_m3", "brune_a_percent", "brune_b", "dry_density_t_m3",
    "clay_fraction",              "silt_fraction",        "sand_fraction",
};

// The drop-down entries of the template, each starting with its type number.
constexpr const char* kOperationTypes[] = {"1 泥沙始终或基本淹没", "2 中等至较大消落", "3 水库通常放空", "4 河床泥沙"};

struct WholeCode {
    const char* code;
    const char* message;
};
constexpr WholeCode kWholeCodes[] = {
    {"years", "“淤积预测”页预测年限必须填写整数。"},
    {"report_every_years", "“淤积预测”页成果输出间隔必须填写整数。"},
};

void set(nb::handle mapping, const char* key, nb::handle value) {
    if (PyDict_SetItemString(mapping.ptr(), key, value.ptr()) != 0) throw nb::python_error();
}

// None for a blank cell; otherwise the number as an int, refused with `message` when not whole.
nb::object whole_number(nb::handle parameters, const char* code, const char* message) {
    nb::object value = optional_number(parameters, nb::str(code), nb::none());
    if (value.is_none()) return value;
    const double number = PyFloat_AsDouble(value.ptr());
    if (!(number == std::trunc(number) && std::fabs(number) < 1e15)) glue::raise(PyExc_ValueError, message);
    return nb::int_(static_cast<long long>(number));
}

nb::object operation_type(nb::handle parameters) {
    nb::object raw = glue::get_or_none(parameters, "operation_type");
    if (is_blank(raw)) return nb::none();
    if (PyUnicode_Check(raw.ptr())) {
        nb::object text = trimmed_text(raw);
        for (long type = 1; type <= 4; ++type) {
            if (glue::equals_text(text, kOperationTypes[type - 1])) return nb::int_(type);
        }
    }
    double number = 0.0;
    try {
        number = cell_number(raw);
    } catch (const nb::python_error& error) {
        if (!is_conversion_error(error)) throw;
        glue::raise_from(PyExc_ValueError, kOperationMessage, error);
    }
    if (!(number == 1.0 || number == 2.0 || number == 3.0 || number == 4.0)) glue::raise(PyExc_ValueError, kOperationMessage);
    return nb::int_(static_cast<long>(number));
}

}  // namespace

nb::object read_projection(nb::handle sheet) {
    nb::object parameters = read_parameters(sheet, kHeadersMessage);
    nb::dict result;
    for (const char* code : kNumberCodes) set(result, code, optional_number(parameters, nb::str(code), nb::none()));
    set(result, "operation_type", operation_type(parameters));
    for (const WholeCode& whole : kWholeCodes) set(result, whole.code, whole_number(parameters, whole.code, whole.message));
    set(result, "dead_storage_level_m", optional_number(parameters, nb::str("dead_storage_level_m"), nb::none()));
    return result;
}

}  // namespace tabrix
