// The complete results workbook: eight sheets read from a full-case result
// with lookups that treat anything that is not a mapping as absent.
#include <algorithm>
#include <cmath>

#include "corvane.hpp"

namespace corvane {
namespace {

using namespace nb::literals;
using glue::checked;
using glue::get_or_none;
using glue::is_mapping;

// The parts of a result the sheets read; each is None when absent or malformed.
struct ResultParts {
    nb::object distribution;  // the capacity-distribution component
    nb::object nested;        // its nested "distribution" mapping
    nb::object rows;          // the nested "rows", always a list or tuple
    nb::object detanor;
    nb::object delta;
    nb::object delta_rows;  // always a list or tuple
};

// `container.get("rows", [])`, kept only when it is a list or tuple.
nb::object rows_of(nb::handle container) {
    nb::object rows = lookup(container, "rows", nb::list());
    return glue::is_list_or_tuple(rows) ? rows : nb::list();
}

bool is_empty(nb::handle sequence) { return PyObject_Size(sequence.ptr()) == 0; }

// The entries of a list or tuple that are mappings: the rows they give.
Py_ssize_t count_mappings(nb::handle sequence) {
    Py_ssize_t count = 0;
    for (nb::handle item : sequence) count += is_mapping(item) ? 1 : 0;
    return count;
}

// Data rows of a table sheet: one per mapping row, else one status row.
Py_ssize_t table_rows(nb::handle rows) { return is_empty(rows) ? 1 : count_mappings(rows); }

ResultParts read_parts(nb::handle result) {
    ResultParts p;
    p.distribution = lookup(result, "distribution");
    p.nested = lookup(p.distribution, "distribution");
    p.rows = rows_of(p.nested);
    p.detanor = lookup(result, "detanor");
    p.delta = lookup(result, "delta");
    p.delta_rows = rows_of(p.delta);
    return p;
}

struct ChartLayout {
    const char* title;
    const char* y_title;
    const char* x_title;
    long first_column;  // the series columns, titled by row 1
    long last_column;
    const char* anchor;
};

constexpr ChartLayout kCapacityChart{"原始与淤后库容曲线", "库容（万m³）", "高程（m）", 3, 4, "F2"};
constexpr ChartLayout kDeltaChart{"河床与三角洲沉积面", "高程（m）", "距离（m）", 2, 3, "H2"};

// Says outright what openpyxl leaves to the reader's defaults: straight
// segments between the points (LibreOffice smooths a line chart that does not
// say so, which bends a capacity curve below zero), both axes shown (Excel may
// hide an axis without a delete element), categories at the bottom and values
// on the left.
void draw_plainly(nb::handle chart) {
    chart.attr("smooth") = false;
    for (nb::handle series : chart.attr("series")) series.attr("smooth") = false;
    nb::object x_axis = chart.attr("x_axis");
    nb::object y_axis = chart.attr("y_axis");
    x_axis.attr("delete") = false;
    y_axis.attr("delete") = false;
    x_axis.attr("axPos") = "b";
    y_axis.attr("axPos") = "l";
}

// A line chart of the series columns against column A, over all rows written so far.
void add_line_chart(const RowWriter& sheet, const ChartLayout& layout) {
    const Imports& im = imports();
    nb::object chart = im.chart_linechart();
    chart.attr("title") = layout.title;
    chart.attr("y_axis").attr("title") = layout.y_title;
    chart.attr("x_axis").attr("title") = layout.x_title;
    const long last = sheet.rows();
    nb::object data = im.chart_reference(sheet.sheet(), "min_col"_a = layout.first_column, "min_row"_a = 1,
                                         "max_col"_a = layout.last_column, "max_row"_a = last);
    chart.attr("add_data")(data, "titles_from_data"_a = true);
    nb::object categories = im.chart_reference(sheet.sheet(), "min_col"_a = 1, "min_row"_a = 2, "max_row"_a = last);
    chart.attr("set_categories")(categories);
    chart.attr("width") = 14;
    chart.attr("height") = 8;
    draw_plainly(chart);
    sheet.sheet().attr("add_chart")(chart, layout.anchor);
}

void write_cover(nb::handle workbook, nb::handle project_name, nb::handle input, nb::handle result) {
    RowWriter sheet(workbook.attr("active"));
    sheet.sheet().attr("title") = "项目说明";
    sheet.append({nb::str("水库淤积完整计算成果")});
    sheet.append({nb::str("项目名称"), project_name});
    sheet.append({nb::str("淤积年限(年)"), lookup(input, "sedimentation_years", nb::int_(0))});
    sheet.append({nb::str("模块版本"), lookup(result, "module_version", nb::str(kModuleVersion))});
    sheet.append({nb::str("计算时间"), lookup(result, "generated_at")});
    sheet.append({nb::str("说明"), nb::str("面积单位 km²、库容与库容分配体积单位 万m³；几何三角洲体积单位 m³。")});
}

void write_input_check(nb::handle workbook, nb::handle result) {
    RowWriter sheet(new_sheet(workbook, "输入体检"));
    sheet.append({nb::str("状态"), nb::str("计算环节"), nb::str("说明")});
    nb::object check = lookup(result, "input_check");
    nb::object status = is_mapping(check) ? text_form(lookup(check, "status", nb::str("unknown"))) : nb::str("unknown");
    sheet.append({status, nb::str("总体"), nb::str("已执行单位、边界、单调性、体积守恒与物理可行性检查。")});
    nb::object issues = lookup(check, "issues", nb::list());
    if (!PyList_Check(issues.ptr())) return;
    for (nb::handle issue : issues) {
        if (!is_mapping(issue)) continue;
        sheet.append({get_or_none(issue, "severity"), get_or_none(issue, "section"), get_or_none(issue, "message")});
    }
}

// The pairs of the parameter summary: the input flattened without its curve.
nb::object parameter_pairs(nb::handle input) {
    if (!is_mapping(input)) return nb::list();
    nb::object copy = checked(PyDict_New());
    if (PyDict_Merge(copy.ptr(), input.ptr(), 1) != 0) throw nb::python_error();
    nb::object curve_key = nb::str("curve");
    const int has_curve = PyDict_Contains(copy.ptr(), curve_key.ptr());
    if (has_curve < 0) throw nb::python_error();
    if (has_curve != 0 && PyDict_DelItem(copy.ptr(), curve_key.ptr()) != 0) throw nb::python_error();
    return flatten(copy, nb::str(""));
}

void write_parameters(nb::handle workbook, nb::handle pairs) {
    RowWriter sheet(new_sheet(workbook, "参数汇总"));
    sheet.append({nb::str("参数"), nb::str("数值")});
    for (nb::handle pair : pairs) sheet.append({PyTuple_GetItem(pair.ptr(), 0), PyTuple_GetItem(pair.ptr(), 1)});
}

// Elevation (as a float) -> revised capacity, from the distribution rows; a
// later row replaces an earlier one. NaN elevations can never match and are left out.
nb::object revised_capacities(nb::handle rows) {
    nb::object table = checked(PyDict_New());
    for (nb::handle row : rows) {
        if (!is_mapping(row)) continue;
        nb::object elevation = get_or_none(row, "elevation_m");
        if (elevation.is_none()) continue;
        nb::object key = glue::host_float_object(elevation);
        if (std::isnan(PyFloat_AsDouble(key.ptr()))) continue;
        nb::object revised = get_or_none(row, "revised_capacity_wan_m3");
        if (PyDict_SetItem(table.ptr(), key.ptr(), revised.ptr()) != 0) throw nb::python_error();
    }
    return table;
}

void write_curve(nb::handle workbook, const CurveColumns& curve, nb::handle rows) {
    RowWriter sheet(new_sheet(workbook, "原始库容曲线"));
    sheet.append({nb::str("高程(m)"), nb::str("水面面积(km²)"), nb::str("原始累计库容(万m³)"), nb::str("淤后累计库容(万m³)")});
    nb::object table = revised_capacities(rows);
    bool any_revised = false;
    for (Py_ssize_t i = 0; i < curve.length; ++i) {
        nb::object zi = checked(PySequence_GetItem(curve.elevation.ptr(), i));
        nb::object ai = checked(PySequence_GetItem(curve.area.ptr(), i));
        nb::object vi = checked(PySequence_GetItem(curve.capacity.ptr(), i));
        nb::object key = glue::host_float_object(zi);
        PyObject* found = PyDict_GetItemWithError(table.ptr(), key.ptr());  // borrowed; `table` keeps it
        glue::check_python_error();
        nb::handle revised = found != nullptr ? nb::handle(found) : nb::handle(Py_None);
        any_revised = any_revised || !revised.is_none();
        sheet.append({zi, ai, vi, revised});
    }
    if (sheet.rows() > 2 && any_revised) add_line_chart(sheet, kCapacityChart);
}

void write_distribution(nb::handle workbook, const ResultParts& p) {
    RowWriter sheet(new_sheet(workbook, "库容分配"));
    sheet.append({nb::str("高程(m)"), nb::str("原始面积(km²)"), nb::str("原始库容(万m³)"), nb::str("淤积占据面积(km²)"),
                  nb::str("累计淤积体积(万m³)"), nb::str("剩余面积(km²)"), nb::str("剩余库容(万m³)")});
    if (!is_empty(p.rows)) {
        for (nb::handle row : p.rows) {
            if (!is_mapping(row)) continue;
            sheet.append({get_or_none(row, "elevation_m"), get_or_none(row, "original_area_km2"),
                          get_or_none(row, "original_capacity_wan_m3"), get_or_none(row, "sediment_area_km2"),
                          get_or_none(row, "sediment_volume_wan_m3"), get_or_none(row, "revised_area_km2"),
                          get_or_none(row, "revised_capacity_wan_m3")});
        }
    } else if (is_mapping(p.distribution)) {
        sheet.append({get_or_none(p.distribution, "status"), get_or_none(p.distribution, "message")});
    }
}

void write_trap_efficiency(nb::handle workbook, nb::handle t) {
    RowWriter sheet(new_sheet(workbook, "拦沙效率"));
    sheet.append({nb::str("指标"), nb::str("结果"), nb::str("单位/说明")});
    if (!is_mapping(t)) return;
    nb::handle none = Py_None;
    sheet.append({nb::str("状态"), get_or_none(t, "status"), get_or_none(t, "message")});
    sheet.append({nb::str("方法"), get_or_none(t, "method"), none});
    sheet.append({nb::str("拦沙效率"), percent(get_or_none(t, "efficiency")), nb::str("%")});
    sheet.append({get_or_none(t, "ratio_name"), get_or_none(t, "ratio_value"), none});
    nb::object parameters = get_or_none(t, "parameters");
    if (!is_mapping(parameters)) return;
    nb::object items = checked(PyObject_CallMethod(parameters.ptr(), "items", nullptr));
    for (nb::handle pair : items) {
        nb::object key = checked(PySequence_GetItem(pair.ptr(), 0));
        nb::object value = checked(PySequence_GetItem(pair.ptr(), 1));
        sheet.append({key, value, nb::str("本次计算输入")});
    }
}

void write_delta(nb::handle workbook, const ResultParts& p) {
    RowWriter sheet(new_sheet(workbook, "三角洲结果"));
    sheet.append({nb::str("距离X(m)"), nb::str("河床高程(m)"), nb::str("沉积面高程(m)"), nb::str("淤积厚度(m)"),
                  nb::str("有效宽度(m)"), nb::str("断面淤积面积(m²)")});
    if (!is_empty(p.delta_rows)) {
        for (nb::handle row : p.delta_rows) {
            if (!is_mapping(row)) continue;
            sheet.append({get_or_none(row, "distance_m"), get_or_none(row, "bed_elevation_m"),
                          get_or_none(row, "delta_elevation_m"), get_or_none(row, "deposit_thickness_m"),
                          get_or_none(row, "effective_width_m"), get_or_none(row, "fill_area_m2")});
        }
        add_line_chart(sheet, kDeltaChart);
    } else if (is_mapping(p.delta)) {
        sheet.append({get_or_none(p.delta, "status"), get_or_none(p.delta, "message")});
    }
}

void append_review(RowWriter& sheet, const char* item, nb::handle source, const char* target_key, const char* computed_key) {
    nb::object target = optional_float(get_or_none(source, target_key));
    nb::object computed = optional_float(get_or_none(source, computed_key));
    sheet.append({nb::str(item), target, computed, difference(target, computed), review_label(target, computed)});
}

void write_review(nb::handle workbook, const ResultParts& p) {
    RowWriter sheet(new_sheet(workbook, "成果复核"));
    sheet.append({nb::str("复核项"), nb::str("目标值"), nb::str("计算值"), nb::str("差值"), nb::str("结论")});
    if (is_mapping(p.nested)) {
        append_review(sheet, "库容分配体积守恒(万m³)", p.nested, "target_volume_wan_m3", "computed_volume_wan_m3");
    }
    if (is_mapping(p.delta)) {
        nb::object status = get_or_none(p.delta, "status");
        if (glue::equals_text(status, "ok") || glue::equals_text(status, "infeasible")) {
            append_review(sheet, "三角洲体积守恒(m³)", p.delta, "target_volume_m3", "computed_volume_m3");
        }
    }
    nb::handle none = Py_None;
    sheet.append({nb::str("结果物理边界"), none, none, none, nb::str("无负面积、负厚度或负剩余库容时通过")});
}

nb::object py_export_complete_workbook(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"project_name", "input", "result", nullptr};
    PyObject *project_name = nullptr, *input = nullptr, *result = nullptr;
    glue::parse(args, kwargs, "UOO:_export_complete_workbook", kwlist, &project_name, &input, &result);
    return export_complete_workbook(project_name, input, result);
}

nb::object py_difference(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"target", "computed", nullptr};
    PyObject *target = nullptr, *computed = nullptr;
    glue::parse(args, kwargs, "OO:_difference", kwlist, &target, &computed);
    return difference(target, computed);
}

