// SedimentationModule: the plug-in object the host drives, and create_module.
//
// A heap type made from a PyType_Spec, so that its only state (the host
// context) is invisible to attribute access, its constructor refuses
// arguments, and it takes part in garbage collection.
#include "corvane.hpp"

namespace corvane {
namespace {

PyObject* g_type = nullptr;  // the SedimentationModule type, kept for create_module

ModuleObject* as_module(PyObject* self) { return reinterpret_cast<ModuleObject*>(self); }

// Wraps a method body so that C++ exceptions become Python errors. Not
// noexcept: a thread ended by the interpreter must be able to unwind.
template <typename Body>
PyObject* guarded(Body&& body) {
    glue::Entry entry;
    try {
        return body().release().ptr();
    } catch (const glue::ForcedUnwind&) {
        throw;
    } catch (...) {
        glue::set_error_from_current_exception();
        return nullptr;
    }
}

PyObject* module_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (PyTuple_Size(args) != 0 || (kwargs != nullptr && PyDict_Size(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "SedimentationModule() takes no arguments");
        return nullptr;
    }
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    as_module(self)->context = Py_NewRef(Py_None);
    return self;
}

int module_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_module(self)->context);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int module_clear(PyObject* self) {
    Py_CLEAR(as_module(self)->context);
    return 0;
}

void module_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    module_clear(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

void set_context(PyObject* self, PyObject* context) {
    PyObject* old = as_module(self)->context;
    as_module(self)->context = Py_NewRef(context);
    Py_XDECREF(old);
}

PyObject* initialize(PyObject* self, PyObject* context) {
    glue::Entry entry;  // releasing the old context may run Python code
    set_context(self, context);
    Py_RETURN_NONE;
}

PyObject* self_check_secure(PyObject* /*self*/, PyObject* /*unused*/) {
    return guarded([] { return self_check(); });
}

PyObject* invoke_secure(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static const char* const kwlist[] = {"operation", "payload", nullptr};
        PyObject* operation = nullptr;
        PyObject* payload = nullptr;
        glue::parse(args, kwargs, "OO:invoke_secure", kwlist, &operation, &payload);
        if (!PyUnicode_CheckExact(operation)) {
            nb::object type_name = glue::checked(PyType_GetName(Py_TYPE(operation)));
            nb::object message = glue::checked(
                PyUnicode_FromFormat("invoke_secure() argument 'operation' must be str, not %U", type_name.ptr()));
            glue::raise(PyExc_TypeError, message);
        }
        return invoke(as_module(self), operation, payload);
    });
}

PyObject* import_legacy_method(PyObject* self, PyObject* payload) {
    return guarded([&] { return import_legacy(as_module(self), payload); });
}

PyObject* temporary_file_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static const char* const kwlist[] = {"content", "suffix", nullptr};
        PyObject* content = nullptr;
        PyObject* suffix = nullptr;
        glue::parse(args, kwargs, "OO:_temporary_file", kwlist, &content, &suffix);
        return temporary_file(as_module(self), content, suffix);
    });
}

// Pickling keeps the context and nothing else.
PyObject* module_reduce(PyObject* self, PyObject* /*unused*/) {
    return Py_BuildValue("(O()O)", reinterpret_cast<PyObject*>(Py_TYPE(self)), as_module(self)->context);
}

PyObject* module_setstate(PyObject* self, PyObject* state) {
    glue::Entry entry;
    set_context(self, state);
    Py_RETURN_NONE;
}

PyObject* module_id(PyObject* /*self*/, void* /*closure*/) {
    return PyUnicode_FromString("reservoir-sedimentation");
}

PyObject* create_module(PyObject* /*module*/, PyObject* /*unused*/) {
    return PyObject_CallNoArgs(g_type);
}

PyMethodDef methods[] = {
    {"initialize", initialize, METH_O, "Store the host's module context (replacing any earlier one)."},
    {"self_check_secure", self_check_secure, METH_NOARGS, "Run the built-in self-check and report its result."},
    {"invoke_secure", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(invoke_secure)),
     METH_VARARGS | METH_KEYWORDS, "Run one operation on a payload and return plain data."},
    {"_import_legacy", import_legacy_method, METH_O, "Turn the two legacy files of a payload into a case input."},
    {"_temporary_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(temporary_file_method)),
     METH_VARARGS | METH_KEYWORDS, "Context manager: a short-lived file holding content, deleted on exit."},
    {"__reduce__", module_reduce, METH_NOARGS, nullptr},
    {"__setstate__", module_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"module_id", module_id, nullptr, "The plug-in's identifier.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(module_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(module_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(module_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(module_clear)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char*>("The reservoir-sedimentation plug-in object.")},
    {0, nullptr},
};

PyType_Spec type_spec = {
    "_corvane.SedimentationModule",
    static_cast<int>(sizeof(ModuleObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    slots,
};

PyMethodDef module_functions[] = {
    {"create_module", create_module, METH_NOARGS, "Return a new, uninitialised SedimentationModule."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

nb::handle module_context(const ModuleObject* self) { return self->context; }

void register_sedimentation_module(nb::module_& m) {
    nb::object type = glue::checked(PyType_FromModuleAndSpec(m.ptr(), &type_spec, nullptr));
    g_type = type.inc_ref().ptr();
    m.attr("SedimentationModule") = type;
    glue::add_functions(m, module_functions);
}

}  // namespace corvane
