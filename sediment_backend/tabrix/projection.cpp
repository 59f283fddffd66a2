// Parameter sheets read field by field, as the template's layout describes
// them (the optional projection sheet "淤积预测", into the case input's
// "projection" mapping). Numbers follow the parameter sheet's number rules; a
// choice is one of the drop-down entries (or its code), whole counts become
// integers and a list of numbers is split by the one rule for such lists
// (sediment::fields::list_parts). Ranges are left to the operation that uses
// the values.
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tabrix.hpp"

namespace tabrix {
namespace {

void set(nb::handle mapping, const char* key, nb::handle value) {
    if (PyDict_SetItemString(mapping.ptr(), key, value.ptr()) != 0) throw nb::python_error();
}

std::string sheet_message(const layout::Sheet& sheet, const layout::Field& field, const char* rest) {
    return std::string("“") + sheet.title + "”页" + field.name + rest;
}

// None for a blank cell; otherwise the number as an int, refused when not whole.
nb::object whole_number(nb::handle parameters, const layout::Sheet& sheet, const layout::Field& field) {
    nb::object value = optional_number(parameters, nb::str(field.code), nb::none());
    if (value.is_none()) return value;
    const double number = PyFloat_AsDouble(value.ptr());
    if (!(number == std::trunc(number) && std::fabs(number) < 1e15)) {
        glue::raise(PyExc_ValueError, sheet_message(sheet, field, glue::fields::kNotAWholeNumber));
    }
    return nb::int_(static_cast<long long>(number));
}

bool is_numeric_code(const char* code) {
    char* end = nullptr;
    std::strtod(code, &end);
    return *code != '\0' && *end == '\0';
}

// A choice's code as the case input takes it: an integer for a number, the text otherwise.
nb::object code_value(const layout::Choice& entry) {
    return is_numeric_code(entry.code) ? glue::host_int(nb::str(entry.code)) : nb::object(nb::str(entry.code));
}

// One of the drop-down entries, or one of their codes (as text, or as a
// number for a numeric code); the code as an integer or text.
nb::object choice(nb::handle parameters, const layout::Sheet& sheet, const layout::Field& field) {
    nb::object raw = glue::get_or_none(parameters, field.code);
    if (is_blank(raw)) return nb::none();
    std::string codes;
    for (const layout::Choice& entry : field.choices) codes += (codes.empty() ? "" : "、") + std::string(entry.code);
    const std::size_t last = codes.rfind("、");
    if (last != std::string::npos) codes.replace(last, std::string_view("、").size(), "或");
    const std::string message = sheet_message(sheet, field, "只能从下拉列表选择（") + codes + "）。";
    if (PyUnicode_Check(raw.ptr())) {
        nb::object text = trimmed_text(raw);
        for (const layout::Choice& entry : field.choices) {
            if (glue::equals_text(text, entry.label)) return code_value(entry);
            if (!is_numeric_code(entry.code) && glue::equals_text(text, entry.code)) return code_value(entry);
        }
    }
    double number = 0.0;
    try {
        number = cell_number(raw);
    } catch (const nb::python_error& error) {
        if (!is_conversion_error(error)) throw;
        glue::raise_from(PyExc_ValueError, message, error);
    }
    for (const layout::Choice& entry : field.choices) {
        if (is_numeric_code(entry.code) && number == std::strtod(entry.code, nullptr)) {
            return nb::int_(static_cast<long>(number));
        }
    }
    glue::raise(PyExc_ValueError, message);
}

// None for a blank cell; a number as a one-value list; a text split into
// its parts by the one rule for a list of numbers (commas, semicolons or
// spaces, also their full-width forms: sediment::fields::list_parts), each
// part a number by the sheet's rules.
nb::object numbers(nb::handle parameters, const layout::Sheet& sheet, const layout::Field& field) {
    nb::object raw = glue::get_or_none(parameters, field.code);
    if (is_blank(raw)) return nb::none();
    const std::string message = sheet_message(sheet, field, "必须填写数字，多个值用逗号分隔。");
    nb::list out;
    try {
        if (!PyUnicode_Check(raw.ptr())) {
            out.append(nb::float_(cell_number(raw)));
            return out;
        }
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(raw.ptr(), &size);
        if (utf8 == nullptr) throw nb::python_error();
        for (const std::string& part : sediment::fields::list_parts(std::string_view(utf8, static_cast<std::size_t>(size)))) {
            out.append(nb::float_(cell_number(nb::str(part.c_str(), part.size()))));
        }
    } catch (const nb::python_error& error) {
        if (!is_conversion_error(error)) throw;
        glue::raise_from(PyExc_ValueError, message, error);
    }
    // Separators alone hold no number.
    if (PyList_Size(out.ptr()) == 0) glue::raise(PyExc_ValueError, message);
    return out;
}

}  // namespace

nb::object read_fields(nb::handle sheet, const layout::Sheet& layout) {
    return fields_of(read_parameters(sheet, layout), layout);
}

nb::object fields_of(nb::handle parameters, const layout::Sheet& layout) {
    nb::dict result;
    for (const layout::Field& field : layout.fields) {
        switch (field.read) {
            case layout::Read::number:
                set(result, field.code, optional_number(parameters, nb::str(field.code), nb::none()));
                break;
            case layout::Read::whole: {
                nb::object value = whole_number(parameters, layout, field);
                // A blank projection period takes the case's sedimentation
                // years; a 0 is no period at all, not a blank.
                if (field.record == &sediment::records::projection_input::kYears && !value.is_none() &&
                    PyLong_AsLongLong(value.ptr()) == 0) {
                    glue::raise(PyExc_ValueError,
                                sheet_message(layout, field, "不能为0：应为1～1000的整数年，留空时取“基本参数”页的淤积年限。"));
                }
                set(result, field.code, value);
                break;
            }
            case layout::Read::choice: set(result, field.code, choice(parameters, layout, field)); break;
            case layout::Read::numbers: set(result, field.code, numbers(parameters, layout, field)); break;
            case layout::Read::text: set(result, field.code, glue::get_or_none(parameters, field.code)); break;
        }
    }
    return result;
}

}  // namespace tabrix
