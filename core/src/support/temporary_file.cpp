// Temporary files for the legacy import.
//
// The legacy readers take a file-system path, so each decoded content is
// written to a short-lived file under the plug-in's data directory
// ("temporary-imports"), read there and deleted again. The file is managed by
// a small context-manager type, _TemporaryFile: entering it creates, fills
// and closes a uniquely named file and yields its path; leaving it (or the
// object being released while still entered) deletes the file.
#include "support.hpp"
#include "../plugin/plugin.hpp"

namespace corvane {
namespace {

using namespace nb::literals;

constexpr const char* kTemporaryDirectory = "temporary-imports";
constexpr const char* kNotInitialized = "模块尚未初始化";
constexpr const char* kUnsafeSuffix = "临时文件后缀不能包含路径分隔符、空字符或“..”。";
constexpr const char* kAlreadyEntered = "临时文件上下文只能进入一次。";

enum class State : int { Fresh, Entering, Entered, Done };

struct TemporaryFileObject {
    PyObject_HEAD
    PyObject* owner;    // the SedimentationModule whose context names the directory
    PyObject* content;  // bytes written to the file
    PyObject* suffix;   // str the file name ends with
    PyObject* path;     // pathlib.Path of the file while it exists, else null
    State state;
};

PyObject* g_temporary_file_type = nullptr;  // kept for the process's lifetime

TemporaryFileObject* as_temporary(PyObject* self) { return reinterpret_cast<TemporaryFileObject*>(self); }

// ---- argument checks -------------------------------------------------------

// A suffix must not lead the file out of the temporary directory: no path
// separator of this platform, no NUL and no "..".
void check_suffix(nb::handle suffix) {
    const nb::object& os = imports().os_module;
    nb::object pieces[] = {nb::str("/"), os.attr("sep"), os.attr("altsep"), nb::str("\0", 1), nb::str("..")};
    for (const nb::object& piece : pieces) {
        if (piece.is_none()) continue;  // os.altsep is None on POSIX
        if (glue::contains(suffix, piece)) glue::raise(PyExc_ValueError, kUnsafeSuffix);
    }
}

// ---- creating and deleting the file ----------------------------------------

// Runs body, swallowing a Python error: for clean-up on a path that is
// already reporting another error. Not noexcept: body runs Python code, and a
// thread ended by the interpreter must be able to unwind.
template <typename Body>
void quietly(Body&& body) {
    try {
        body();
    } catch (const glue::ForcedUnwind&) {
        throw;
    } catch (...) {
        PyErr_Clear();
    }
}

// Deletes a file if it is still there; a file already gone is no error.
void delete_file(nb::handle path) { path.attr("unlink")("missing_ok"_a = true); }

// delete_file while `original` is on its way; call only inside the catch
// block that handles it. A failure to delete replaces that error, with the
// original attached as its context, as a failing `finally` would.
[[noreturn]] void delete_and_rethrow(nb::handle path, nb::python_error& original) {
    try {
        delete_file(path);
    } catch (nb::python_error& failure) {
        PyException_SetContext(failure.value().ptr(), original.value().inc_ref().ptr());
        throw;
    }
    throw;
}

// The entered manager's file, now owned by the caller (null if none); the
// manager is done with it.
nb::object take_path(TemporaryFileObject* self) {
    if (self->path == nullptr) return {};
    nb::object path = nb::steal(self->path);
    self->path = nullptr;
    self->state = State::Done;
    return path;
}

// Leaves an entered manager: deletes its file.
void leave(TemporaryFileObject* self) {
    nb::object path = take_path(self);
    if (path.is_valid()) delete_file(path);
}

// Writes the whole content through the descriptor and closes it; the
// descriptor is closed whatever happens.
void write_and_close(nb::handle fd, nb::handle content) {
    const nb::object& os = imports().os_module;
    nb::object stream;
    try {
        stream = os.attr("fdopen")(fd, "wb");
    } catch (const glue::ForcedUnwind&) {
        throw;
    } catch (...) {
        quietly([&] { os.attr("close")(fd); });
        throw;
    }
    try {
        stream.attr("write")(content);
    } catch (const glue::ForcedUnwind&) {
        throw;
    } catch (...) {
        quietly([&] { stream.attr("close")(); });
        throw;
    }
    stream.attr("close")();
}

// Creates a new, exclusively opened file whose name ends with suffix in
// <module_data_dir>/temporary-imports, writes content and closes it. Returns
// its pathlib.Path; on any failure the file is gone again.
nb::object create_file(nb::handle context, nb::handle suffix, nb::handle content) {
    const Imports& im = imports();
    nb::object data_dir = nb::borrow(context).attr("module_data_dir");
    nb::object joined = glue::checked(PyNumber_TrueDivide(data_dir.ptr(), nb::str(kTemporaryDirectory).ptr()));
    nb::object directory = im.pathlib_path(joined);
    directory.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);

