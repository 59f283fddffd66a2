// sediment_backend.detanor: Brune and Chen trap efficiency.
#include <glue/glue.hpp>

#include <numerics/detanor.hpp>

namespace {
namespace nb = nanobind;

nb::object brune(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"reservoir_capacity", "annual_inflow_volume", "a_percent", "b", nullptr};
    double capacity = 0.0, inflow = 0.0;
    double a_percent = sediment::kBruneDefaultAPercent, b = sediment::kBruneDefaultB;
    glue::parse(args, kwargs, "dd|dd:brune_detanor", kwlist, &capacity, &inflow, &a_percent, &b);
    return nb::float_(sediment::brune_detanor(capacity, inflow, a_percent, b));
}

nb::object chen(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"settling_velocity_m_s", "discharge_m3_s", "surface_area_km2", nullptr};
    double velocity = 0.0, discharge = 0.0, area = 0.0;
    glue::parse(args, kwargs, "ddd:chen_detanor", kwlist, &velocity, &discharge, &area);
    return nb::float_(sediment::chen_detanor(velocity, discharge, area));
}

PyMethodDef functions[] = {
    glue::function_def<brune>("brune_detanor", "Return Brune trap efficiency as a fraction in [0, 1]."),
    glue::function_def<chen>("chen_detanor", "Return Chen (1975) trap efficiency as a fraction in [0, 1]."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

NB_MODULE(detanor, m) {
    glue::init_module();
    // The module keeps the host's exp at hand, as its formulas are stated with it.
    m.attr("exp") = nb::module_::import_("math").attr("exp");
    glue::add_functions(m, functions);
}
