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

namespace {

namespace records = sediment::records;
constexpr std::array<const sediment::fields::Field*, sediment::kUncertainInputs> kMultiplierFields = {
    &records::uncertainty_input::kLoadMultipliers, &records::uncertainty_input::kInflowMultipliers,
    &records::uncertainty_input::kDensityMultipliers};
constexpr std::array<const char*, sediment::kUncertainInputs> kMultiplierKeys = {"load", "inflow", "density"};

// A whole number (an int, or a float without a fraction) as a Python int;
// anything else is refused with `message`.
nb::object whole_number(nb::handle value, const std::string& message) {
    if (PyBool_Check(value.ptr())) sediment::fail_value(message);
    if (PyLong_Check(value.ptr())) return nb::borrow(value);
    if (PyFloat_Check(value.ptr())) {
        const double v = PyFloat_AsDouble(value.ptr());
        if (!(std::isfinite(v) && v == std::trunc(v))) sediment::fail_value(message);
        return glue::checked(PyLong_FromDouble(v));
    }
    if (PyIndex_Check(value.ptr())) return glue::checked(PyNumber_Index(value.ptr()));
    sediment::fail_value(message);
}

// A whole number in [low, high]; left out: the fallback.
long long bounded_whole(nb::handle value, long long fallback, long long low, long long high,
                        const std::string& message) {
    if (!value.is_valid() || value.is_none()) return fallback;
    nb::object integer = whole_number(value, message);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || v < low || v > high) sediment::fail_value(message);
    return v;
}

std::uint64_t seed_value(nb::handle value) {
    if (!value.is_valid() || value.is_none()) return 0;
    nb::object integer = whole_number(value, sediment::seed_message());
    const unsigned long long v = PyLong_AsUnsignedLongLong(integer.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        sediment::fail_value(sediment::seed_message());
    }
    return v;
}

// None (left out), or a one-dimensional sequence of numbers.
std::optional<std::vector<double>> multiplier_list(nb::handle value, const sediment::fields::Field& field) {
    if (!value.is_valid() || value.is_none()) return std::nullopt;
    const std::string refused = sediment::fields::named(field) + "必须为一维数值序列。";
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyNumber_Check(value.ptr())) {
        if (!PyObject_CheckBuffer(value.ptr())) sediment::fail_value(refused);
    }
    glue::Float64Values values;
    try {
        values = glue::float64_values(value);
    } catch (const nb::python_error& error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError) &&
            !error.matches(PyExc_OverflowError)) {
            throw;
        }
        glue::raise_from(PyExc_ValueError, refused, error);
    }
    if (values.shape.size() != 1) sediment::fail_value(refused);
    return std::move(values.values);
}

nb::object optional_float(const std::optional<double>& value) {
    return value ? nb::object(nb::float_(*value)) : nb::none();
}

nb::dict percentile_mapping(const sediment::PercentileValues& values) {
    nb::dict out;
    for (std::size_t k = 0; k < values.size(); ++k) {
        const std::string key = "P" + std::to_string(static_cast<int>(sediment::kReportedPercentiles[k]));
        out[key.c_str()] = optional_float(values[k]);
    }
    return out;
}

using result_records::plain_mapping;

// Takes the multipliers out of the result.
nb::dict result_mapping(sediment::UncertaintyResult& r, const sediment::UncertaintyOptions& o) {
    const double samples = static_cast<double>(o.samples);
    nb::list percentiles;
    for (const double q : sediment::kReportedPercentiles) percentiles.append(static_cast<int>(q));
    nb::list reports;
    for (const sediment::UncertaintyReport& y : r.reports) {
        reports.append(plain_mapping<std::size(records::kUncertaintyReport)>(
            records::kUncertaintyReport,
            {nb::int_(y.year), percentile_mapping(y.remaining_capacity_wan_m3), percentile_mapping(y.new_zero_elevation_m),
             nb::int_(y.placed_samples), optional_float(y.dead_storage_filled_share)}));
    }
    nb::list bins;
    for (const sediment::YearBin& b : r.half_life_histogram) {
        bins.append(plain_mapping<std::size(records::kUncertaintyBin)>(
            records::kUncertaintyBin, {nb::int_(b.from_year), nb::int_(b.to_year), nb::int_(b.count),
                                       nb::float_(static_cast<double>(b.count) / samples)}));
    }
    // One int object per year (at most 1,000 of them), shared by the samples.
    std::vector<nb::object> year_objects;
    nb::object years = glue::checked(PyList_New(static_cast<Py_ssize_t>(r.sample_half_life_years.size())));
    for (std::size_t i = 0; i < r.sample_half_life_years.size(); ++i) {
        const long long y = r.sample_half_life_years[i];
        PyObject* item = Py_None;
        if (y > 0) {
            const auto index = static_cast<std::size_t>(y);
            if (index >= year_objects.size()) year_objects.resize(index + 1);
            if (!year_objects[index].is_valid()) year_objects[index] = glue::checked(PyLong_FromLongLong(y));
            item = year_objects[index].ptr();
        }
        PyList_SetItem(years.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(item));
    }
    // The coefficients the draws used; None for an input whose multipliers were given.
    nb::dict cvs;
    for (std::size_t k = 0; k < kMultiplierKeys.size(); ++k) {
        cvs[kMultiplierKeys[k]] = o.multipliers[k] ? nb::none() : nb::object(nb::float_(o.cv[k]));
    }
    nb::dict multipliers;
    for (std::size_t k = 0; k < kMultiplierKeys.size(); ++k) {
        multipliers[kMultiplierKeys[k]] = glue::numpy_array(std::move(r.multipliers[k]), true);
    }
    return plain_mapping<std::size(records::kUncertaintyResult)>(
        records::kUncertaintyResult,
        {nb::int_(r.reservoir_type), nb::float_(r.initial_capacity_wan_m3), nb::int_(o.samples),
         glue::checked(PyLong_FromUnsignedLongLong(o.seed)), nb::int_(r.threads), nb::tuple(percentiles), reports,
         percentile_mapping(r.half_life_year), bins,
         nb::float_(static_cast<double>(r.no_half_life_count) / samples), years, cvs, multipliers});
}

