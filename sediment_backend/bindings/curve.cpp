// sediment_backend.curve (placeholder until the module's functions land).
#include <glue/glue.hpp>

namespace {
namespace nb = nanobind;

nb::object not_ready(PyObject*, PyObject*) { glue::raise(PyExc_NotImplementedError, "curve is not built yet"); }

PyMethodDef functions[] = {
    glue::function_def<not_ready>("make_curve"),
    glue::function_def<not_ready>("validate_curve"),
    glue::function_def<not_ready>("curve_arrays"),
    glue::function_def<not_ready>("interpolate_curve"),
    glue::function_def<not_ready>("evaluation_levels"),
    glue::function_def<not_ready>("cumulative_trapezoid_wan_m3"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

NB_MODULE(curve, m) {
    glue::init_module();
    glue::add_functions(m, functions);
}
