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

using workbook::Cell;
using workbook::Chart;
using workbook::Sheet;

constexpr const char* kCoverSheet = "项目说明";
constexpr const char* kYearsSheet = "逐年淤积过程";
constexpr const char* kCurvesSheet = "报告年份库容曲线";

// A scatter chart of columns first..last (titled by row 1) against column A,
// over all rows of the sheet.
Chart scatter_chart(const Sheet& sheet, const char* title, const char* x_title, const char* y_title,
                    const char* anchor, std::size_t first, std::size_t last) {
    Chart chart;
    chart.kind = Chart::Kind::scatter;
    chart.title = title;
    chart.x_title = x_title;
    chart.y_title = y_title;
    chart.first_column = first;
    chart.last_column = last;
    chart.last_row = sheet.rows.size();
    chart.anchor = anchor;
    chart.width_cm = 16;
    chart.height_cm = 8;
    return chart;
}

nb::object density_method_text(nb::handle method) {
    if (glue::equals_text(method, "constant")) return nb::str("恒定干密度");
    if (glue::equals_text(method, "lara_pemberton")) return nb::str("Lara-Pemberton初始干密度，Miller压密");
    return nb::borrow(method);
}

void write_cover(workbook::Workbook& book, nb::handle project_name, nb::handle result, nb::handle projection) {
    Sheet& sheet = book.add(Sheet(kCoverSheet));
    sheet.add({Cell::of("水库淤积预测成果")});
    sheet.add({Cell::of("项目名称"), cell_of(project_name)});
    sheet.add({Cell::of("模块版本"), cell_of(lookup(result, "module_version", nb::str(kModuleVersion)))});
    sheet.add({Cell::of("计算时间"), cell_of(lookup(result, "generated_at"))});
    sheet.add({Cell::of("经验法淤积类型"), cell_of(lookup(projection, "reservoir_type"))});
    sheet.add({Cell::of("正常蓄水位(m)"), cell_of(lookup(projection, "normal_level_m"))});
    sheet.add({Cell::of("初始库容(万m³)"), cell_of(lookup(projection, "initial_capacity_wan_m3"))});
    sheet.add({Cell::of("多年平均入库沙量(万t)"), cell_of(lookup(projection, "annual_sediment_load_wan_t"))});
    sheet.add({Cell::of("多年平均入库水量(万m³)"), cell_of(lookup(projection, "annual_inflow_wan_m3"))});
    sheet.add({Cell::of("干密度计算方法"), cell_of(density_method_text(lookup(projection, "density_method")))});
    sheet.add({Cell::of("水库运用方式"), cell_of(lookup(projection, "operation_type"))});
    sheet.add({Cell::of("预测年限(年)"), cell_of(lookup(projection, "years"))});
    sheet.add({Cell::of("库容减半年份"), cell_of(lookup(projection, "half_life_year"))});
    sheet.add({Cell::of("淤满年份"), cell_of(lookup(projection, "full_year"))});
    sheet.add({Cell::of("淤积至死水位年份"), cell_of(lookup(projection, "dead_storage_year"))});
    sheet.add({Cell::of("说明"), Cell::of("库容与淤积体积单位 万m³，拦沙量单位 万t，干密度单位 t/m³；拦沙效率按 Brune 曲线由年初剩余库容计算。")});
}

void write_years(workbook::Workbook& book, nb::handle projection) {
    Sheet& sheet = book.add(Sheet(kYearsSheet));
    sheet.add({Cell::of("年份(年)"), Cell::of("拦沙效率(%)"), Cell::of("累计拦沙量(万t)"), Cell::of("干密度(t/m³)"),
               Cell::of("累计淤积体积(万m³)"), Cell::of("剩余库容(万m³)"), Cell::of("库容损失率(%)"),
               Cell::of("新零库容高程(m)"), Cell::of("状态"), Cell::of("说明")});
    for (nb::handle row : list_of(projection, "rows")) {
        if (!is_mapping(row)) continue;
        workbook::Row cells = row_of({get_or_none(row, "year"), Py_None, get_or_none(row, "trapped_mass_wan_t"),
                                      get_or_none(row, "dry_density_t_m3"), get_or_none(row, "deposit_volume_wan_m3"),
                                      get_or_none(row, "remaining_capacity_wan_m3"),
                                      get_or_none(row, "capacity_loss_percent"), get_or_none(row, "new_zero_elevation_m"),
                                      get_or_none(row, "status"), get_or_none(row, "message")});
        cells[1] = percent(get_or_none(row, "trap_efficiency"));
        sheet.add(std::move(cells));
    }
    if (sheet.rows.size() > 1) {
        sheet.charts.push_back(scatter_chart(sheet, "剩余库容变化过程", "年份（年）", "剩余库容（万m³）", "L2", 6, 6));
    }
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

void write_curves(workbook::Workbook& book, nb::handle input, nb::handle projection) {
    Sheet& sheet = book.add(Sheet(kCurvesSheet));
    nb::object reports = list_of(projection, "reports");
    workbook::Row header{Cell::of("高程(m)")};
    std::vector<nb::object> tables;
    for (nb::handle report : reports) {
        if (!is_mapping(report)) continue;
        header.push_back(Cell::of("第" + utf8_of(text_form(get_or_none(report, "year"))) + "年库容(万m³)"));
        tables.push_back(revised_capacities(list_of(report, "distribution_rows")));
    }
    sheet.add(std::move(header));
    bool any_value = false;
    for (nb::handle elevation : elevations(input, reports)) {
        workbook::Row row{cell_of(elevation)};
        for (const nb::object& table : tables) {
            nb::handle found = revised_at(table, elevation);
            any_value = any_value || !found.is_none();
            row.push_back(cell_of(found));
        }
        sheet.add(std::move(row));
    }
    if (any_value) {
        sheet.charts.push_back(
            scatter_chart(sheet, "各报告年份库容曲线", "高程（m）", "库容（万m³）", "H2", 2, 1 + tables.size()));
    }
}

nb::object py_export_projection_workbook(glue::Text project_name, nb::handle input, nb::handle result) {
    return write_workbook(projection_workbook(project_name, input, result));
}

}  // namespace

workbook::Workbook projection_workbook(nb::handle project_name, nb::handle input, nb::handle result) {
    nb::object projection = lookup(result, "projection");
    workbook::Workbook book;
    write_cover(book, project_name, result, projection);
    write_years(book, projection);
    write_curves(book, input, projection);
    nb::object uncertainty = lookup(result, "uncertainty");
    if (is_mapping(uncertainty)) add_uncertainty_sheet(book, uncertainty);
    return book;
}

void register_projection_workbook(nb::module_& m) {
    glue::add_functions(m, {
        glue::def<py_export_projection_workbook>("_export_projection_workbook",
                                                 "Build the workbook of a sediment projection result.", "project_name",
                                                 "input", "result"),
    });
}

}  // namespace corvane
