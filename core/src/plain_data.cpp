// Plain-data conversion: record mapping and _json_compatible.
#include "corvane.hpp"

namespace corvane {
namespace {

// Plain data never nests deeply; a self-referencing or absurdly deep value
// raises RecursionError long before the C stack runs out, also on threads
// with small stacks (the interpreter's own guard alone allows more levels
// than a 256 KiB stack holds).
constexpr int kMaxDepth = 1000;

nb::object convert(nb::handle value, int depth);

// Holds one level of the interpreter's recursion guard and of our own depth limit.
class RecursionGuard {
public:
    explicit RecursionGuard(int depth) {
        if (depth > kMaxDepth) glue::raise(PyExc_RecursionError, "maximum nesting depth exceeded while converting to plain data");
        if (Py_EnterRecursiveCall(" while converting to plain data") != 0) throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

nb::object text_key(nb::handle key) {
    if (PyUnicode_CheckExact(key.ptr())) return nb::borrow(key);
    return glue::host_str(key);
}

void put(nb::handle result, nb::handle key, nb::handle item, int depth) {
    nb::object converted = convert(item, depth);
    if (PyDict_SetItem(result.ptr(), text_key(key).ptr(), converted.ptr()) != 0) throw nb::python_error();
}

nb::object convert_mapping(nb::handle value, int depth) {
    nb::object result = glue::checked(PyDict_New());
    if (PyDict_CheckExact(value.ptr())) {
        // Iterate over a snapshot of the items: converting a key may run user
        // code (str()), which must not be able to invalidate the iteration.
        nb::object items = glue::checked(PyDict_Items(value.ptr()));
        const Py_ssize_t n = PyList_Size(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::handle pair = PyList_GetItem(items.ptr(), i);  // borrowed; `items` keeps it alive
            put(result, PyTuple_GetItem(pair.ptr(), 0), PyTuple_GetItem(pair.ptr(), 1), depth);
        }
        return result;
    }
    nb::object items = glue::checked(PyObject_CallMethod(value.ptr(), "items", nullptr));
    nb::object iterator = glue::checked(PyObject_GetIter(items.ptr()));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        nb::object pair = nb::steal(next);
        nb::object key = glue::checked(PySequence_GetItem(pair.ptr(), 0));
        nb::object item = glue::checked(PySequence_GetItem(pair.ptr(), 1));
        put(result, key, item, depth);
    }
    glue::check_python_error();
    return result;
}

nb::object convert_sequence(nb::handle value, int depth) {
    // A snapshot of the elements, for the same reason as above.
    nb::object elements = glue::checked(PySequence_List(value.ptr()));
    const Py_ssize_t n = PyList_Size(elements.ptr());
    nb::object result = glue::checked(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object converted = convert(PyList_GetItem(elements.ptr(), i), depth);
        PyList_SetItem(result.ptr(), i, converted.release().ptr());  // steals the reference
    }
    return result;
}

nb::object convert(nb::handle value, int depth) {
    if (glue::is_mapping(value)) {
        RecursionGuard guard(depth);
        return convert_mapping(value, depth + 1);
    }
    if (glue::is_list_or_tuple(value)) {
        RecursionGuard guard(depth);
        return convert_sequence(value, depth + 1);
    }
    return nb::borrow(value);
}

nb::object py_json_compatible(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"value", nullptr};
    PyObject* value = nullptr;
    glue::parse(args, kwargs, "O:_json_compatible", kwlist, &value);
    return json_compatible(value);
}

PyMethodDef functions[] = {
    glue::function_def<py_json_compatible>(
        "_json_compatible", "Mappings to dicts with str keys, lists and tuples to lists, anything else unchanged."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

nb::object record_mapping(nb::handle record) { return imports().dataclasses_asdict(record); }

nb::object json_compatible(nb::handle value) { return convert(value, 1); }

void register_plain_data(nb::module_& m) { glue::add_functions(m, functions); }

}  // namespace corvane
