// sediment_backend.projection.project_uncertainty: the projection's spread
// over lognormal (or given) multipliers of the load, the inflow and the
// deposit's density, summarised in C++ and returned as plain data.
#include <glue/glue.hpp>
#include <glue/interrupt.hpp>
#include <glue/numpy.hpp>

#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <optional>
#include <string>

#include <numerics/errors.hpp>
#include <numerics/random.hpp>
#include <numerics/survey_weights.hpp>
#include <numerics/uncertainty.hpp>
#include <numerics/records/uncertainty.hpp>

#include "curve_input.hpp"
#include "projection_request.hpp"
#include "result_records.hpp"
#include "uncertainty_values.hpp"

namespace {

using uncertainty_values::result_mapping;
using uncertainty_values::uncertainty_options;
using uncertainty_values::weighted_mapping;
using result_records::Form;

nb::object project_uncertainty(nb::handle curve, double normal_level, nb::handle load, nb::handle inflow,
                               nb::handle years, nb::handle type, double brune_a_percent, double brune_b,
                               nb::handle density, nb::handle clay, nb::handle silt, nb::handle sand,
                               nb::handle operation, nb::handle every, nb::handle dead, nb::handle flood,
                               nb::handle trap_curve, nb::handle small_volume, nb::handle thresholds,
                               nb::handle load_series, nb::handle inflow_series, nb::handle samples, nb::handle seed,
                               double load_cv, double inflow_cv, double density_cv, nb::handle load_multipliers,
                               nb::handle inflow_multipliers, nb::handle density_multipliers, nb::handle threads) {
    const sediment::ProjectionRequest request = projection_request(
        "project_uncertainty", {normal_level, load, inflow, years, type, brune_a_percent, brune_b, density, clay,
                                silt, sand, operation, every, dead, flood, trap_curve, small_volume, thresholds,
                                load_series, inflow_series});
    sediment::UncertaintyOptions options =
        uncertainty_options(samples, seed, load_cv, inflow_cv, density_cv, load_multipliers, inflow_multipliers,
                            density_multipliers, threads);

    const sediment::Curve c = curve_input::read_curve(curve);
    // Ctrl-C in the host stops the samples within a fraction of a second.
    sediment::UncertaintyResult result = glue::interruptible([&](const std::atomic<bool>& stop) {
        options.stop = &stop;
        return sediment::project_uncertainty(c, request, options);
    });
    options.stop = nullptr;
    return result_mapping(result, options, Form::Record);
}

// The same with the reservoir's resurveys: the samples of the calibrated
// projection, weighted by the surveys' likelihood.
nb::object project_uncertainty_with_surveys(
    nb::handle curve, double normal_level, nb::handle load, nb::handle inflow, nb::handle years, nb::handle surveys,
    nb::handle type, double brune_a_percent, double brune_b, nb::handle density, nb::handle clay, nb::handle silt,
    nb::handle sand, nb::handle operation, nb::handle every, nb::handle dead, nb::handle flood, nb::handle trap_curve,
    nb::handle small_volume, nb::handle thresholds, nb::handle load_series, nb::handle inflow_series,
    nb::handle samples, nb::handle seed, double load_cv, double inflow_cv, double density_cv,
    nb::handle load_multipliers, nb::handle inflow_multipliers, nb::handle density_multipliers, nb::handle threads,
    nb::handle calibration) {
    const sediment::ProjectionRequest request = projection_request(
        "project_uncertainty_with_surveys",
        {normal_level, load, inflow, years, type, brune_a_percent, brune_b, density, clay, silt, sand, operation, every,
         dead, flood, trap_curve, small_volume, thresholds, load_series, inflow_series});
    sediment::UncertaintyOptions options =
        uncertainty_options(samples, seed, load_cv, inflow_cv, density_cv, load_multipliers, inflow_multipliers,
                            density_multipliers, threads);
    const sediment::Curve c = curve_input::read_curve(curve);
    const std::vector<sediment::Survey> read = read_surveys(surveys);
    const sediment::CalibrationOptions calibration_options = read_calibration(calibration);
    // Ctrl-C in the host stops the samples within a fraction of a second.
    sediment::WeightedSpread spread = glue::interruptible([&](const std::atomic<bool>& stop) {
        options.stop = &stop;
        return sediment::project_uncertainty_with_surveys(c, request, read, calibration_options, options);
    });
    options.stop = nullptr;
    return weighted_mapping(spread, result_mapping(spread.result, options, Form::Record), Form::Record);
}

}  // namespace

