// The projection module's pieces shared by its functions.
#pragma once

#include <glue/glue.hpp>

#include <numerics/projection.hpp>
#include <numerics/surveys.hpp>

#include <vector>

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

// The backend's projection record of a projection and its request; with
// surveys, also the calibration (a mapping) and the warnings (a list of
// {"code", "message"}), else None.
nb::object projection_record(const sediment::Projection& projection, const sediment::ProjectionRequest& request,
                             nb::object calibration, nb::object warnings);

// The case's surveys and calibration options, refused with a sentence naming the survey and field.
std::vector<sediment::Survey> read_surveys(nb::handle surveys);
sediment::CalibrationOptions read_calibration(nb::handle calibration);
nb::dict calibration_mapping(const sediment::Calibration& calibration);
nb::list warnings_list(const std::vector<sediment::SurveyWarning>& warnings);
