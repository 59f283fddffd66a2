// The complete results workbook: eight sheets read from a full-case result
// with lookups that treat anything that is not a mapping as absent.
#include <algorithm>
#include <cmath>

#include <workbook/report.hpp>

#include "workbooks.hpp"
#include "../operations/operations.hpp"
#include "../support/support.hpp"

namespace corvane {
namespace {

using namespace nb::literals;
using glue::checked;


// The parts of a result the sheets read; each is None when absent or malformed.
struct ResultParts {
    nb::object distribution;  // the capacity-distribution component
    nb::object nested;        // its nested "distribution" mapping
    nb::object rows;          // the nested "rows", always a list or tuple
    nb::object detanor;
    nb::object delta;
    nb::object delta_rows;  // always a list or tuple
};

bool is_empty(nb::handle sequence) { return PyObject_Size(sequence.ptr()) == 0; }

ResultParts read_parts(nb::handle result) {
    ResultParts p;
    p.distribution = lookup(result, "distribution");
    p.nested = lookup(p.distribution, "distribution");
    p.rows = list_of(p.nested, "rows");
    p.detanor = lookup(result, "detanor");
    p.delta = lookup(result, "delta");
    p.delta_rows = list_of(p.delta, "rows");
    return p;
}

// A line chart of the series columns (titled by row 1) against column A, over all rows of the sheet.
Chart line_chart(const Sheet& sheet, const char* title, const char* y_title, const char* x_title, std::size_t first,
                 std::size_t last, const char* anchor) {
    Chart chart;
    chart.kind = Chart::Kind::line;
    chart.title = title;
    chart.y_title = y_title;
    chart.x_title = x_title;
    chart.first_column = first;
    chart.last_column = last;
    chart.last_row = sheet.rows.size();
    chart.anchor = anchor;
    chart.width_cm = 14;
    chart.height_cm = 8;
    return chart;
}

void write_cover(workbook::Workbook& book, nb::handle project_name, nb::handle input, nb::handle result) {
    Sheet& sheet = book.add(Sheet("项目说明"));
    sheet.add({Cell::of("水库淤积完整计算成果")});
    sheet.add({Cell::of("项目名称"), cell_of(project_name)});
    sheet.add({Cell::of("淤积年限(年)"), cell_of(lookup(input, "sedimentation_years", nb::int_(0)))});
    sheet.add({Cell::of("模块版本"), cell_of(lookup(result, "module_version", nb::str(kModuleVersion)))});
    sheet.add({Cell::of("计算时间"), cell_of(lookup(result, "generated_at"))});
    sheet.add({Cell::of("说明"), Cell::of("面积单位 km²、库容与库容分配体积单位 万m³；几何三角洲体积单位 m³。")});
}

void write_input_check(workbook::Workbook& book, nb::handle result) {
    Sheet& sheet = book.add(Sheet("输入体检"));
    sheet.add({Cell::of("状态"), Cell::of("计算环节"), Cell::of("说明")});
    nb::object check = lookup(result, "input_check");
    nb::object status = is_mapping(check) ? text_form(lookup(check, "status", nb::str("unknown"))) : nb::str("unknown");
    sheet.add({cell_of(status), Cell::of("总体"), Cell::of("已执行单位、边界、单调性、体积守恒与物理可行性检查。")});
    nb::object issues = lookup(check, "issues", nb::list());
    if (!PyList_Check(issues.ptr())) return;
    for (nb::handle issue : issues) {
        if (!is_mapping(issue)) continue;
        sheet.add(row_of({get_or_none(issue, "severity"), get_or_none(issue, "section"), get_or_none(issue, "message")}));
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
    return flatten(copy, nb::str(""), kParameterPairs);
}

void write_parameters(workbook::Workbook& book, nb::handle input) {
    Sheet& sheet = book.add(Sheet("参数汇总"));
    sheet.add({Cell::of("参数"), Cell::of("数值")});
    add_pairs(sheet, parameter_pairs(input));
}

void write_curve(workbook::Workbook& book, const CurveColumns& curve, nb::handle rows) {
    Sheet& sheet = book.add(Sheet("原始库容曲线"));
    sheet.add({Cell::of("高程(m)"), Cell::of("水面面积(km²)"), Cell::of("原始累计库容(万m³)"), Cell::of("淤后累计库容(万m³)")});
    nb::object table = revised_capacities(rows);
    bool any_revised = false;
    for (Py_ssize_t i = 0; i < curve.length; ++i) {
        nb::object zi = curve.item(curve.elevation, i);
        nb::handle revised = revised_at(table, zi);
        any_revised = any_revised || !revised.is_none();
        sheet.add(row_of({zi, curve.item(curve.area, i), curve.item(curve.capacity, i), revised}));
    }
    if (sheet.rows.size() > 2 && any_revised) {
        sheet.charts.push_back(line_chart(sheet, "原始与淤后库容曲线", "库容（万m³）", "高程（m）", 3, 4, "F2"));
    }
}

void write_distribution(workbook::Workbook& book, const ResultParts& p) {
    Sheet& sheet = book.add(Sheet("库容分配"));
    sheet.add({Cell::of("高程(m)"), Cell::of("原始面积(km²)"), Cell::of("原始库容(万m³)"), Cell::of("淤积占据面积(km²)"),
               Cell::of("累计淤积体积(万m³)"), Cell::of("剩余面积(km²)"), Cell::of("剩余库容(万m³)")});
    if (!is_empty(p.rows)) {
        for (nb::handle row : p.rows) {
            if (!is_mapping(row)) continue;
            sheet.add(row_of({get_or_none(row, "elevation_m"), get_or_none(row, "original_area_km2"),
                              get_or_none(row, "original_capacity_wan_m3"), get_or_none(row, "sediment_area_km2"),
                              get_or_none(row, "sediment_volume_wan_m3"), get_or_none(row, "revised_area_km2"),
                              get_or_none(row, "revised_capacity_wan_m3")}));
        }
    } else if (is_mapping(p.distribution)) {
        sheet.add(row_of({get_or_none(p.distribution, "status"), get_or_none(p.distribution, "message")}));
    }
}

void write_trap_efficiency(workbook::Workbook& book, nb::handle t) {
    Sheet& sheet = book.add(Sheet("拦沙效率"));
    sheet.add({Cell::of("指标"), Cell::of("结果"), Cell::of("单位/说明")});
    if (!is_mapping(t)) return;
    sheet.add({Cell::of("状态"), cell_of(get_or_none(t, "status")), cell_of(get_or_none(t, "message"))});
    sheet.add({Cell::of("方法"), cell_of(get_or_none(t, "method")), Cell::none()});
    sheet.add({Cell::of("拦沙效率"), percent(get_or_none(t, "efficiency")), Cell::of("%")});
    sheet.add({cell_of(get_or_none(t, "ratio_name")), cell_of(get_or_none(t, "ratio_value")), Cell::none()});
    nb::object parameters = get_or_none(t, "parameters");
    if (!is_mapping(parameters)) return;
    nb::object items = checked(PyObject_CallMethod(parameters.ptr(), "items", nullptr));
    for (nb::handle pair : items) {
        nb::object key = checked(PySequence_GetItem(pair.ptr(), 0));
        nb::object value = checked(PySequence_GetItem(pair.ptr(), 1));
        sheet.add({cell_of(key), cell_of(value), Cell::of("本次计算输入")});
    }
}

void write_delta(workbook::Workbook& book, const ResultParts& p) {
    Sheet& sheet = book.add(Sheet("三角洲结果"));
    sheet.add({Cell::of("距离X(m)"), Cell::of("河床高程(m)"), Cell::of("沉积面高程(m)"), Cell::of("淤积厚度(m)"),
               Cell::of("有效宽度(m)"), Cell::of("断面淤积面积(m²)")});
    if (!is_empty(p.delta_rows)) {
        for (nb::handle row : p.delta_rows) {
            if (!is_mapping(row)) continue;
            sheet.add(row_of({get_or_none(row, "distance_m"), get_or_none(row, "bed_elevation_m"),
                              get_or_none(row, "delta_elevation_m"), get_or_none(row, "deposit_thickness_m"),
                              get_or_none(row, "effective_width_m"), get_or_none(row, "fill_area_m2")}));
        }
        sheet.charts.push_back(line_chart(sheet, "河床与三角洲沉积面", "高程（m）", "距离（m）", 2, 3, "H2"));
    } else if (is_mapping(p.delta)) {
        sheet.add(row_of({get_or_none(p.delta, "status"), get_or_none(p.delta, "message")}));
    }
}

void append_review(Sheet& sheet, const char* item, nb::handle source, const char* target_key, const char* computed_key) {
    nb::object target = optional_float(get_or_none(source, target_key));
    nb::object computed = optional_float(get_or_none(source, computed_key));
    sheet.add({Cell::of(item), cell_of(target), cell_of(computed), cell_of(difference(target, computed)),
               cell_of(review_label(target, computed))});
}

void write_review(workbook::Workbook& book, const ResultParts& p) {
    Sheet& sheet = book.add(Sheet("成果复核"));
    sheet.add({Cell::of("复核项"), Cell::of("目标值"), Cell::of("计算值"), Cell::of("差值"), Cell::of("结论")});
    if (is_mapping(p.nested)) {
        append_review(sheet, "库容分配体积守恒(万m³)", p.nested, "target_volume_wan_m3", "computed_volume_wan_m3");
    }
    if (is_mapping(p.delta)) {
        nb::object status = get_or_none(p.delta, "status");
        if (glue::equals_text(status, "ok") || glue::equals_text(status, "infeasible")) {
            append_review(sheet, "三角洲体积守恒(m³)", p.delta, "target_volume_m3", "computed_volume_m3");
        }
    }
    sheet.add({Cell::of("结果物理边界"), Cell::none(), Cell::none(), Cell::none(), Cell::of("无负面积、负厚度或负剩余库容时通过")});
}

// Presentation only: how each sheet prints and the number formats of its columns.
void for_print(workbook::Workbook& book) {
    namespace report = workbook::report;
    struct Layout {
        const char* title;
        std::size_t repeat_columns;
        std::vector<const char*> formats;
    };
    const Layout layouts[] = {
        {"项目说明", 0, {}},
        {"输入体检", 0, {}},
        {"参数汇总", 1, {}},
        {"原始库容曲线", 1, {report::kLevel, report::kArea, report::kVolume, report::kVolume}},
        {"库容分配", 1, {report::kLevel, report::kArea, report::kVolume, report::kArea, report::kVolume, report::kArea, report::kVolume}},
        {"拦沙效率", 1, {}},
        {"三角洲结果", 1, {"0.00", report::kLevel, report::kLevel, report::kLevel, "0.00", "0.00"}},
        {"成果复核", 1, {"", report::kVolume, report::kVolume, "0.0000", ""}},
    };
    for (Sheet& sheet : book.sheets) {
        for (const Layout& layout : layouts) {
            if (sheet.title != layout.title) continue;
            sheet.print = report::printed(1, layout.repeat_columns);
            for (const char* format : layout.formats) sheet.columns.push_back({std::nullopt, format});
        }
        if (sheet.title == "拦沙效率") {
            for (std::size_t row = 1; row < sheet.rows.size(); ++row) {
                const workbook::Row& cells = sheet.rows[row];
                if (!cells.empty() && cells[0].kind == Cell::Kind::text && cells[0].text == "拦沙效率") {
                    sheet.cell_formats.push_back({row + 1, 2, report::kEfficiency});
                }
            }
        }
    }
}

nb::object py_export_complete_workbook(glue::Text project_name, nb::handle input, nb::handle result) {
    return write_workbook(complete_workbook(project_name, input, result));
}

}  // namespace

workbook::Workbook complete_workbook(nb::handle project_name, nb::handle input, nb::handle result) {
    const ResultParts parts = read_parts(result);
    workbook::Workbook book;
    write_cover(book, project_name, input, result);
    write_input_check(book, result);
    write_parameters(book, input);
    nb::object curve = lookup(input, "curve");
    if (is_mapping(curve)) write_curve(book, curve_columns(curve), parts.rows);
    write_distribution(book, parts);
    write_trap_efficiency(book, parts.detanor);
    write_delta(book, parts);
    write_review(book, parts);
    for_print(book);
    return book;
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

void register_complete_workbook(nb::module_& m) {
    glue::add_functions(m, {
        glue::def<py_export_complete_workbook>("_export_complete_workbook",
                                               "Build the complete results workbook of a full-case result.",
                                               "project_name", "input", "result"),
        glue::def<difference>("_difference", "computed - target as a float, or None when either is None.", "target",
                              "computed"),
        glue::def<review_label>("_review_label", "The review conclusion for a target and a computed value.", "target",
                                "computed"),
    });
}

}  // namespace corvane