void register_uncertainty(nb::module_& m) {
    m.attr("MAX_UNCERTAINTY_SAMPLES") = sediment::kMaxUncertaintySamples;
    using glue::arg;
    using glue::none_default;
    glue::add_functions(m, {
        glue::def<project_uncertainty>(
            "project_uncertainty",
            "The spread of the sediment projection: projections of the reservoir with the load, the inflow and the\n"
            "deposit's dry density multiplied by lognormal factors of mean 1 (or by the given factors), summarised\n"
            "by percentiles per reporting year and by the half-life's percentiles and histogram.",
            "curve", "normal_level_m", "annual_sediment_load_wan_t", "annual_inflow_wan_m3", "years",
            arg("reservoir_type", none_default), arg("brune_a_percent", sediment::kBruneDefaultAPercent),
            arg("brune_b", sediment::kBruneDefaultB), arg("dry_density_t_m3", none_default),
            arg("clay_fraction", none_default), arg("silt_fraction", none_default), arg("sand_fraction", none_default),
            arg("operation_type", static_cast<long long>(sediment::kDefaultOperationType)),
            arg("report_every_years", sediment::kDefaultReportEveryYears), arg("dead_storage_level_m", none_default),
            arg("flood_level_m", none_default), arg("trap_efficiency_curve", sediment::records::kDefaultTrapCurve),
            arg("small_volume_method", sediment::records::kDefaultSmallVolumeMethod), arg("loss_thresholds_percent", none_default),
            arg("annual_sediment_load_series_wan_t", none_default), arg("annual_inflow_series_wan_m3", none_default),
            arg("samples", sediment::kDefaultUncertaintySamples), arg("seed", 0LL),
            arg("load_cv", sediment::kDefaultLoadCv), arg("inflow_cv", sediment::kDefaultInflowCv),
            arg("density_cv", sediment::kDefaultDensityCv), arg("load_multipliers", none_default),
            arg("inflow_multipliers", none_default), arg("density_multipliers", none_default),
            arg("threads", none_default)),
        glue::def<project_uncertainty_with_surveys>(
            "project_uncertainty_with_surveys",
            "The spread of the projection given the reservoir's resurveys: the samples of project_uncertainty\n"
            "around the calibrated inputs, continued from the latest surveyed curve and weighted by the\n"
            "likelihood of the surveyed deposits (lognormal error of calibration's error_cv); percentiles and\n"
            "shares weighted, with the weights and the effective sample size.",
            "curve", "normal_level_m", "annual_sediment_load_wan_t", "annual_inflow_wan_m3", "years", "surveys",
            arg("reservoir_type", none_default), arg("brune_a_percent", sediment::kBruneDefaultAPercent),
            arg("brune_b", sediment::kBruneDefaultB), arg("dry_density_t_m3", none_default),
            arg("clay_fraction", none_default), arg("silt_fraction", none_default), arg("sand_fraction", none_default),
            arg("operation_type", static_cast<long long>(sediment::kDefaultOperationType)),
            arg("report_every_years", sediment::kDefaultReportEveryYears), arg("dead_storage_level_m", none_default),
            arg("flood_level_m", none_default), arg("trap_efficiency_curve", sediment::records::kDefaultTrapCurve),
            arg("small_volume_method", sediment::records::kDefaultSmallVolumeMethod), arg("loss_thresholds_percent", none_default),
            arg("annual_sediment_load_series_wan_t", none_default), arg("annual_inflow_series_wan_m3", none_default),
            arg("samples", sediment::kDefaultUncertaintySamples), arg("seed", 0LL),
            arg("load_cv", sediment::kDefaultLoadCv), arg("inflow_cv", sediment::kDefaultInflowCv),
            arg("density_cv", sediment::kDefaultDensityCv), arg("load_multipliers", none_default),
            arg("inflow_multipliers", none_default), arg("density_multipliers", none_default),
            arg("threads", none_default), arg("calibration", none_default)),
    });
}
