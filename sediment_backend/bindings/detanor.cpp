// sediment_backend.detanor: Brune and Chen trap efficiency.
#include <glue/glue.hpp>

#include <numerics/detanor.hpp>

namespace {
namespace nb = nanobind;

nb::object py_brune_detanor(double capacity, double inflow, double a_percent, double b) {
    return nb::float_(sediment::brune_detanor(capacity, inflow, a_percent, b));
}

nb::object py_chen_detanor(double velocity, double discharge, double area) {
    return nb::float_(sediment::chen_detanor(velocity, discharge, area));
}

}  // namespace

NB_MODULE(detanor, m) {
    glue::init_module();
    // The module keeps the host's exp at hand, as its formulas are stated with it.
    m.attr("exp") = nb::module_::import_("math").attr("exp");
    glue::add_functions(m, {
        glue::def<py_brune_detanor>("brune_detanor", "Return Brune trap efficiency as a fraction in [0, 1].",
                                    "reservoir_capacity", "annual_inflow_volume",
                                    glue::arg("a_percent", sediment::kBruneDefaultAPercent),
                                    glue::arg("b", sediment::kBruneDefaultB)),
        glue::def<py_chen_detanor>("chen_detanor", "Return Chen (1975) trap efficiency as a fraction in [0, 1].",
                                   "settling_velocity_m_s", "discharge_m3_s", "surface_area_km2"),
    });
}
