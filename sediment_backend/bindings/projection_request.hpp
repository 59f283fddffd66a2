// The projection module's pieces shared by its functions.
#pragma once

#include <glue/glue.hpp>

#include <numerics/projection.hpp>

namespace nb = nanobind;

// The request of the projection arguments, as `function` received them (the
// optional object arguments are null when left out; wrong types name `function`).
sediment::ProjectionRequest projection_request(const char* function, double normal_level, double load, double inflow,
                                               nb::handle years, nb::handle type, double brune_a_percent,
                                               double brune_b, nb::handle density, nb::handle clay, nb::handle silt,
                                               nb::handle sand, nb::handle operation, nb::handle every,
                                               nb::handle dead);

// Adds project_uncertainty and the random-stream helpers to the module.
void register_uncertainty(nb::module_& m);
