// The projection workbook: a cover sheet, the yearly table with the remaining
// capacity over the years, and the capacity curves of the reporting years side
// by side. Read with lookups that treat anything that is not a mapping as
// absent; its charts are scatter charts with straight lines, so that uneven
// years and elevations are drawn to scale.
#include <span>
#include <string>
#include <utility>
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
constexpr const char* kZonesSheet = "库容分区";
constexpr const char* kNotWithin = "预测期内未达到";

// The drop-down label of a choice's code (the code itself when it is none of them).
nb::object choice_label(std::span<const tabrix::layout::Choice> choices, nb::handle code) {
    for (const tabrix::layout::Choice& entry : choices) {
        if (glue::equals_text(code, entry.code)) return nb::str(entry.label);
    }
    return nb::borrow(code);
}

// Each trap-efficiency curve's equation, x = C/I.
const char* trap_equation(nb::handle code) {
    if (glue::equals_text(code, "brune-median-dendy")) return "TE = 0.97^(0.19^lg x)";
    if (glue::equals_text(code, "gill-median")) return "TE = x/(0.012 + 1.02x)";
    if (glue::equals_text(code, "gill-coarse")) return "TE = x²/(0.994701x² + 0.006297x + 0.000003)";
    if (glue::equals_text(code, "gill-fine")) return "TE = x³/(1.02655x³ + 0.02621x² − 0.000133x + 0.000001)";
    return "TE = a·(1 − 2·exp(−b·x^0.35))";
}

const char* placement_text(nb::handle method) {
    if (glue::equals_text(method, "area-reduction")) return "经验面积缩减法";
    if (glue::equals_text(method, "area-increment")) return "面积增量法";
    return "未分配";
}

// A year, or the sentence for one not reached within the period.
workbook::Cell year_or_not_within(nb::handle year) {
    return year.is_none() ? Cell::of(kNotWithin) : cell_of(year);
}

// The assumptions and answers of the projection's second round, each line
// only where the result has its key.
void write_assumptions(Sheet& sheet, nb::handle projection) {
    auto has = [&](const char* key) { return is_mapping(projection) && glue::has_key(projection, key); };
    if (has("trap_efficiency_curve")) {
        nb::object curve = lookup(projection, "trap_efficiency_curve");
        nb::object label = choice_label(tabrix::layout::kTrapEfficiencyCurves, curve);
        sheet.add({Cell::of("拦沙率曲线"), cell_of(label)});
        sheet.add({Cell::of("拦沙率公式"), Cell::of(std::string(trap_equation(curve)) + "，x = 剩余库容/年入库水量")});
        if (glue::equals_text(curve, "brune-fit")) {
            sheet.add({Cell::of("Brune系数a(%)"), cell_of(lookup(projection, "brune_a_percent"))});
            sheet.add({Cell::of("Brune系数b"), cell_of(lookup(projection, "brune_b"))});
        }
    }
    if (has("dry_density_t_m3") && !lookup(projection, "dry_density_t_m3").is_none()) {
        sheet.add({Cell::of("恒定干密度(t/m³)"), cell_of(lookup(projection, "dry_density_t_m3"))});
    } else if (has("initial_density_kg_m3")) {
        sheet.add({Cell::of("混合初始干密度W₁(kg/m³)"), cell_of(lookup(projection, "initial_density_kg_m3"))});
        sheet.add({Cell::of("混合压密系数K(kg/m³)"), cell_of(lookup(projection, "compaction_kg_m3"))});
    }
    for (const auto& [key, label] : {std::pair{"annual_sediment_load_series_wan_t", "入库沙量"},
                                     std::pair{"annual_inflow_series_wan_m3", "入库水量"}}) {
        if (!has(key)) continue;
        nb::object series = lookup(projection, key);
        sheet.add({Cell::of(label), Cell::of(series.is_none() ? std::string("按多年平均值")
                                                              : "按逐年序列（" +
                                                                    std::to_string(PyObject_Size(series.ptr())) +
                                                                    "个值）")});
        glue::check_python_error();
    }
    if (has("dead_storage_level_m")) {
        nb::object level = lookup(projection, "dead_storage_level_m");
        sheet.add({Cell::of("死水位(m)"), level.is_none() ? Cell::of("未填写") : cell_of(level)});
    }
    if (has("flood_level_m")) {
        nb::object level = lookup(projection, "flood_level_m");
        sheet.add({Cell::of("防洪高水位(m)"), level.is_none() ? Cell::of("未填写") : cell_of(level)});
    }
    if (has("small_volume_method")) {
        nb::object method = lookup(projection, "small_volume_method");
        sheet.add({Cell::of("小淤积量分配方法"), cell_of(choice_label(tabrix::layout::kSmallVolumeMethods, method))});
    }
    if (has("full_year_fraction")) {
        nb::object moment = lookup(projection, "full_year_fraction");
        sheet.add({Cell::of("淤满时刻(年)"), moment.is_none() ? Cell::of(kNotWithin) : cell_of(moment)});
    }
    nb::object thresholds = lookup(projection, "threshold_years");
    if (is_mapping(thresholds)) {
        nb::object items = checked(PyMapping_Items(thresholds.ptr()));
        for (nb::handle item : items) {
            nb::handle key = PyTuple_GetItem(item.ptr(), 0);
            nb::handle year = PyTuple_GetItem(item.ptr(), 1);
            if (!key.is_valid() || !year.is_valid()) throw nb::python_error();
            sheet.add({Cell::of("库容损失达到" + utf8_of(text_form(key)) + "%年份"), year_or_not_within(year)});
        }
    }
    if (has("dead_storage_message")) {
        nb::object message = lookup(projection, "dead_storage_message");
        if (glue::truthy(message)) sheet.add({Cell::of("死水位说明"), cell_of(message)});
    }
}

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
    write_assumptions(sheet, projection);
    sheet.add({Cell::of("说明"), Cell::of("库容与淤积体积单位 万m³，拦沙量单位 万t，干密度单位 t/m³；拦沙效率按所选拦沙率曲线由年初剩余库容计算。")});
}

