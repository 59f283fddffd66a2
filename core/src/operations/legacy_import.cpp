// Legacy two-file import.
//
// The legacy readers take a file-system path: each decoded content is read
// through a temporary file (support/temporary_file.cpp).
#include <string>
#include <string_view>
#include <vector>

#include "operations.hpp"
#include "../plugin/plugin.hpp"
#include "../support/support.hpp"

namespace corvane {
namespace {

// The readers' records are objects with attributes, not mappings. Returning nb::object resolves
// nanobind's lazy accessor at once, so a missing attribute raises here.
nb::object attr(nb::handle record, const char* name) { return nb::borrow(record).attr(name); }

// Index -1 goes through Python's own item lookup: 10, 20, 35 gives 35, and an empty list raises
// IndexError.
nb::object last(nb::handle sequence) {
    nb::object index = glue::checked(PyLong_FromLong(-1));
    return glue::checked(PyObject_GetItem(sequence.ptr(), index.ptr()));
}

}  // namespace

// Nothing is calculated here: the two records are rearranged into an input with the keys
// calculate_full_case reads. Both contents are decoded before either is read, so an undecodable
// second one stops the import before a temporary file is used.
nb::object import_legacy(ModuleObject* self, nb::handle payload) {
    nb::object curve_content =
        decode_content(glue::get_or_none(payload, "curve_content_base64"), nb::str("库容曲线"));
    nb::object design_content =
        decode_content(glue::get_or_none(payload, "design_content_base64"), nb::str("设计指标"));
    const Imports& im = imports();
    nb::object curve_record = read_through_temporary_file(self, curve_content, nb::str(".txt"), im.read_legacy_curve);
    nb::object design_record = read_through_temporary_file(self, design_content, nb::str(".txt"), im.read_legacy_design);

    nb::dict input;
    input["project_name"] = attr(design_record, "reservoir_name");
    input["sedimentation_years"] = attr(design_record, "years");
    nb::object elevations = attr(curve_record, "elevation_m");
    nb::object areas = attr(curve_record, "area_km2");
    nb::object capacities = attr(curve_record, "capacity_wan_m3");
    nb::dict curve_input;
    // New lists, so the returned input does not share its series with the reader's record.
    curve_input["elevation_m"] = glue::new_list(elevations);
    curve_input["area_km2"] = glue::new_list(areas);
    curve_input["capacity_wan_m3"] = glue::new_list(capacities);
    input["curve"] = curve_input;

    nb::dict distribution;
    distribution["normal_level_m"] = attr(design_record, "normal_level_m");
    distribution["target_volume_wan_m3"] = attr(design_record, "target_volume_wan_m3");
    distribution["method"] = "empirical";
    distribution["reservoir_type"] = nb::none();
    distribution["shape_exponent"] = nb::none();
    input["distribution"] = distribution;

    nb::dict detanor;
    detanor["method"] = "brune";
    // The capacity at the curve's last point, not a searched maximum: 0, 120, 480 gives 480. The
    // surface area below is taken from the same end.
    detanor["reservoir_capacity_wan_m3"] = last(capacities);
    // The zeros fill values that are taken from neither record.
    detanor["annual_inflow_wan_m3"] = 0.0;
    detanor["brune_a_percent"] = sediment::kBruneDefaultAPercent;
    detanor["brune_b"] = sediment::kBruneDefaultB;
    detanor["settling_velocity_m_s"] = 0.0;
    detanor["discharge_m3_s"] = 0.0;
    detanor["surface_area_km2"] = last(areas);
    input["detanor"] = detanor;

    // No "delta" entry is set, so the full case treats the geometric delta of an imported input as
    // not configured.
    nb::dict result;
    result["input"] = input;
    return result;
}

}  // namespace corvane
