// Flood regulation: level-pool routing of design floods through a reservoir
// whose capacity curve may be the one left after years of sedimentation.
//
// The capacity curve (elevation in m, capacity in 万m³) becomes the routing
// curve: its points of strictly rising capacity, storage in m³. The
// discharge curve (outflow capacity by level) and the control bands, which
// limit the outflow by level, make with it the exact storage–outflow
// relation (level_pool.hpp) on which every flood is routed from the start
// level, one exact step per time interval.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fields.hpp"

namespace sediment {

inline constexpr double kWanM3ToM3 = 1e4;
inline constexpr double kSecondsPerHour = 3600.0;

struct FloodHydrograph {
    std::string name;
    std::vector<double> inflow_m3_s;      // one value per time point, from the start
    std::optional<double> time_step_h;    // the request's time step when absent
    std::optional<double> required_freeboard_m;  // 安全超高 this flood must keep below the crest
};

struct FloodRequest {
    double start_level_m = 0.0;
    double time_step_h = 0.0;
    std::optional<double> crest_level_m;
    std::vector<double> discharge_level_m;        // discharge curve
    std::vector<double> discharge_m3_s;
    std::vector<double> band_level_m;             // control bands (both empty: none)
    std::vector<double> band_max_outflow_m3_s;
    std::vector<FloodHydrograph> floods;
};

enum class FloodStatus { Ok, BeyondCurve, NotRouted };

const char* flood_status_text(FloodStatus status) noexcept;

// One flood routed through one curve.
struct FloodRouting {
    std::string name;
    double peak_inflow_m3_s = 0.0;
    double peak_outflow_m3_s = 0.0;
    double peak_level_m = 0.0;
    double peak_storage_wan_m3 = 0.0;
    double flood_storage_used_wan_m3 = 0.0;  // peak storage − start storage
    double peak_time_h = 0.0;                // of the peak level, from the start
    std::optional<double> freeboard_m;       // crest − peak level, with a crest
    bool beyond_curve = false;               // peak storage above the curve's last point
    FloodStatus status = FloodStatus::Ok;
    std::string message;
    std::vector<double> time_h, inflow_m3_s, outflow_m3_s, level_m, storage_wan_m3;
    bool overtopping = false;                    // peak level above the crest
    std::optional<double> required_freeboard_m;  // the flood's own requirement, as given
    std::optional<bool> freeboard_ok;            // freeboard ≥ requirement, with a crest and a requirement
};

// The curve that the routing reads: levels and storages in m³, storage
// strictly rising. Leading points of equal capacity (the filled bottom of a
// sedimented curve) collapse to the highest of them; after that a point is
// kept only when its capacity exceeds the last kept one's.
struct RoutingCurve {
    std::vector<double> level_m;
    std::vector<double> storage_m3;
};

RoutingCurve routing_curve(std::span<const double> elevation_m, std::span<const double> capacity_wan_m3);

// Checks every value of the request (messages name the field), in the order
// of its fields; nothing is routed before this has passed.
void check_flood_request(const FloodRequest& request);

// Why the start level cannot be routed on this curve (its range given by the
// capacity curve's lowest and highest elevation), or nothing when it can.
std::optional<std::string> start_level_problem(const RoutingCurve& curve, double lowest_m, double highest_m,
                                               double start_level_m);

// Every flood of a checked request through a capacity curve whose start
// level is routable (see start_level_problem). Errors are NumericError.
std::vector<FloodRouting> route_floods(const RoutingCurve& curve, const FloodRequest& request);

// The whole regulation on one capacity curve: the request's checks, the
// start level's, then every flood.
std::vector<FloodRouting> regulate_flood(std::span<const double> elevation_m, std::span<const double> capacity_wan_m3,
                                         const FloodRequest& request);

// ---- the floods of a sediment projection, year by year

// One year's capacity curve; empty spans when the year has no distribution.
struct YearCurve {
    long long year = 0;
    std::span<const double> elevation_m;
    std::span<const double> capacity_wan_m3;
};

struct FloodSummary {
    std::string name;
    std::optional<double> peak_level_m;
    std::optional<double> rise_m;            // against year 0
    std::optional<double> peak_outflow_m3_s;
    std::optional<double> freeboard_m;
    FloodStatus status = FloodStatus::Ok;
    std::string message;
    std::optional<bool> overtopping;
    std::optional<bool> freeboard_ok;
};

struct FloodYear {
    long long year = 0;
    std::vector<FloodSummary> floods;
};

// Year 0 on the original curve (where a bad request or start level is an
// error), then every given year on its own curve, where a curve that cannot
// be routed makes each flood of that year "not_routed".
std::vector<FloodYear> regulate_flood_by_year(std::span<const double> elevation_m,
                                              std::span<const double> capacity_wan_m3, const FloodRequest& request,
                                              std::span<const YearCurve> years);

// ---- the results' fields by their description (records/flood.hpp)

// A result field's value: none (an optional value left unset), a flag, a
// number, a text, or a series (which the caller may take over).
using FloodValue = std::variant<std::monostate, bool, double, std::string_view, std::vector<double>*>;

// The value of one field of kFloodResult (the series by address, so that a
// caller may move them out); a key the table does not have is a logic_error.
FloodValue flood_value(FloodRouting& routing, const fields::Field& field);
// The value of one field of kFloodRegulation that the request gives (its
// parameters as routed).
FloodValue flood_value(const FloodRequest& request, const fields::Field& field);
// The value of one field of kFloodYearResult.
FloodValue flood_value(const FloodSummary& summary, const fields::Field& field);

}  // namespace sediment
