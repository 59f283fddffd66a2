// sediment_backend.tabrix: the Python module of the input workbook reader
// (sediment_backend/tabrix/): argument checks, the function table and the
// module constants.
#include <workbook/report.hpp>
#include <tabrix/tabrix.hpp>

namespace tabrix {
namespace {

[[noreturn]] void raise_type(const char* message) { glue::raise(PyExc_TypeError, message); }

void require_mapping(nb::handle parameters, const char* function) {
    if (!glue::is_mapping(parameters)) glue::raise_wrong_type(function, "parameters", "a mapping", parameters);
}

// The three header texts of a tuple or list.
std::array<nb::object, 3> expected_headers(nb::handle value) {
    if (!glue::is_list_or_tuple(value) || PySequence_Size(value.ptr()) != 3) {
        raise_type("expected_headers must be a tuple of three header texts");
    }
    std::array<nb::object, 3> headers;
    for (Py_ssize_t i = 0; i < 3; ++i) {
        nb::object item = glue::checked(PySequence_GetItem(value.ptr(), i));
        if (!PyUnicode_Check(item.ptr())) raise_type("expected_headers must be a tuple of three header texts");
        headers[static_cast<std::size_t>(i)] = item;
    }
    return headers;
}

nb::object py_read_excel_input(glue::Bytes content) { return read_excel_input(content); }

nb::object py_read_parameters(nb::handle sheet) { return read_parameters(sheet); }

const char* bounds_name(layout::Bounds bounds) {
    switch (bounds) {
        case layout::Bounds::any: return "any";
        case layout::Bounds::non_negative: return "non_negative";
        case layout::Bounds::fraction: return "fraction";
        case layout::Bounds::none: break;
    }
    return nullptr;
}

const char* read_name(layout::Read read) {
    switch (read) {
        case layout::Read::number: return "number";
        case layout::Read::whole: return "whole";
        case layout::Read::choice: return "choice";
        case layout::Read::numbers: return "numbers";
        case layout::Read::text: break;
    }
    return "text";
}

nb::object optional_text(const char* text) { return text != nullptr ? nb::object(nb::str(text)) : nb::none(); }

template <class Items, class Make>
nb::tuple tuple_of(const Items& items, Make make) {
    nb::list out;
    for (const auto& item : items) out.append(make(item));
    return nb::tuple(out);
}

template <class Items>
nb::tuple texts(const Items& items) {
    return tuple_of(items, [](const char* text) { return nb::str(text); });
}

template <class Items>
nb::tuple numbers(const Items& items) {
    return tuple_of(items, [](double value) { return nb::float_(value); });
}

nb::dict field_mapping(const layout::Field& field) {
    nb::dict out;
    out["code"] = field.code;
    out["name"] = field.name;
    out["unit"] = field.unit;
    out["note"] = field.note;
    out["read"] = read_name(field.read);
    out["number"] = optional_text(bounds_name(field.bounds));
    out["choices"] = tuple_of(field.choices, [](const layout::Choice& c) { return nb::make_tuple(c.label, c.code); });
    return out;
}

nb::dict sheet_mapping(const layout::Sheet& sheet) {
    nb::dict out;
    const bool parameters = sheet.kind == layout::Sheet::Kind::parameters;
    out["title"] = sheet.title;
    out["kind"] = parameters ? "parameters" : "points";
    out["required"] = sheet.required;
    out["in_template"] = sheet.in_template;
    if (parameters) {
        out["headers"] = texts(layout::kParameterHeaders);
        out["widths"] = numbers(layout::kParameterWidths);
        out["fields"] = tuple_of(sheet.fields, field_mapping);
    } else {
        out["headers"] = tuple_of(sheet.columns, [](const layout::PointColumn& c) { return nb::str(c.header); });
        out["widths"] = numbers(layout::kPointWidths);
        out["columns"] = tuple_of(sheet.columns, [](const layout::PointColumn& c) {
            return nb::make_tuple(c.title, c.prompt, optional_text(bounds_name(c.bounds)));
        });
        out["note"] = sheet.note;
    }
    return out;
}

// The template's layout as plain data: one mapping per sheet, in order.
nb::tuple template_layout() {
    return tuple_of(layout::kSheets, [](const layout::Sheet* sheet) { return sheet_mapping(*sheet); });
}

// The resurvey sheet's layout as plain data.
nb::dict survey_layout() {
    nb::dict out;
    out["title"] = layout::kSurveySheet.title;
    out["note"] = layout::kSurveySheet.note;
    out["items"] = tuple_of(std::array{&layout::kSurveyYear, &layout::kSurveyDensity, &layout::kSurveyCapacity},
                            [](const layout::SurveyItem* item) {
                                return nb::make_tuple(item->label, item->key, item->prompt);
                            });
    out["curve_headers"] = texts(layout::kSurveyCurveHeaders);
    nb::dict calibration;
    calibration["first_column"] = layout::kCalibrationColumn;
    calibration["header_row"] = layout::kCalibrationHeaderRow;
    calibration["headers"] = texts(layout::kParameterHeaders);
    calibration["widths"] = numbers(layout::kParameterWidths);
    calibration["fields"] = tuple_of(layout::kCalibrationTable.fields, field_mapping);
    out["calibration"] = calibration;
    return out;
}

// The flood sheet's layout as plain data (laid out apart from the other sheets).
nb::dict flood_layout() {
    const layout::FloodSheet& sheet = layout::kFloodSheet;
    nb::dict out;
    out["title"] = sheet.title;
    out["headers"] = texts(layout::kParameterHeaders);
    out["widths"] = numbers(layout::kParameterWidths);
    out["fields"] = tuple_of(sheet.fields, field_mapping);
    out["note"] = sheet.note;
    out["tables"] = tuple_of(layout::kFloodTables, [](const layout::FloodTable* table) {
        nb::dict t;
        t["name"] = table->field->label;
        t["code"] = table->field->key;
        t["first_column"] = table->first_column;
        t["required"] = table->required;
        t["headers"] = tuple_of(table->columns, [](const layout::FloodColumn& c) {
            return nb::str(layout::flood_header(c).c_str());
        });
        t["columns"] = tuple_of(table->columns, [table](const layout::FloodColumn& c) {
            const std::string title = layout::flood_title(*table, c);
            return nb::make_tuple(nb::str(title.c_str(), title.size()), c.prompt, optional_text(bounds_name(c.bounds)));
        });
        return t;
    });
    out["step_column"] = layout::kStepColumn;
    out["step_header"] = layout::kStepHeader;
    out["flood_prompt"] = layout::kFloodPrompt;
    out["freeboard_label"] = nb::str(layout::flood_freeboard_label().c_str());
    out["template_floods"] = texts(layout::kTemplateFloods);
    out["table_width"] = layout::kFloodTableWidth;
    return out;
}

nb::object py_read_three_column_sheet(nb::handle sheet, nb::handle headers, bool required) {
    const std::array<nb::object, 3> expected = expected_headers(headers);
    nb::list triples;
    for (const Triple& t : read_three_column_sheet(sheet, expected, required)) {
        triples.append(nb::make_tuple(t[0], t[1], t[2]));
    }
    return triples;
}

nb::object py_required_number(nb::handle parameters, glue::Text code, glue::Text label) {
    require_mapping(parameters, "_required_number");
    return nb::float_(required_number(parameters, code, label));
}

nb::object py_optional_number(nb::handle parameters, glue::Text code, nb::handle fallback) {
    require_mapping(parameters, "_optional_number");
    return optional_number(parameters, code, fallback);
}

// The parts of a list of numbers written as a text, by the one rule every
// reader of such a list follows (sediment::fields::list_parts).
nb::object py_list_parts(glue::Text text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr, &size);
    if (utf8 == nullptr) throw nb::python_error();
    nb::list parts;
    for (const std::string& part : sediment::fields::list_parts(std::string_view(utf8, static_cast<std::size_t>(size)))) {
        parts.append(nb::str(part.c_str(), part.size()));
    }
    return parts;
}

}  // namespace

