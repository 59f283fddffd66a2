// sediment_backend.tabrix: the Python module of the input workbook reader
// (sediment_backend/tabrix/): argument checks, the function table and the
// module constants.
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
    });
}

}  // namespace tabrix

NB_MODULE(tabrix, m) {
    glue::init_module();
    tabrix::load_imports();
    m.attr("PARAMETER_SHEET") = nanobind::str(tabrix::kParameterSheet);
    m.attr("CURVE_SHEET") = nanobind::str(tabrix::kCurveSheet);
    m.attr("DELTA_SHEET") = nanobind::str(tabrix::kDeltaSheet);
    tabrix::add_functions(m);
}