nb::object py_review_label(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"target", "computed", nullptr};
    PyObject *target = nullptr, *computed = nullptr;
    glue::parse(args, kwargs, "OO:_review_label", kwlist, &target, &computed);
    return review_label(target, computed);
}

PyMethodDef functions[] = {
    glue::function_def<py_export_complete_workbook>("_export_complete_workbook",
                                                    "Build the complete results workbook of a full-case result."),
    glue::function_def<py_difference>("_difference", "computed - target as a float, or None when either is None."),
    glue::function_def<py_review_label>("_review_label", "The review conclusion for a target and a computed value."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

nb::object export_complete_workbook(nb::handle project_name, nb::handle input, nb::handle result) {
    const ResultParts parts = read_parts(result);
    // Every sheet's size is known before the first cell is written.
    nb::object issues = lookup(lookup(result, "input_check"), "issues", nb::list());
    if (PyList_Check(issues.ptr())) check_sheet_rows("输入体检", 1 + count_mappings(issues));
    nb::object curve = lookup(input, "curve");
    const bool has_curve = is_mapping(curve);
    CurveColumns columns;
    if (has_curve) {
        columns = curve_columns(curve);
        check_sheet_rows("原始库容曲线", columns.length);
    }
    check_sheet_rows("库容分配", table_rows(parts.rows));
    nb::object parameters = lookup(parts.detanor, "parameters");
    if (is_mapping(parameters)) {
        const Py_ssize_t count = PyObject_Size(parameters.ptr());
        glue::check_python_error();
        check_sheet_rows("拦沙效率", 4 + count);
    }
    check_sheet_rows("三角洲结果", table_rows(parts.delta_rows));
    nb::object pairs = parameter_pairs(input);
    check_sheet_rows("参数汇总", PyList_Size(pairs.ptr()));

    nb::object workbook = imports().openpyxl_workbook();
    write_cover(workbook, project_name, input, result);
    write_input_check(workbook, result);
    write_parameters(workbook, pairs);
    if (has_curve) write_curve(workbook, columns, parts.rows);
    write_distribution(workbook, parts);
    write_trap_efficiency(workbook, parts.detanor);
    write_delta(workbook, parts);
    write_review(workbook, parts);
    style_workbook(workbook, nb::str(kHeaderColour));
    return workbook;
}

nb::object difference(nb::handle target, nb::handle computed) {
    if (target.is_none() || computed.is_none()) return nb::none();
    const double t = glue::host_float(target);
    const double c = glue::host_float(computed);
    return nb::float_(c - t);
}

nb::object review_label(nb::handle target, nb::handle computed) {
    if (target.is_none() || computed.is_none()) return nb::str("未计算");
    const double t = glue::host_float(target);
    const double c = glue::host_float(computed);
    const double tolerance = std::max(std::fabs(t) * 1e-4, 1e-6);  // NaN stays NaN, so the test below fails
    return nb::str(std::fabs(c - t) <= tolerance ? "通过" : "需复核");
}

void register_complete_workbook(nb::module_& m) { glue::add_functions(m, functions); }

}  // namespace corvane