void write_years(workbook::Workbook& book, nb::handle projection) {
    Sheet& sheet = book.add(Sheet(kYearsSheet));
    sheet.add({Cell::of("年份(年)"), Cell::of("拦沙效率(%)"), Cell::of("累计拦沙量(万t)"), Cell::of("干密度(t/m³)"),
               Cell::of("累计淤积体积(万m³)"), Cell::of("剩余库容(万m³)"), Cell::of("库容损失率(%)"),
               Cell::of("新零库容高程(m)"), Cell::of("状态"), Cell::of("说明"), Cell::of("分配方法")});
    for (nb::handle row : list_of(projection, "rows")) {
        if (!is_mapping(row)) continue;
        workbook::Row cells = row_of({get_or_none(row, "year"), Py_None, get_or_none(row, "trapped_mass_wan_t"),
                                      get_or_none(row, "dry_density_t_m3"), get_or_none(row, "deposit_volume_wan_m3"),
                                      get_or_none(row, "remaining_capacity_wan_m3"),
                                      get_or_none(row, "capacity_loss_percent"), get_or_none(row, "new_zero_elevation_m"),
                                      get_or_none(row, "status"), get_or_none(row, "message")});
        cells[1] = percent(get_or_none(row, "trap_efficiency"));
        nb::object method = get_or_none(row, "method");
        if (!method.is_none()) cells.push_back(Cell::of(placement_text(method)));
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

// The storage left by zone in each reporting year, when the result has a
// dead-storage or flood level.
void write_zones(workbook::Workbook& book, nb::handle projection) {
    if (lookup(projection, "dead_storage_level_m").is_none() && lookup(projection, "flood_level_m").is_none()) return;
    Sheet& sheet = book.add(Sheet(kZonesSheet, Sheet::Style::report));
    sheet.columns = {{8.0, "0"}, {16.0, ""}, {18.0, "0.00"}, {16.0, "0.0"}, {18.0, "0.00"}, {18.0, "0.0"},
                     {18.0, "0.00"}, {18.0, "0.0"}};
    sheet.freeze = "A2";
    sheet.print.set = true;
    sheet.print.landscape = true;
    sheet.print.fit_to_width = true;
    sheet.print.repeat_rows = 1;
    sheet.print.repeat_columns = 1;
    sheet.add({Cell::of("年份(年)"), Cell::of("分配方法"), Cell::of("死库容剩余(万m³)"), Cell::of("死库容损失率(%)"),
               Cell::of("兴利库容剩余(万m³)"), Cell::of("兴利库容损失率(%)"), Cell::of("防洪库容剩余(万m³)"),
               Cell::of("防洪库容损失率(%)")});
    nb::object years = list_of(projection, "rows");
    for (nb::handle report : list_of(projection, "reports")) {
        if (!is_mapping(report)) continue;
        nb::object year = get_or_none(report, "year");
        nb::object method = nb::none();
        for (nb::handle row : years) {
            if (is_mapping(row) && glue::equal(get_or_none(row, "year"), year)) method = get_or_none(row, "method");
        }
        sheet.add({cell_of(year), Cell::of(placement_text(method)),
                   cell_of(get_or_none(report, "dead_storage_left_wan_m3")),
                   cell_of(get_or_none(report, "dead_storage_loss_percent")),
                   cell_of(get_or_none(report, "active_storage_left_wan_m3")),
                   cell_of(get_or_none(report, "active_storage_loss_percent")),
                   cell_of(get_or_none(report, "flood_storage_left_wan_m3")),
                   cell_of(get_or_none(report, "flood_storage_loss_percent"))});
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
    write_zones(book, projection);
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
