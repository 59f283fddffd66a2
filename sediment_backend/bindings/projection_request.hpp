// The projection module's pieces shared by its functions.
#pragma once

#include <glue/glue.hpp>

#include <numerics/projection.hpp>

namespace nb = nanobind;

// The projection's arguments as a function of the module receives them (the
// optional object arguments are null when left out).
struct ProjectionArguments {
    double normal_level;
    nb::handle load, inflow, years, type;
    double brune_a_percent, brune_b;
    nb::handle density, clay, silt, sand, operation, every, dead, flood, trap_curve, small_volume, thresholds,
        load_series, inflow_series;
};

// The request of the arguments; a wrong type names `function`, a refused
// value its field.
sediment::ProjectionRequest projection_request(const char* function, const ProjectionArguments& arguments);

// Adds project_uncertainty and the random-stream helpers to the module.
void register_uncertainty(nb::module_& m);
