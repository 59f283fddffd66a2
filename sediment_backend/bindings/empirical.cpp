// sediment_backend.empirical (placeholder until the module's functions land).
#include <glue/glue.hpp>

namespace {
namespace nb = nanobind;

nb::object not_ready(PyObject*, PyObject*) { glue::raise(PyExc_NotImplementedError, "empirical is not built yet"); }

PyMethodDef functions[] = {
    glue::function_def<not_ready>("classify_reservoir"),
    glue::function_def<not_ready>("relative_sediment_area"),
    glue::function_def<not_ready>("solve_empirical_area_reduction"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

NB_MODULE(empirical, m) {
    glue::init_module();
    glue::add_functions(m, functions);
}
