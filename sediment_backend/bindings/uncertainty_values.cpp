// The uncertainty analysis's options and results as Python values: shared by
// the backend's functions and the plug-in's operation.
#include "uncertainty_values.hpp"

#include <glue/numpy.hpp>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include <numerics/errors.hpp>
#include <numerics/records/uncertainty.hpp>

namespace uncertainty_values {
namespace {

using result_records::plain_mapping;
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

// Per-sample values: a read-only float64 array in a record, a list of floats in plain data.
nb::object sample_values(std::vector<double>&& samples, Form form) {
    if (form == Form::Record) return glue::numpy_array(std::move(samples), true);
    nb::list out;
    for (const double v : samples) out.append(v);
    return out;
}

nb::dict percentile_mapping(const sediment::PercentileValues& values) {
    nb::dict out;
    for (std::size_t k = 0; k < values.size(); ++k) {
        const std::string key = "P" + std::to_string(static_cast<int>(sediment::kReportedPercentiles[k]));
        out[key.c_str()] = optional_float(values[k]);
    }
    return out;
}


}  // namespace

nb::dict result_mapping(sediment::UncertaintyResult& r, const sediment::UncertaintyOptions& o, Form form) {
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
        multipliers[kMultiplierKeys[k]] = sample_values(std::move(r.multipliers[k]), form);
    }
    return plain_mapping<std::size(records::kUncertaintyResult)>(
        records::kUncertaintyResult,
        {nb::int_(r.reservoir_type), nb::float_(r.initial_capacity_wan_m3), nb::int_(o.samples),
         glue::checked(PyLong_FromUnsignedLongLong(o.seed)), nb::int_(r.threads), nb::tuple(percentiles), reports,
         percentile_mapping(r.half_life_year), bins,
         nb::float_(static_cast<double>(r.no_half_life_count) / samples), years, cvs, multipliers});
}

nb::dict weighted_mapping(const sediment::WeightedSpread& spread, nb::dict out, Form form) {
    nb::list bins = nb::borrow<nb::list>(out[records::uncertainty_result::kHistogram.key]);
    for (std::size_t k = 0; k < spread.histogram_shares.size(); ++k) {
        bins[k][records::uncertainty_bin::kShare.key] = spread.histogram_shares[k];
    }
    out[records::uncertainty_result::kNoHalfLife.key] = spread.no_half_life_share;
    std::vector<double> weights = spread.weights;
    const std::array<nb::object, std::size(records::weighted_uncertainty::kExtra)> extra = {
        nb::float_(spread.effective_sample_size), sample_values(std::move(weights), form),
        percentile_mapping(spread.unweighted_half_life), calibration_mapping(spread.surveyed.calibration),
        warnings_list(spread.surveyed.calibration.warnings)};
    for (std::size_t k = 0; k < extra.size(); ++k) out[records::weighted_uncertainty::kExtra[k].key] = extra[k];
    return out;
}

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


}  // namespace uncertainty_values
