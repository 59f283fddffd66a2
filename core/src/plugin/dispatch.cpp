// `_invoke`: the operation table, matched by exact string equality in order,
// and the self-check.
#include <string_view>

#include "plugin.hpp"
#include "../operations/operations.hpp"
#include "../support/support.hpp"

namespace corvane {
namespace {

using glue::get_item;
using glue::get_or_none;
using glue::number;
using glue::number_or;

nb::object detanor_brune(ModuleObject*, nb::handle p) {
    nb::object capacity = number(p, "reservoir_capacity");
    nb::object inflow = number(p, "annual_inflow_volume");
    nb::object a_percent = number_or(p, "a_percent", sediment::kBruneDefaultAPercent);
    nb::object b = number_or(p, "b", sediment::kBruneDefaultB);
    nb::object efficiency = imports().brune_detanor(capacity, inflow, a_percent, b);
    nb::dict result;
    result["method"] = "Brune";
    result["efficiency"] = efficiency;
    return result;
}

nb::object detanor_chen(ModuleObject*, nb::handle p) {
    nb::object velocity = number(p, "settling_velocity_m_s");
    nb::object discharge = number(p, "discharge_m3_s");
    nb::object area = number(p, "surface_area_km2");
    nb::object efficiency = imports().chen_detanor(velocity, discharge, area);
    nb::dict result;
    result["method"] = "Chen";
    result["efficiency"] = efficiency;
    return result;
}

nb::object classification_reservoir(ModuleObject*, nb::handle p) {
    nb::object c = curve(p);
    nb::object level = number(p, "normal_level_m");
    return record_mapping(imports().classify_reservoir(c, level));
}

nb::object distribution_empirical(ModuleObject*, nb::handle p) {
    nb::object c = curve(p);
    nb::object level = number(p, "normal_level_m");
    nb::object target = number(p, "target_volume_wan_m3");
    nb::object type = optional_int(get_or_none(p, "reservoir_type"));
    return imports().solve_empirical_mapping(c, level, target, type);
}

// The first truthy of "method" and "shape", as stripped text; else "".
nb::object shape_name(nb::handle p) {
    for (const char* key : {"method", "shape"}) {
        nb::object value = get_or_none(p, key);
        if (glue::truthy(value)) return glue::host_str(value).attr("strip")();
    }
    return nb::str("");
}

nb::object distribution_shape(ModuleObject*, nb::handle p) {
    nb::object shape = shape_name(p);
    nb::object c = curve(p);
    nb::object level = number(p, "normal_level_m");
    nb::object target = number(p, "target_volume_wan_m3");
    nb::object exponent = optional_float(get_or_none(p, "shape_exponent"));
    return plain_record(imports().distribute_simplified_shape(c, level, target, shape, exponent));
}

nb::object delta_geometric(ModuleObject*, nb::handle p) { return plain_record(solve_delta(p)); }

nb::object full_case(ModuleObject*, nb::handle p) { return calculate_full_case(p); }

nb::object import_xlsx(ModuleObject*, nb::handle p) {
    nb::object content = decode_content(get_or_none(p, "content_base64"), nb::str("Excel"));
    nb::object input = imports().read_excel_input(content);
    nb::dict result;
    result["input"] = json_compatible(input);
    return result;
}

nb::object import_legacy_paths(ModuleObject*, nb::handle p) {
    nb::object curve_file = get_item(p, "curve_file");
    nb::object design_file = get_item(p, "design_file");
    const Imports& im = imports();
    nb::object curve_record = im.read_legacy_curve(im.pathlib_path(glue::host_str(curve_file)));
    nb::object design_record = im.read_legacy_design(im.pathlib_path(glue::host_str(design_file)));
    nb::dict result;
    result["curve"] = plain_record(curve_record);
    result["design"] = plain_record(design_record);
    return result;
}

nb::object import_legacy_op(ModuleObject* self, nb::handle p) { return import_legacy(self, p); }

nb::object export_xlsx(ModuleObject*, nb::handle p) { return export_workbook(p); }

nb::object sedimentation_projection(ModuleObject*, nb::handle p) { return calculate_projection(p); }

nb::object flood_regulation(ModuleObject*, nb::handle p) { return calculate_flood_regulation(p); }
nb::object projection_uncertainty(ModuleObject*, nb::handle p) { return calculate_projection_uncertainty(p); }

struct Operation {
    const char* id;
    nb::object (*run)(ModuleObject*, nb::handle);
};

constexpr Operation kOperations[] = {
    {"detanor.brune", detanor_brune},
    {"detanor.chen", detanor_chen},
    {"classification.reservoir", classification_reservoir},
    {"distribution.empirical", distribution_empirical},
    {"distribution.shape", distribution_shape},
    {"delta.geometric", delta_geometric},
    {"sedimentation.full-case", full_case},
    {"io.import-xlsx", import_xlsx},
    {"ui.import-legacy-paths", import_legacy_paths},
    {"io.import-legacy", import_legacy_op},
    {"io.export-xlsx", export_xlsx},
    {"sedimentation.projection", sedimentation_projection},
    {"flood.regulation", flood_regulation},
    {"sedimentation.projection-uncertainty", projection_uncertainty},
};

}  // namespace

nb::object invoke(ModuleObject* self, nb::handle operation, nb::handle payload) {
    for (const Operation& op : kOperations) {
        if (glue::equals_text(operation, op.id)) return op.run(self, payload);
    }
    nb::object message = glue::checked(PyUnicode_Concat(nb::str("不支持的操作：").ptr(), operation.ptr()));
    glue::raise(PyExc_ValueError, message);
}

nb::object self_check() {
    nb::object value = imports().brune_detanor(nb::float_(50.0), nb::float_(100.0));
    const double efficiency = glue::as_c_double(value);
    if (!(0.0 <= efficiency && efficiency <= 1.0)) glue::raise(PyExc_RuntimeError, "Brune 自检结果越界");
    nb::dict result;
    result["status"] = "ok";
    result["algorithm"] = "完整淤积计算（库容分配、拦沙效率、几何三角洲）";
    result["sample_efficiency"] = value;
    result["module_version"] = kModuleVersion;
    return result;
}

}  // namespace corvane