// The summaries given the surveys: the shares weighted, the weights, the
// effective sample size, the half-life's percentiles with equal weights, the
// calibration and the warnings.
nb::object weighted_mapping(const sediment::WeightedSpread& spread, nb::dict out) {
    nb::list bins = nb::borrow<nb::list>(out[records::uncertainty_result::kHistogram.key]);
    for (std::size_t k = 0; k < spread.histogram_shares.size(); ++k) {
        bins[k][records::uncertainty_bin::kShare.key] = spread.histogram_shares[k];
    }
    out[records::uncertainty_result::kNoHalfLife.key] = spread.no_half_life_share;
    std::vector<double> weights = spread.weights;
    const std::array<nb::object, std::size(records::weighted_uncertainty::kExtra)> extra = {
        nb::float_(spread.effective_sample_size), glue::numpy_array(std::move(weights), true),
        percentile_mapping(spread.unweighted_half_life), calibration_mapping(spread.surveyed.calibration),
        warnings_list(spread.surveyed.calibration.warnings)};
    for (std::size_t k = 0; k < extra.size(); ++k) out[records::weighted_uncertainty::kExtra[k].key] = extra[k];
    return out;
}

// The options of the spread as the functions receive them.
sediment::UncertaintyOptions uncertainty_options(nb::handle samples, nb::handle seed, double load_cv, double inflow_cv,
                                                 double density_cv, nb::handle load_multipliers,
                                                 nb::handle inflow_multipliers, nb::handle density_multipliers,
                                                 nb::handle threads) {
    sediment::UncertaintyOptions options;
    options.samples = bounded_whole(samples, sediment::kDefaultUncertaintySamples, 1,
                                    sediment::kMaxUncertaintySamples, sediment::samples_message());
    options.seed = seed_value(seed);
    options.cv = {load_cv, inflow_cv, density_cv};
    const std::array<nb::handle, sediment::kUncertainInputs> given = {load_multipliers, inflow_multipliers,
                                                                      density_multipliers};
    for (std::size_t k = 0; k < given.size(); ++k) options.multipliers[k] = multiplier_list(given[k], *kMultiplierFields[k]);
    options.threads = bounded_whole(threads, 0, 1, sediment::kMaxUncertaintyThreads, sediment::threads_message());
    return options;
}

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
    return result_mapping(result, options);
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
    return weighted_mapping(spread, result_mapping(spread.result, options));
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
            arg("flood_level_m", none_default), arg("trap_efficiency_curve", "brune-fit"),
            arg("small_volume_method", "area-increment"), arg("loss_thresholds_percent", none_default),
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
            arg("flood_level_m", none_default), arg("trap_efficiency_curve", "brune-fit"),
            arg("small_volume_method", "area-increment"), arg("loss_thresholds_percent", none_default),
            arg("annual_sediment_load_series_wan_t", none_default), arg("annual_inflow_series_wan_m3", none_default),
            arg("samples", sediment::kDefaultUncertaintySamples), arg("seed", 0LL),
            arg("load_cv", sediment::kDefaultLoadCv), arg("inflow_cv", sediment::kDefaultInflowCv),
            arg("density_cv", sediment::kDefaultDensityCv), arg("load_multipliers", none_default),
            arg("inflow_multipliers", none_default), arg("density_multipliers", none_default),
            arg("threads", none_default), arg("calibration", none_default)),
    });
}