void add_functions(nb::module_& m) {
    glue::add_functions(m, {
        glue::def<py_read_excel_input>(
            "read_excel_input", "Read a filled-in input template (.xlsx bytes) into the input mapping of a case.",
            "content"),
        glue::def<py_read_parameters>("_read_parameters", "Map each parameter code of the sheet to its raw value.",
                                      "sheet"),
        glue::def<py_read_three_column_sheet>("_read_three_column_sheet",
                                              "Read the number triples of a sheet whose first three headers are given.",
                                              "sheet", "expected_headers", glue::arg("required", true)),
        glue::def<py_required_number>("_required_number", "Read a required parameter as a number.", "parameters",
                                      "code", "label"),
        glue::def<py_optional_number>("_optional_number", "Read an optional parameter as a number or the default.",
                                      "parameters", "code", "default"),
        glue::def<header>("_header", "Normalise a header cell: trimmed, upper-cased text.", "value"),
        glue::def<py_list_parts>("list_parts",
                                 "Split a list of numbers written as a text at commas, semicolons or white space\n"
                                 "(also their full-width forms), empty parts dropped; each part is then read as a number.",
                                 "text"),
    });
}

}  // namespace tabrix

NB_MODULE(tabrix, m) {
    glue::init_module();
    tabrix::load_imports();
    namespace layout = tabrix::layout;
    m.attr("PARAMETER_SHEET") = nanobind::str(layout::kParameterSheet.title);
    m.attr("CURVE_SHEET") = nanobind::str(layout::kCurveSheet.title);
    m.attr("DELTA_SHEET") = nanobind::str(layout::kDeltaSheet.title);
    m.attr("PROJECTION_SHEET") = nanobind::str(layout::kProjectionSheet.title);
    m.attr("UNNAMED_PROJECT") = nanobind::str(layout::kUnnamedProject);
    m.attr("LAST_INPUT_ROW") = layout::kLastInputRow;
    m.attr("NOTE_HEADER") = nanobind::str(layout::kNoteHeader);
    m.attr("TEMPLATE_LAYOUT") = tabrix::template_layout();
    m.attr("FLOOD_SHEET") = nanobind::str(layout::kFloodSheet.title);
    m.attr("FLOOD_LAYOUT") = tabrix::flood_layout();
    m.attr("REPORT_FONT") = nanobind::str(corvane::workbook::report::kFont);
    m.attr("REPORT_FONT_CHARSET") = corvane::workbook::report::kFontCharset;
    m.attr("SURVEY_SHEET") = nanobind::str(layout::kSurveySheet.title);
    m.attr("SURVEY_LAYOUT") = tabrix::survey_layout();
    tabrix::add_functions(m);
}
