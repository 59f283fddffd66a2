// "flood.regulation": the case's design floods routed through its capacity
// curve; and the same floods on the curves of a sediment projection. The
// backend reads and checks the "flood" mapping and routes; this unit turns
// its records into the plain data the host keeps.
#include <array>

#include "operations.hpp"
#include "../plugin/plugin.hpp"
#include "../support/support.hpp"

namespace corvane {
namespace {

constexpr std::array<const char*, 11> kResultValues = {
    "name",        "peak_inflow_m3_s", "peak_outflow_m3_s", "peak_level_m", "peak_storage_wan_m3",
    "flood_storage_used_wan_m3", "peak_time_h", "freeboard_m", "beyond_curve", "status", "message"};
constexpr std::array<const char*, 4> kResultSeries = {"time_h", "inflow_m3_s", "outflow_m3_s", "level_m"};
// Added after the first answers' keys, in this order.
constexpr std::array<const char*, 1> kResultExtraSeries = {"storage_wan_m3"};
constexpr std::array<const char*, 3> kResultSafety = {"overtopping", "required_freeboard_m", "freeboard_ok"};
constexpr std::array<const char*, 9> kYearResultKeys = {"name",        "peak_level_m", "rise_m", "peak_outflow_m3_s",
                                                        "freeboard_m", "status",       "message", "overtopping",
                                                        "freeboard_ok"};

nb::dict flood_result(nb::handle record) {
    nb::dict out;
    for (const char* key : kResultValues) out[key] = record.attr(key);
    for (const char* key : kResultSeries) out[key] = record.attr(key).attr("tolist")();
    for (const char* key : kResultExtraSeries) out[key] = record.attr(key).attr("tolist")();
    for (const char* key : kResultSafety) out[key] = record.attr(key);
    return out;
}

nb::dict regulation_mapping(nb::handle record) {
    nb::dict out;
    for (const char* key : {"start_level_m", "time_step_h", "crest_level_m"}) out[key] = record.attr(key);
    nb::list floods;
    for (nb::handle flood : record.attr("floods")) floods.append(flood_result(flood));
    out["floods"] = floods;
    return out;
}

}  // namespace

nb::object calculate_flood_regulation(nb::handle payload) {
    nb::object curve_record = curve(payload);
    nb::object flood = mapping(payload, "flood");
    nb::object record = imports().regulate_flood(curve_record, flood);
    nb::dict result;
    result["module_version"] = kModuleVersion;
    result["generated_at"] = local_time_now();
    result["project_name"] = result_project_name(payload);
    result["flood"] = regulation_mapping(record);
    result["warnings"] = case_warnings(payload, nb::none(), result, nb::none());
    return result;
}

nb::list projection_floods(nb::handle curve_record, nb::handle flood, nb::handle reports) {
    nb::list out;
    for (nb::handle year : imports().regulate_flood_by_year(curve_record, flood, reports)) {
        nb::dict entry;
        entry["year"] = year.attr("year");
        nb::list floods;
        for (nb::handle result : year.attr("floods")) {
            nb::dict summary;
            for (const char* key : kYearResultKeys) summary[key] = result.attr(key);
            floods.append(summary);
        }
        entry["floods"] = floods;
        out.append(entry);
    }
    return out;
}

}  // namespace corvane
