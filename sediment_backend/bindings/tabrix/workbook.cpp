// Opening the workbook from memory and closing it again.
#include "tabrix.hpp"

namespace tabrix {
namespace {

using glue::checked;

// The sum of the sizes the zip directory declares for its parts, stopping
// as soon as it passes the bound. The archive reader never expands a part
// beyond its declared size (it stops there and fails the checksum), so the
// declared sizes bound what opening the workbook can expand.
bool declares_too_much(nb::handle archive) {
    nb::object infos = archive.attr("infolist")();
    const Py_ssize_t count = PySequence_Size(infos.ptr());
    if (count < 0) throw nb::python_error();
    unsigned long long total = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object info = checked(PySequence_GetItem(infos.ptr(), i));
        nb::object size = info.attr("file_size");
        const unsigned long long part = PyLong_AsUnsignedLongLong(size.ptr());
        if (PyErr_Occurred()) throw nb::python_error();
        if (part > kMaxExpandedBytes - total) return true;
        total += part;
    }
    return false;
}

void check_expanded_size(nb::handle content) {
    bool too_large = false;
    try {
        // On failure the archive over the in-memory stream is simply released.
        nb::object archive = imports().zip_file(imports().bytes_io(content));
        too_large = declares_too_much(archive);
        archive.attr("close")();
    } catch (const nb::python_error& error) {
        library_failure(error);
    }
    if (too_large) refuse_unreadable("the workbook's parts would expand beyond 256 MB");
}

}  // namespace

nb::object open_workbook(nb::handle content) {
    check_expanded_size(content);
    try {
        return imports().load_workbook(imports().bytes_io(content), nb::arg("read_only") = true,
                                       nb::arg("data_only") = true);
    } catch (const nb::python_error& error) {
        library_failure(error);
    }
}

void close_workbook(nb::handle workbook) { workbook.attr("close")(); }

void close_workbook_quietly(nb::handle workbook) noexcept {
    PyObject* pending = PyErr_GetRaisedException();  // normally none: errors travel as nb::python_error
    PyObject* closed = PyObject_CallMethod(workbook.ptr(), "close", nullptr);
    if (closed == nullptr) PyErr_Clear();
    Py_XDECREF(closed);
    if (pending != nullptr) PyErr_SetRaisedException(pending);
}

}  // namespace tabrix
