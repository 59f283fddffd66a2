// SedimentationModule: the plug-in object the host drives, and create_module.
//
// A heap type made from a PyType_Spec, so that its only state (the host
// context) is invisible to attribute access, its constructor refuses
// arguments, and it takes part in garbage collection.
#include "plugin.hpp"
#include "../operations/operations.hpp"
#include "../support/support.hpp"

namespace corvane {
namespace {

PyObject* g_type = nullptr;  // the SedimentationModule type, kept for create_module

ModuleObject* as_module(PyObject* self) { return reinterpret_cast<ModuleObject*>(self); }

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

void initialize(ModuleObject* self, nb::handle context) {
    set_context(reinterpret_cast<PyObject*>(self), context.ptr());
}

nb::object self_check_secure(ModuleObject* /*self*/) { return self_check(); }

nb::object invoke_secure(ModuleObject* self, nb::handle operation, nb::handle payload) {
    if (!PyUnicode_CheckExact(operation.ptr())) glue::raise_wrong_type("invoke_secure", "operation", "str", operation);
    return invoke(self, operation, payload);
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

nb::object create_module() { return glue::checked(PyObject_CallNoArgs(g_type)); }

PyMethodDef methods[] = {
    glue::method_single<initialize>("initialize", "Store the host's module context (replacing any earlier one).",
                                    "context"),
    glue::method_noargs<self_check_secure>("self_check_secure", "Run the built-in self-check and report its result."),
    glue::method<invoke_secure>("invoke_secure", "Run one operation on a payload and return plain data.", "operation",
                                "payload"),
    glue::method_single<import_legacy>("_import_legacy", "Turn the two legacy files of a payload into a case input.",
                                       "payload"),
    glue::method<temporary_file>("_temporary_file",
                                 "Context manager: a short-lived file holding content, deleted on exit.", "content",
                                 "suffix"),
    {"__reduce__", module_reduce, METH_NOARGS, nullptr},
    {"__setstate__", module_setstate, METH_O, nullptr},
    glue::end_of_table(),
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

}  // namespace

nb::handle module_context(const ModuleObject* self) { return self->context; }

void register_sedimentation_module(nb::module_& m) {
    nb::object type = glue::checked(PyType_FromModuleAndSpec(m.ptr(), &type_spec, nullptr));
    g_type = type.inc_ref().ptr();
    m.attr("SedimentationModule") = type;
    glue::add_functions(m, {
        glue::def_noargs<create_module>("create_module", "Return a new, uninitialised SedimentationModule."),
    });
}

}  // namespace corvane
