// sediment_backend.tabrix: the Python module of the input workbook reader
// (sediment_backend/tabrix/): argument checks, the function table and the
// module constants.
#include <tabrix/tabrix.hpp>

namespace tabrix {
namespace {

[[noreturn]] void raise_type(const char* message) { glue::raise(PyExc_TypeError, message); }

void require_mapping(PyObject* parameters, const char* function) {
    if (glue::is_mapping(parameters)) return;
    nb::object type_name = glue::checked(PyType_GetName(Py_TYPE(parameters)));
    nb::object message = glue::checked(PyUnicode_FromFormat("%s() argument 'parameters' must be a mapping, not %U",
                                                            function, type_name.ptr()));
    glue::raise(PyExc_TypeError, message);
}

// The three header texts of a tuple or list.
std::array<nb::object, 3> expected_headers(PyObject* value) {
    if (!glue::is_list_or_tuple(value) || PySequence_Size(value) != 3) {
        raise_type("expected_headers must be a tuple of three header texts");
    }
    std::array<nb::object, 3> headers;
    for (Py_ssize_t i = 0; i < 3; ++i) {
        nb::object item = glue::checked(PySequence_GetItem(value, i));
        if (!PyUnicode_Check(item.ptr())) raise_type("expected_headers must be a tuple of three header texts");
        headers[static_cast<std::size_t>(i)] = item;
    }
    return headers;
}

nb::object read_excel_input_fn(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"content", nullptr};
    PyObject* content = nullptr;
    glue::parse(args, kwargs, "S:read_excel_input", kwlist, &content);
    return read_excel_input(content);
}

nb::object read_parameters_fn(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"sheet", nullptr};
    PyObject* sheet = nullptr;
    glue::parse(args, kwargs, "O:_read_parameters", kwlist, &sheet);
    return read_parameters(sheet);
}

nb::object read_three_column_sheet_fn(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"sheet", "expected_headers", "required", nullptr};
    PyObject* sheet = nullptr;
    PyObject* headers = nullptr;
    int required = 1;
    glue::parse(args, kwargs, "OO|p:_read_three_column_sheet", kwlist, &sheet, &headers, &required);
    const std::array<nb::object, 3> expected = expected_headers(headers);
    nb::list triples;
    for (const Triple& t : read_three_column_sheet(sheet, expected, required != 0)) {
        triples.append(nb::make_tuple(t[0], t[1], t[2]));
    }
    return triples;
}

nb::object required_number_fn(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"parameters", "code", "label", nullptr};
    PyObject *parameters = nullptr, *code = nullptr, *label = nullptr;
    glue::parse(args, kwargs, "OUU:_required_number", kwlist, &parameters, &code, &label);
    require_mapping(parameters, "_required_number");
    return nb::float_(required_number(parameters, code, label));
}

nb::object optional_number_fn(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"parameters", "code", "default", nullptr};
    PyObject *parameters = nullptr, *code = nullptr, *fallback = nullptr;
    glue::parse(args, kwargs, "OUO:_optional_number", kwlist, &parameters, &code, &fallback);
    require_mapping(parameters, "_optional_number");
    return optional_number(parameters, code, fallback);
}

nb::object header_fn(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"value", nullptr};
    PyObject* value = nullptr;
    glue::parse(args, kwargs, "O:_header", kwlist, &value);
    return header(value);
}

PyMethodDef functions[] = {
    glue::function_def<read_excel_input_fn>(
        "read_excel_input", "Read a filled-in input template (.xlsx bytes) into the input mapping of a case."),
    glue::function_def<read_parameters_fn>("_read_parameters", "Map each parameter code of the sheet to its raw value."),
    glue::function_def<read_three_column_sheet_fn>(
        "_read_three_column_sheet", "Read the number triples of a sheet whose first three headers are given."),
    glue::function_def<required_number_fn>("_required_number", "Read a required parameter as a number."),
    glue::function_def<optional_number_fn>("_optional_number", "Read an optional parameter as a number or the default."),
    glue::function_def<header_fn>("_header", "Normalise a header cell: trimmed, upper-cased text."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace tabrix

NB_MODULE(tabrix, m) {
    glue::init_module();
    tabrix::load_imports();
    m.attr("PARAMETER_SHEET") = nanobind::str(tabrix::kParameterSheet);
    m.attr("CURVE_SHEET") = nanobind::str(tabrix::kCurveSheet);
    m.attr("DELTA_SHEET") = nanobind::str(tabrix::kDeltaSheet);
    glue::add_functions(m, tabrix::functions);
}
