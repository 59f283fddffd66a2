// Number rules for parameter values and data cells.
//
// A text is read the way float() reads it (surrounding whitespace allowed,
// signs, decimal point, exponent), except for the spellings that are not
// decimal numbers a spreadsheet cell could hold: digit-group underscores
// ("1_000"), "nan", "inf"/"infinity" and texts whose value overflows to
// infinity ("1e999") are refused like any other non-number.
#include "tabrix.hpp"

#include <cmath>

namespace tabrix {
namespace {

using glue::checked;

[[noreturn]] void not_a_decimal(nb::handle text) {
    nb::object message = checked(PyUnicode_FromFormat("could not convert string to float: %R", text.ptr()));
    glue::raise(PyExc_ValueError, message);
}

double text_number(nb::handle text) {
    nb::object underscore = checked(PyUnicode_FromString("_"));
    const int has_underscore = PyUnicode_Contains(text.ptr(), underscore.ptr());  // str's own, whatever the subclass
    if (has_underscore < 0) throw nb::python_error();
    if (has_underscore != 0) not_a_decimal(text);
    nb::object number = checked(PyFloat_FromString(text.ptr()));  // float()'s own error for non-numbers
    const double result = PyFloat_AsDouble(number.ptr());
    if (!std::isfinite(result)) not_a_decimal(text);
    return result;
}

[[noreturn]] void raise_missing(nb::handle label) {
    nb::object message = join_text({nb::str("“基本参数”页缺少"), label, nb::str("。")});
    glue::raise(PyExc_ValueError, message);
}

}  // namespace

double cell_number(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) return text_number(value);
    // Numbers and booleans as a C double parameter takes them; dates,
    // times and other objects are a TypeError.
    return glue::as_c_double(value);
}

bool is_conversion_error(const nb::python_error& error) {
    return error.matches(PyExc_ValueError) || error.matches(PyExc_TypeError) || error.matches(PyExc_OverflowError);
}

double required_number(nb::handle parameters, nb::handle code, nb::handle label) {
    nb::object value = glue::get_or_none(parameters, code);
    if (is_blank(value)) raise_missing(label);
    try {
        return cell_number(value);
    } catch (const nb::python_error& error) {
        if (!is_conversion_error(error)) throw;
        glue::raise_from(PyExc_ValueError, join_text({label, nb::str(glue::fields::kNotANumber)}), error);
    }
}

nb::object optional_number(nb::handle parameters, nb::handle code, nb::handle fallback) {
    nb::object value = glue::get_or_none(parameters, code);
    if (is_blank(value)) {
        if (PyLong_Check(fallback.ptr())) return glue::host_float_object(fallback);
        return nb::borrow(fallback);
    }
    try {
        return nb::float_(cell_number(value));
    } catch (const nb::python_error& error) {
        if (!is_conversion_error(error)) throw;
        glue::raise_from(PyExc_ValueError, join_text({nb::str("参数"), code, nb::str(glue::fields::kNotANumber)}), error);
    }
}

double sheet_cell_number(const char* title, nb::handle value, Py_ssize_t row, const std::string& what) {
    try {
        return cell_number(value);
    } catch (const nb::python_error& error) {
        if (!is_conversion_error(error)) throw;
        glue::raise_from(PyExc_ValueError,
                         std::string("“") + title + "”页第" + std::to_string(row) + "行" + what + "只能填写数字，不要带单位。",
                         error);
    }
}

}  // namespace tabrix
