// The projection workbook: a cover sheet, the yearly table with the remaining
// capacity over the years, and the capacity curves of the reporting years side
// by side. Read with lookups that treat anything that is not a mapping as
// absent; its charts are scatter charts with straight lines, so that uneven
// years and elevations are drawn to scale.
#include <vector>

#include "corvane.hpp"

namespace corvane {
namespace {

using namespace nb::literals;
using glue::checked;
using glue::get_or_none;
using glue::is_mapping;

constexpr const char* kCoverSheet = "项目说明";
constexpr const char* kYearsSheet = "逐年淤积过程";
constexpr const char* kCurvesSheet = "报告年份库容曲线";

struct ScatterLayout {
    const char* title;
    const char* x_title;
    const char* y_title;
    const char* anchor;
};

constexpr ScatterLayout kRemainingChart{"剩余库容变化过程", "年份（年）", "剩余库容（万m³）", "L2"};
constexpr ScatterLayout kCurvesChart{"各报告年份库容曲线", "高程（m）", "库容（万m³）", "H2"};

// `container.get(key, [])`, kept only when it is a list or tuple.
nb::object list_of(nb::handle container, const char* key) {
    nb::object items = lookup(container, key, nb::list());
    return glue::is_list_or_tuple(items) ? items : nb::list();
}

// A scatter chart of columns first..last (titled by row 1) against column A,
// drawn as straight lines without markers, over all rows written so far.
void add_scatter_chart(const RowWriter& sheet, const ScatterLayout& layout, long first, long last) {
    const Imports& im = imports();
    nb::object chart = im.chart_scatterchart();
    chart.attr("title") = layout.title;
    chart.attr("scatterStyle") = "line";
    chart.attr("x_axis").attr("title") = layout.x_title;
    chart.attr("y_axis").attr("title") = layout.y_title;
    // Both value axes shown: x at the bottom, y on the left.
    chart.attr("x_axis").attr("delete") = false;
    chart.attr("y_axis").attr("delete") = false;
    chart.attr("x_axis").attr("axPos") = "b";
    chart.attr("y_axis").attr("axPos") = "l";
    const long rows = sheet.rows();
    nb::object x = im.chart_reference(sheet.sheet(), "min_col"_a = 1, "min_row"_a = 2, "max_row"_a = rows);
    for (long column = first; column <= last; ++column) {
        nb::object y = im.chart_reference(sheet.sheet(), "min_col"_a = column, "min_row"_a = 1, "max_row"_a = rows);
        nb::object series = im.chart_series(y, x, "title_from_data"_a = true);
        series.attr("marker").attr("symbol") = "none";
        series.attr("smooth") = false;
        chart.attr("series").attr("append")(series);
    }
    chart.attr("width") = 16;
    chart.attr("height") = 8;
    sheet.sheet().attr("add_chart")(chart, layout.anchor);
}

Py_ssize_t size_of(nb::handle sequence) {
    const Py_ssize_t size = PyObject_Size(sequence.ptr());
    if (size < 0) throw nb::python_error();
    return size;
}

nb::object density_method_text(nb::handle method) {
    if (glue::equals_text(method, "constant")) return nb::str("恒定干密度");
    if (glue::equals_text(method, "lara_pemberton")) return nb::str("Lara-Pemberton初始干密度，Miller压密");
    return nb::borrow(method);
}

void write_cover(nb::handle workbook, nb::handle project_name, nb::handle result, nb::handle projection) {
    RowWriter sheet(workbook.attr("active"));
    sheet.sheet().attr("title") = kCoverSheet;
    sheet.append({nb::str("水库淤积预测成果")});
    sheet.append({nb::str("项目名称"), project_name});
    sheet.append({nb::str("模块版本"), lookup(result, "module_version", nb::str(kModuleVersion))});
    sheet.append({nb::str("计算时间"), lookup(result, "generated_at")});
    sheet.append({nb::str("经验法淤积类型"), lookup(projection, "reservoir_type")});
    sheet.append({nb::str("正常蓄水位(m)"), lookup(projection, "normal_level_m")});
    sheet.append({nb::str("初始库容(万m³)"), lookup(projection, "initial_capacity_wan_m3")});
    sheet.append({nb::str("多年平均入库沙量(万t)"), lookup(projection, "annual_sediment_load_wan_t")});
    sheet.append({nb::str("多年平均入库水量(万m³)"), lookup(projection, "annual_inflow_wan_m3")});
    sheet.append({nb::str("干密度计算方法"), density_method_text(lookup(projection, "density_method"))});
    sheet.append({nb::str("水库运用方式"), lookup(projection, "operation_type")});
    sheet.append({nb::str("预测年限(年)"), lookup(projection, "years")});
    sheet.append({nb::str("库容减半年份"), lookup(projection, "half_life_year")});
    sheet.append({nb::str("淤满年份"), lookup(projection, "full_year")});
    sheet.append({nb::str("淤积至死水位年份"), lookup(projection, "dead_storage_year")});
    sheet.append({nb::str("说明"), nb::str("库容与淤积体积单位 万m³，拦沙量单位 万t，干密度单位 t/m³；拦沙效率按 Brune 曲线由年初剩余库容计算。")});
}

void write_years(nb::handle workbook, nb::handle projection) {
    RowWriter sheet(new_sheet(workbook, kYearsSheet));
    sheet.append({nb::str("年份(年)"), nb::str("拦沙效率(%)"), nb::str("累计拦沙量(万t)"), nb::str("干密度(t/m³)"),
                  nb::str("累计淤积体积(万m³)"), nb::str("剩余库容(万m³)"), nb::str("库容损失率(%)"),
                  nb::str("新零库容高程(m)"), nb::str("状态"), nb::str("说明")});
    for (nb::handle row : list_of(projection, "rows")) {
        if (!is_mapping(row)) continue;
        sheet.append({get_or_none(row, "year"), percent(get_or_none(row, "trap_efficiency")),
                      get_or_none(row, "trapped_mass_wan_t"), get_or_none(row, "dry_density_t_m3"),
                      get_or_none(row, "deposit_volume_wan_m3"), get_or_none(row, "remaining_capacity_wan_m3"),
                      get_or_none(row, "capacity_loss_percent"), get_or_none(row, "new_zero_elevation_m"),
                      get_or_none(row, "status"), get_or_none(row, "message")});
    }
    if (sheet.rows() > 1) add_scatter_chart(sheet, kRemainingChart, 6, 6);
}

// Elevation (as a float) -> revised capacity of one report's distribution rows.
nb::object capacities_by_elevation(nb::handle rows) {
    nb::object table = checked(PyDict_New());
    for (nb::handle row : rows) {
        if (!is_mapping(row)) continue;
        nb::object elevation = get_or_none(row, "elevation_m");
        if (elevation.is_none()) continue;
        nb::object key = glue::host_float_object(elevation);
        if (PyDict_SetItem(table.ptr(), key.ptr(), get_or_none(row, "revised_capacity_wan_m3").ptr()) != 0) {
            throw nb::python_error();
        }
    }
    return table;
}

// The curve's elevations from the input, else those of the first report with rows.
nb::object elevations(nb::handle input, nb::handle reports) {
    nb::object curve = lookup(input, "curve");
    if (is_mapping(curve)) {
        nb::object values = lookup(curve, "elevation_m", nb::list());
        if (glue::is_list_or_tuple(values)) return values;
    }
    nb::list found;
    for (nb::handle report : reports) {
        nb::object rows = list_of(report, "distribution_rows");
        if (PyObject_Size(rows.ptr()) <= 0) continue;
        for (nb::handle row : rows) {
            if (is_mapping(row)) found.append(get_or_none(row, "elevation_m"));
        }
        break;
    }
    glue::check_python_error();
    return found;
}

void write_curves(nb::handle workbook, nb::handle input, nb::handle projection) {
    RowWriter sheet(new_sheet(workbook, kCurvesSheet));
    nb::object reports = list_of(projection, "reports");
    nb::list header;
    header.append(nb::str("高程(m)"));
    std::vector<nb::object> tables;
    for (nb::handle report : reports) {
        if (!is_mapping(report)) continue;
        nb::object year = text_form(get_or_none(report, "year"));
        header.append(checked(PyUnicode_Concat(
            checked(PyUnicode_Concat(nb::str("第").ptr(), year.ptr())).ptr(), nb::str("年库容(万m³)").ptr())));
        tables.push_back(capacities_by_elevation(list_of(report, "distribution_rows")));
    }
    // Rows of any width go through the same writer as fixed rows do.
    auto append = [&](nb::handle values) {
        nb::object tuple = checked(PySequence_Tuple(values.ptr()));
        const Py_ssize_t n = PyTuple_Size(tuple.ptr());
        std::vector<nb::handle> cells;
        for (Py_ssize_t i = 0; i < n; ++i) cells.push_back(PyTuple_GetItem(tuple.ptr(), i));
        sheet.append(std::span<const nb::handle>(cells));
    };
    append(header);
    bool any_value = false;
    for (nb::handle elevation : elevations(input, reports)) {
        nb::list row;
        row.append(elevation);
        nb::object key = glue::host_float_object(elevation);
        for (const nb::object& table : tables) {
            PyObject* found = PyDict_GetItemWithError(table.ptr(), key.ptr());  // borrowed; `table` keeps it
            glue::check_python_error();
            any_value = any_value || (found != nullptr && found != Py_None);
            row.append(found != nullptr ? nb::handle(found) : nb::handle(Py_None));
        }
        append(row);
    }
    if (any_value) add_scatter_chart(sheet, kCurvesChart, 2, 1 + static_cast<long>(tables.size()));
}

nb::object py_export_projection_workbook(glue::Text project_name, nb::handle input, nb::handle result) {
    return export_projection_workbook(project_name, input, result);
}

}  // namespace

nb::object export_projection_workbook(nb::handle project_name, nb::handle input, nb::handle result) {
    nb::object projection = lookup(result, "projection");
    // Every sheet's rows are checked before anything is built.
    check_sheet_rows(kYearsSheet, size_of(list_of(projection, "rows")));
    check_sheet_rows(kCurvesSheet, size_of(elevations(input, list_of(projection, "reports"))));
    nb::object workbook = imports().openpyxl_workbook();
    write_cover(workbook, project_name, result, projection);
    write_years(workbook, projection);
    write_curves(workbook, input, projection);
    style_workbook(workbook, nb::str(kHeaderColour));
    return workbook;
}

void register_projection_workbook(nb::module_& m) {
    glue::add_functions(m, {
        glue::def<py_export_projection_workbook>("_export_projection_workbook",
                                                 "Build the workbook of a sediment projection result.", "project_name",
                                                 "input", "result"),
    });
}

}  // namespace corvane
