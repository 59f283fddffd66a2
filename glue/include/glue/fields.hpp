// Reading a payload's fields by their description (numerics/fields.hpp):
// one converter per kind, each refusing what it cannot read with a sentence
// that names the field as "label（key）…". A field that is absent, None or ""
// is nothing (nullopt): whether it is required, and what its value must be,
// are the numerics' rules, which name the field the same way.
#pragma once

#include <nanobind/nanobind.h>

#include <numerics/fields.hpp>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "errors.hpp"

namespace glue::fields {
namespace nb = nanobind;
using sediment::fields::Field;
using sediment::fields::named;

// The sentences of a value a converter cannot read.
inline constexpr const char* kNotANumber = "必须填写数字。";
inline constexpr const char* kNotAWholeNumber = "必须填写整数。";
inline constexpr const char* kNotAList = "应为数字列表。";
inline constexpr const char* kNotANumberList = "必须填写数字列表。";
inline constexpr const char* kNotAText = "应为文字。";
inline constexpr const char* kUnreadableText = "含有无法识别的字符。";

// None or "": a field left blank.
inline bool is_absent(nb::handle value) { return value.is_none() || equals_text(value, ""); }

// Whether a failed conversion is one of the value (not of the interpreter).
inline bool is_conversion_error(const nb::python_error& error) {
    return error.matches(PyExc_ValueError) || error.matches(PyExc_TypeError) || error.matches(PyExc_OverflowError);
}

// The field's value in `source` (None when `source` is no mapping or lacks it).
inline nb::object value_of(nb::handle source, const Field& field) { return lookup(source, field.key); }

// A value as a number (the host's float()), else "label（key）必须填写数字。".
inline double number_value(nb::handle value, const Field& field) {
    try {
        return host_float(value);
    } catch (const nb::python_error& error) {
        if (!is_conversion_error(error)) throw;
        raise_from(PyExc_ValueError, named(field) + kNotANumber, error);
    }
}

inline std::optional<double> number(nb::handle source, const Field& field) {
    nb::object value = value_of(source, field);
    if (is_absent(value)) return std::nullopt;
    return number_value(value, field);
}

// The first of the sources that holds the field.
inline std::optional<double> first_number(std::initializer_list<nb::handle> sources, const Field& field) {
    for (nb::handle source : sources) {
        if (std::optional<double> value = number(source, field)) return value;
    }
    return std::nullopt;
}

// A str's UTF-8; a lone surrogate (which has none) "label（key）含有无法识别的字符。".
inline std::string utf8_text(nb::handle value, const Field& field) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        raise(PyExc_ValueError, named(field) + kUnreadableText);
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

// A list of numbers: a list or tuple of numbers, or a text of numbers
// separated by commas, semicolons or spaces (sediment::fields::list_parts);
// anything else "label（key）应为数字列表。", an item that is no number
// "label（key）必须填写数字列表。".
inline std::optional<std::vector<double>> numbers(nb::handle source, const Field& field) {
    nb::object value = value_of(source, field);
    if (is_absent(value)) return std::nullopt;
    nb::object items;
    if (PyUnicode_Check(value.ptr())) {
        nb::list parts;
        for (const std::string& part : sediment::fields::list_parts(utf8_text(value, field))) {
            parts.append(nb::str(part.c_str(), part.size()));
        }
        items = parts;
    } else if (is_list_or_tuple(value)) {
        items = nb::borrow(value);
    } else {
        raise(PyExc_ValueError, named(field) + kNotAList);
    }
    std::vector<double> out;
    for (nb::handle item : items) {
        try {
            out.push_back(host_float(item));
        } catch (const nb::python_error& error) {
            if (!is_conversion_error(error)) throw;
            raise_from(PyExc_ValueError, named(field) + kNotANumberList, error);
        }
    }
    return out;
}

// A text, else "label（key）应为文字。".
inline std::optional<std::string> text(nb::handle source, const Field& field) {
    nb::object value = value_of(source, field);
    if (is_absent(value)) return std::nullopt;
    if (!PyUnicode_Check(value.ptr())) raise(PyExc_ValueError, named(field) + kNotAText);
    return utf8_text(value, field);
}

// A field kind's name, as the module attribute RECORDS spells it.
inline const char* kind_name(sediment::fields::Kind kind) {
    using enum sediment::fields::Kind;
    switch (kind) {
        case number: return "number";
        case whole: return "whole";
        case numbers: return "numbers";
        case text: return "text";
        case choice: return "choice";
        case flag: return "flag";
        case table: return "table";
    }
    return "number";
}

// The module attribute RECORDS: each record's name (the record class's, for
// a result) to its fields in order, each (key, label, unit, format, kind).
// Python reads a record's fields from there and nowhere else.
inline void add_records(nb::module_& m,
                        std::initializer_list<std::pair<const char*, std::span<const Field>>> records) {
    nb::dict out;
    for (const auto& [name, table] : records) {
        nb::list fields;
        for (const Field& f : table) {
            fields.append(nb::make_tuple(f.key, f.label, f.unit, f.format, kind_name(f.kind)));
        }
        out[name] = nb::tuple(fields);
    }
    m.attr("RECORDS") = out;
}

// The module attribute CHOICES: each choice field's key to its table's
// entries in order, each (code, label); the first is the default.
inline void add_choices(nb::module_& m,
                        std::initializer_list<std::pair<const Field&, std::span<const sediment::fields::Choice>>> tables) {
    nb::dict out;
    for (const auto& [field, table] : tables) {
        nb::list entries;
        for (const sediment::fields::Choice& entry : table) entries.append(nb::make_tuple(entry.code, entry.label));
        out[field.key] = nb::tuple(entries);
    }
    m.attr("CHOICES") = out;
}

}  // namespace glue::fields
