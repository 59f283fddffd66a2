// read_excel_input: the case input mapping of a filled-in input template.
#include "tabrix.hpp"

#include <numerics/detanor.hpp>  // the Brune defaults

namespace tabrix {
namespace {

using glue::checked;

void set(nb::handle mapping, const char* key, nb::handle value) {
    if (PyDict_SetItemString(mapping.ptr(), key, value.ptr()) != 0) throw nb::python_error();
}

nb::object sheet(nb::handle workbook, const char* title) {
    return checked(PyObject_GetItem(workbook.ptr(), nb::str(title).ptr()));
}

void check_required_sheets(nb::handle sheet_names) {
    nb::object missing = checked(PyList_New(0));
    for (const layout::Sheet* required : layout::kSheets) {
        if (!required->required) continue;
        nb::str name(required->title);
        if (!glue::contains(sheet_names, name) && PyList_Append(missing.ptr(), name.ptr()) != 0) {
            throw nb::python_error();
        }
    }
    if (PyList_Size(missing.ptr()) == 0) return;
    glue::raise(PyExc_ValueError,
                join_text({nb::str("缺少工作表："), join_with("、", missing), nb::str("。请使用软件提供的输入模板。")}));
}

nb::object column(const std::vector<Triple>& triples, std::size_t index) {
    nb::list values;
    for (const Triple& triple : triples) values.append(nb::float_(triple[index]));
    return values;
}

nb::object optional(nb::handle parameters, const char* code, nb::handle fallback) {
    return optional_number(parameters, nb::str(code), fallback);
}

nb::object optional(nb::handle parameters, const char* code, double fallback) {
    return optional(parameters, code, nb::float_(fallback));
}

constexpr const char* kTypeMessage = "经验法淤积类型只能填写自动、1、2、3或4。";

// Automatic (None) or an integer 1-4; int()'s own error for other texts. A
// cell that int() cannot take at all (a date or time, an infinite number)
// holds no type either: the type message, chained to int()'s error.
nb::object reservoir_type(nb::handle parameters) {
    nb::object raw = glue::get_or_none(parameters, "reservoir_type");
    if (raw.is_none() || glue::equals_text(raw, "") || glue::equals_text(raw, layout::kReservoirTypes[0].label)) {
        return nb::none();
    }
    nb::object type;
    try {
        type = glue::host_int(raw);
    } catch (const nb::python_error& error) {
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_OverflowError)) throw;
        glue::raise_from(PyExc_ValueError, kTypeMessage, error);
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(type.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || value < 1 || value > 4) glue::raise(PyExc_ValueError, kTypeMessage);
    return type;
}

nb::object distribution_method(nb::handle parameters) {
    const auto& methods = layout::kDistributionMethods;
    nb::object name = trimmed_text(glue::get_or(parameters, "distribution_method", nb::str(methods[0].label)));
    for (const layout::Choice& method : methods) {
        if (glue::equals_text(name, method.label)) return nb::str(method.code);
    }
    glue::raise(PyExc_ValueError, "库容分配方法名称不正确，请从模板下拉列表选择。");
}

nb::object trap_method(nb::handle parameters) {
    nb::object text = trimmed_text(glue::get_or(parameters, "detanor_method", nb::str(layout::kTrapMethods[0].label)));
    nb::object method = checked(PyObject_CallMethod(text.ptr(), "lower", nullptr));
    for (const layout::Choice& choice : layout::kTrapMethods) {
        if (glue::equals_text(method, choice.code)) return method;
    }
    glue::raise(PyExc_ValueError, "拦沙效率方法只能填写Brune或Chen。");
}

nb::object project_name(nb::handle parameters) {
    nb::object value = glue::get_or_none(parameters, "project_name");
    if (!glue::truthy(value)) return nb::str(layout::kUnnamedProject);
    return glue::host_str(value);
}

// The optional number's integer part; a value without one (infinite) is
// reported like any other unusable number.
nb::object sedimentation_years(nb::handle parameters) {
    nb::object years = optional(parameters, "sedimentation_years", 0.0);
    try {
        return glue::host_int(years);
    } catch (const nb::python_error& error) {
        if (!is_conversion_error(error)) throw;
        glue::raise_from(PyExc_ValueError, std::string("参数sedimentation_years") + glue::fields::kNotANumber, error);
    }
}

nb::object stations(nb::handle workbook, nb::handle sheet_names) {
    nb::list result;
    const layout::Sheet& delta = layout::kDeltaSheet;
    if (!glue::contains(sheet_names, nb::str(delta.title))) return result;
    for (const Triple& t : read_three_column_sheet(sheet(workbook, delta.title), point_headers(delta), delta.required)) {
        nb::dict station;
        set(station, "distance_m", nb::float_(t[0]));
        set(station, "bed_elevation_m", nb::float_(t[1]));
        set(station, "effective_width_m", nb::float_(t[2]));
        result.append(station);
    }
    return result;
}

nb::object read_case(nb::handle workbook) {
    nb::object sheet_names = workbook.attr("sheetnames");
    check_required_sheets(sheet_names);
    nb::object parameters = read_parameters(sheet(workbook, layout::kParameterSheet.title));
    const layout::Sheet& curve_sheet = layout::kCurveSheet;
    const std::vector<Triple> points =
        read_three_column_sheet(sheet(workbook, curve_sheet.title), point_headers(curve_sheet), curve_sheet.required);
    nb::object curve = imports().make_curve(column(points, 0), column(points, 1), column(points, 2));

    const double normal_level = required_number(parameters, nb::str("normal_level_m"), nb::str("正常蓄水位"));
    const double target_volume = required_number(parameters, nb::str("target_volume_wan_m3"), nb::str("目标淤积量"));
    // At least three points were read, or the sheet was refused above.
    if (points.empty() || !(points.front()[0] <= normal_level && normal_level <= points.back()[0])) {
        glue::raise(PyExc_ValueError, "正常蓄水位不在库容曲线高程范围内。");
    }
    nb::object type = reservoir_type(parameters);
    nb::object method = distribution_method(parameters);
    nb::object trap = trap_method(parameters);
    nb::object delta_stations = stations(workbook, sheet_names);
    nb::object coarse_fraction = optional(parameters, "coarse_fraction", 1.0);
    const double default_delta_volume = target_volume * 10000.0 * glue::as_c_double(coarse_fraction);
    nb::object delta_volume = optional(parameters, "delta_target_volume_m3", default_delta_volume);

    nb::dict result;
    set(result, "project_name", project_name(parameters));
    set(result, "sedimentation_years", sedimentation_years(parameters));

    nb::dict curve_values;
    for (const char* field : {"elevation_m", "area_km2", "capacity_wan_m3"}) {
        set(curve_values, field, glue::new_list(curve.attr(field)));
    }
    set(result, "curve", curve_values);

    nb::dict distribution;
    set(distribution, "normal_level_m", nb::float_(normal_level));
    set(distribution, "target_volume_wan_m3", nb::float_(target_volume));
    set(distribution, "method", method);
    set(distribution, "reservoir_type", type);
    set(distribution, "shape_exponent", optional(parameters, "shape_exponent", nb::none()));
    set(result, "distribution", distribution);

    nb::dict detanor;
    set(detanor, "method", trap);
    set(detanor, "reservoir_capacity_wan_m3", optional(parameters, "reservoir_capacity_wan_m3", points.back()[2]));
    set(detanor, "annual_inflow_wan_m3", optional(parameters, "annual_inflow_wan_m3", 0.0));
    set(detanor, "brune_a_percent", optional(parameters, "brune_a_percent", sediment::kBruneDefaultAPercent));
    set(detanor, "brune_b", optional(parameters, "brune_b", sediment::kBruneDefaultB));
    set(detanor, "settling_velocity_m_s", optional(parameters, "settling_velocity_m_s", 0.0));
    set(detanor, "discharge_m3_s", optional(parameters, "discharge_m3_s", 0.0));
    set(detanor, "surface_area_km2", optional(parameters, "surface_area_km2", 0.0));
    set(result, "detanor", detanor);

    nb::dict delta;
    set(delta, "target_volume_m3", delta_volume);
    set(delta, "coarse_fraction", coarse_fraction);
    set(delta, "pivot_elevation_m", optional(parameters, "pivot_elevation_m", normal_level));
    set(delta, "topset_slope", optional(parameters, "topset_slope", 0.0));
    set(delta, "foreset_slope", optional(parameters, "foreset_slope", nb::none()));
    set(delta, "stations", delta_stations);
    set(result, "delta", delta);

    // Only a workbook with the projection sheet carries a projection.
    const layout::Sheet& projection = layout::kProjectionSheet;
    if (glue::contains(sheet_names, nb::str(projection.title))) {
        nb::object fields = read_fields(sheet(workbook, projection.title), projection);
        set(result, "projection", fields);
        // Its uncertainty fields, when any is filled, are also the case's uncertainty options.
        nb::dict options;
        for (const layout::Field& f : projection.fields) {
            if (!layout::is_uncertainty_option(f)) continue;
            nb::object value = glue::get_or_none(fields, f.code);
            if (!value.is_none()) set(options, f.record->key, value);
        }
        if (PyDict_Size(options.ptr()) > 0) set(result, "uncertainty", options);
    }
    // And only a workbook with the flood sheet carries floods.
    if (glue::contains(sheet_names, nb::str(layout::kFloodSheet.title))) {
        set(result, "flood", read_flood_sheet(sheet(workbook, layout::kFloodSheet.title)));
    }
    // And only a workbook with the resurvey sheet carries surveys.
    if (glue::contains(sheet_names, nb::str(layout::kSurveySheet.title))) {
        nb::object surveys_sheet = sheet(workbook, layout::kSurveySheet.title);
        set(result, "surveys", read_survey_sheet(surveys_sheet));
        // Its calibration options, when any is filled, go with the projection they calibrate.
        nb::object calibration = read_calibration_table(surveys_sheet);
        nb::object projection_fields = glue::get_or_none(result, "projection");
        if (PyDict_Size(calibration.ptr()) > 0 && !projection_fields.is_none()) {
            set(projection_fields, layout::kCalibrationKey, calibration);
        }
    }
    return result;
}

}  // namespace

nb::object read_excel_input(nb::handle content) {
    const Py_ssize_t size = PyBytes_Size(content.ptr());
    if (size < 0) throw nb::python_error();
    if (size == 0) glue::raise(PyExc_ValueError, "Excel文件为空。");
    nb::object workbook = open_workbook(content);
    nb::object result;
    try {
        result = read_case(workbook);
    } catch (const glue::ForcedUnwind&) {
        throw;
    } catch (...) {
        close_workbook_quietly(workbook);
        throw;
    }
    close_workbook(workbook);
    return result;
}

}  // namespace tabrix
