// Message assembly and the small text rules the reader shares.
#include "tabrix.hpp"

namespace tabrix {

using glue::checked;

nb::object join_text(std::initializer_list<nb::handle> parts) {
    nb::object list = checked(PyList_New(0));
    for (nb::handle part : parts) {
        if (PyList_Append(list.ptr(), part.ptr()) != 0) throw nb::python_error();
    }
    nb::object empty = checked(PyUnicode_FromString(""));
    return checked(PyUnicode_Join(empty.ptr(), list.ptr()));
}

nb::object join_with(const char* separator, nb::handle items) {
    nb::object sep = checked(PyUnicode_FromString(separator));
    return checked(PyUnicode_Join(sep.ptr(), items.ptr()));
}

nb::object number_text(Py_ssize_t value) {
    nb::object number = checked(PyLong_FromSsize_t(value));
    return glue::host_str(number);
}

bool is_blank(nb::handle value) {
    if (value.is_none()) return true;
    return PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) == 0;
}

nb::object trimmed_text(nb::handle value) {
    nb::object text = glue::host_str(value);
    return checked(PyObject_CallMethod(text.ptr(), "strip", nullptr));
}

nb::object lookup(nb::handle mapping, nb::handle key, nb::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* item = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
        if (item != nullptr) return nb::borrow(item);
        glue::check_python_error();
        return nb::borrow(fallback);
    }
    return checked(PyObject_CallMethod(mapping.ptr(), "get", "OO", key.ptr(), fallback.ptr()));
}

void raise_unreadable(const nb::python_error& cause) {
    glue::raise_from(PyExc_ValueError, kUnreadableMessage, cause);
}

void library_failure(const nb::python_error& error) {
    if (error.matches(PyExc_Exception)) raise_unreadable(error);
    throw error;
}

void refuse_unreadable(const char* reason) {
    try {
        glue::raise(PyExc_ValueError, reason);
    } catch (const nb::python_error& cause) {
        raise_unreadable(cause);
    }
}

}  // namespace tabrix
