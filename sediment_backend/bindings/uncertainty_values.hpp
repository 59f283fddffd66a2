// The uncertainty analysis's options as the functions receive them, and its
// result as a mapping of its table's keys (numerics/records/uncertainty.hpp):
// in a record the per-sample values are read-only float64 arrays, in plain
// data lists.
#pragma once

#include <glue/glue.hpp>

#include <numerics/survey_weights.hpp>
#include <numerics/uncertainty.hpp>

#include "projection_request.hpp"
#include "result_records.hpp"

namespace uncertainty_values {
namespace nb = nanobind;
using result_records::Form;

// A left-out option (a null handle, or None) takes its default; a refused
// value names its field.
sediment::UncertaintyOptions uncertainty_options(nb::handle samples, nb::handle seed, double load_cv, double inflow_cv,
                                                 double density_cv, nb::handle load_multipliers,
                                                 nb::handle inflow_multipliers, nb::handle density_multipliers,
                                                 nb::handle threads);

// The result; takes the multipliers out of it.
nb::dict result_mapping(sediment::UncertaintyResult& result, const sediment::UncertaintyOptions& options, Form form);

// The summaries given the surveys, on the result's mapping: the shares
// weighted, the weights, the effective sample size, the half-life's
// percentiles with equal weights, the calibration and the warnings.
nb::dict weighted_mapping(const sediment::WeightedSpread& spread, nb::dict result, Form form);

}  // namespace uncertainty_values