    nb::object created = im.tempfile_mkstemp("suffix"_a = suffix, "dir"_a = directory);
    nb::object fd = glue::checked(PySequence_GetItem(created.ptr(), 0));
    nb::object name = glue::checked(PySequence_GetItem(created.ptr(), 1));
    nb::object path;
    try {
        path = im.pathlib_path(name);
    } catch (const glue::ForcedUnwind&) {
        throw;
    } catch (...) {
        quietly([&] { im.os_module.attr("close")(fd); });
        quietly([&] { im.os_module.attr("unlink")(name); });
        throw;
    }
    // The file exists from here on: every failure deletes it.
    try {
        write_and_close(fd, content);
    } catch (nb::python_error& failure) {
        delete_and_rethrow(path, failure);
    } catch (const glue::ForcedUnwind&) {
        throw;
    } catch (...) {
        quietly([&] { delete_file(path); });
        throw;
    }
    return path;
}

nb::object enter(TemporaryFileObject* self) {
    if (self->state != State::Fresh) glue::raise(PyExc_RuntimeError, kAlreadyEntered);
    // Owned: the host may initialize the owner again while the file is made.
    nb::object context = nb::borrow(module_context(reinterpret_cast<ModuleObject*>(self->owner)));
    if (context.is_none()) glue::raise(PyExc_RuntimeError, kNotInitialized);
    // Writing releases the GIL: a second enter meanwhile, even from another
    // thread, is refused, and an early exit finds no file to delete.
    self->state = State::Entering;
    nb::object path;
    try {
        path = create_file(context, self->suffix, self->content);
    } catch (const glue::ForcedUnwind&) {
        throw;
    } catch (...) {
        self->state = State::Done;
        throw;
    }
    self->path = path.inc_ref().ptr();
    self->state = State::Entered;
    return path;
}

// ---- the context-manager type ----------------------------------------------

PyObject* tf_enter(PyObject* self, PyObject* /*unused*/) {
    return glue::guarded([&] { return enter(as_temporary(self)); });
}

// Deletes the file and lets any error of the block continue (returns False).
PyObject* tf_exit(PyObject* self, PyObject* /*args*/) {
    return glue::guarded([&] {
        leave(as_temporary(self));
        return nb::borrow(Py_False);
    });
}

// A manager released while still entered deletes its file, as a suspended
// generator-based manager would. Nothing is reported from here.
void release_file(PyObject* self) {
    TemporaryFileObject* tf = as_temporary(self);
    if (tf->path == nullptr) return;
    PyObject* pending = PyErr_GetRaisedException();
    quietly([&] { leave(tf); });
    PyErr_SetRaisedException(pending);
}

int tf_traverse(PyObject* self, visitproc visit, void* arg) {
    TemporaryFileObject* tf = as_temporary(self);
    Py_VISIT(tf->owner);
    Py_VISIT(tf->content);
    Py_VISIT(tf->suffix);
    Py_VISIT(tf->path);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int tf_clear(PyObject* self) {
    TemporaryFileObject* tf = as_temporary(self);
    Py_CLEAR(tf->owner);
    Py_CLEAR(tf->content);
    Py_CLEAR(tf->suffix);
    Py_CLEAR(tf->path);
    return 0;
}

void tf_finalize(PyObject* self) { release_file(self); }

void tf_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    release_file(self);
    tf_clear(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

PyMethodDef tf_methods[] = {
    {"__enter__", tf_enter, METH_NOARGS, "Create the file, write the content, close it and return its path."},
    {"__exit__", tf_exit, METH_VARARGS, "Delete the file (a file already gone is no error)."},
    glue::end_of_table(),
};

PyType_Slot tf_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(tf_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(tf_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(tf_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(tf_finalize)},
    {Py_tp_methods, tf_methods},
    {Py_tp_doc, const_cast<char*>("A short-lived file under the plug-in's data directory.")},
    {0, nullptr},
};

PyType_Spec tf_spec = {
    "_corvane._TemporaryFile",
    static_cast<int>(sizeof(TemporaryFileObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    tf_slots,
};

nb::object new_temporary_file(ModuleObject* owner, nb::handle content, nb::handle suffix) {
    auto alloc = reinterpret_cast<allocfunc>(
        PyType_GetSlot(reinterpret_cast<PyTypeObject*>(g_temporary_file_type), Py_tp_alloc));
    nb::object result = glue::checked(alloc(reinterpret_cast<PyTypeObject*>(g_temporary_file_type), 0));
    TemporaryFileObject* tf = as_temporary(result.ptr());
    tf->owner = Py_NewRef(reinterpret_cast<PyObject*>(owner));
    tf->content = Py_NewRef(content.ptr());
    tf->suffix = Py_NewRef(suffix.ptr());
    tf->path = nullptr;
    tf->state = State::Fresh;
    return result;
}

}  // namespace

nb::object temporary_file(ModuleObject* self, nb::handle content, nb::handle suffix) {
    if (!PyBytes_CheckExact(content.ptr())) glue::raise_wrong_type("_temporary_file", "content", "bytes", content);
    if (!PyUnicode_CheckExact(suffix.ptr())) glue::raise_wrong_type("_temporary_file", "suffix", "str", suffix);
    check_suffix(suffix);
    return new_temporary_file(self, content, suffix);
}

nb::object read_through_temporary_file(ModuleObject* self, nb::handle content, nb::handle suffix, nb::handle reader) {
    nb::object manager = temporary_file(self, content, suffix);
    TemporaryFileObject* tf = as_temporary(manager.ptr());
    nb::object path = enter(tf);
    nb::object record;
    try {
        record = reader(path);
    } catch (nb::python_error& failure) {
        take_path(tf);
        delete_and_rethrow(path, failure);
    } catch (const glue::ForcedUnwind&) {
        throw;
    } catch (...) {
        quietly([&] { leave(tf); });
        throw;
    }
    leave(tf);
    return record;
}

void register_temporary_file(nb::module_& m) {
    nb::object type = glue::checked(PyType_FromModuleAndSpec(m.ptr(), &tf_spec, nullptr));
    g_temporary_file_type = type.release().ptr();
}

}  // namespace corvane
