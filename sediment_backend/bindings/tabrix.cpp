// sediment_backend.tabrix (placeholder until the module's functions land).
#include <glue/glue.hpp>

namespace {
namespace nb = nanobind;

nb::object not_ready(PyObject*, PyObject*) { glue::raise(PyExc_NotImplementedError, "tabrix is not built yet"); }

PyMethodDef functions[] = {
    glue::function_def<not_ready>("read_excel_input"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

NB_MODULE(tabrix, m) {
    glue::init_module();
    glue::add_functions(m, functions);
}
