// The rules of a projection's inputs as a caller gives them: which values
// are required, which exclude each other, which must be whole numbers, and
// the names of the options. Every caller (the backend's function and, through
// it, the case operation) builds its request here, so each rule and each
// sentence is written once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "projection.hpp"

namespace sediment {

// A value as given: nullopt where it is left out. Whole numbers arrive as
// doubles (an integer beyond every double as ±inf).
struct ProjectionInput {
    double normal_level_m = 0.0;
    long long requested_type = 0;
    std::optional<double> annual_sediment_load_wan_t;
    std::optional<double> annual_inflow_wan_m3;
    std::optional<double> years;
    std::optional<double> brune_a_percent;
    std::optional<double> brune_b;
    std::optional<double> dry_density_t_m3;
    std::optional<double> clay_fraction;
    std::optional<double> silt_fraction;
    std::optional<double> sand_fraction;
    std::optional<double> operation_type;
    std::optional<double> report_every_years;
    std::optional<double> dead_storage_level_m;
    std::optional<double> flood_level_m;
    std::optional<std::string> trap_efficiency_curve;
    std::optional<std::string> small_volume_method;
    std::optional<std::vector<double>> loss_thresholds_percent;
    std::optional<std::vector<double>> annual_sediment_load_series_wan_t;
    std::optional<std::vector<double>> annual_inflow_series_wan_m3;
};

// A whole number, or `message` (a value error): finite, without a fraction,
// and within what a long long holds exactly.
long long whole_number(double value, const std::string& message);

// The request of an input; every refusal names the field. The values
// themselves are checked as check_projection_request checks them.
ProjectionRequest projection_request(const ProjectionInput& input);

}  // namespace sediment
