// The sheet "不确定性分析" of the projection workbook, from the uncertainty
// analysis a projection result carries under "uncertainty": the percentiles
// of the remaining capacity and of the zero-capacity elevation per reporting
// year with the share of samples whose dead storage is filled, the
// half-life's percentiles and histogram, the analysis's settings, and two
// charts (the fan of the remaining capacity's percentiles against the year,
// the half-life histogram). Read with lookups that treat anything that is
// not a mapping as absent.
#include <array>
#include <string>

#include "corvane.hpp"

namespace corvane {
namespace {

using glue::get_or_none;
using glue::is_mapping;
using workbook::Cell;
using workbook::Chart;
using workbook::Column;
using workbook::Sheet;

constexpr const char* kSheet = "不确定性分析";
constexpr std::array<const char*, 5> kPercentiles = {"P5", "P25", "P50", "P75", "P95"};
// Columns: A year or label; B–F the remaining capacity's percentiles; G–K the
// elevation's; L a count; M a share in percent.
constexpr std::size_t kCountColumn = 12;
constexpr std::size_t kShareColumn = 13;

workbook::Row blank_row() { return workbook::Row(kShareColumn); }

Cell share_percent(nb::handle share) { return share.is_none() ? Cell::none() : percent(share); }

void add_percentiles(workbook::Row& row, std::size_t first, nb::handle values) {
    for (std::size_t k = 0; k < kPercentiles.size(); ++k) {
        row[first + k] = cell_of(is_mapping(values) ? get_or_none(values, kPercentiles[k]) : nb::none());
    }
}

Chart fan_chart(std::size_t last_row, std::size_t anchor_row) {
    Chart chart;
    chart.kind = Chart::Kind::scatter;
    chart.title = "剩余库容P5–P95";
    chart.x_title = "年份（年）";
    chart.y_title = "剩余库容（万m³）";
    chart.first_column = 2;
    chart.last_column = 6;
    chart.title_row = 2;  // the series are named P5 … P95
    chart.last_row = last_row;
    chart.anchor = "B" + std::to_string(anchor_row);
    chart.width_cm = 13;
    chart.height_cm = 8;
    chart.y_min = 0.0;
    chart.x_min = 0.0;
    chart.y_number_format = "0";
    chart.legend = Chart::Legend::bottom;
    return chart;
}

Chart histogram_chart(std::size_t title_row, std::size_t last_row, std::size_t anchor_row) {
    Chart chart;
    chart.kind = Chart::Kind::line;
    chart.title = "库容减半年份分布";
    chart.x_title = "库容减半年份";
    chart.y_title = "样本比例（%）";
    chart.first_column = kShareColumn;
    chart.last_column = kShareColumn;
    chart.title_row = title_row;
    chart.last_row = last_row;
    chart.anchor = "H" + std::to_string(anchor_row);
    chart.width_cm = 13;
    chart.height_cm = 8;
    chart.y_min = 0.0;
    chart.legend = Chart::Legend::bottom;
    return chart;
}

std::string cv_text(nb::handle cvs, const char* key) {
    nb::object value = is_mapping(cvs) ? get_or_none(cvs, key) : nb::none();
    if (value.is_none()) return "给定倍比序列";
    return utf8_of(text_form(value));
}

}  // namespace

void add_uncertainty_sheet(workbook::Workbook& book, nb::handle uncertainty) {
    Sheet& sheet = book.add(Sheet(kSheet, Sheet::Style::report));
    // Two header rows: the quantity with its unit, then the percentile.
    workbook::Row quantity = blank_row();
    workbook::Row header = blank_row();
    quantity[0] = Cell::of("年份");
    header[0] = Cell::of("(年)");
    quantity[1] = Cell::of("剩余库容");
    quantity[6] = Cell::of("新零库容高程");
    for (std::size_t k = 0; k < kPercentiles.size(); ++k) {
        header[1 + k] = Cell::of(std::string(kPercentiles[k]) + "(万m³)");
        header[6 + k] = Cell::of(std::string(kPercentiles[k]) + "(m)");
    }
    quantity[kCountColumn - 1] = Cell::of("已定高程");
    header[kCountColumn - 1] = Cell::of("样本数");
    quantity[kShareColumn - 1] = Cell::of("死库容淤满");
    header[kShareColumn - 1] = Cell::of("样本比例(%)");
    sheet.add(std::move(quantity));
    sheet.add(std::move(header));
    sheet.header_rows = 2;
    // Year 0: the original capacity, where every sample starts.
    workbook::Row start = blank_row();
    start[0] = Cell::integer("0", 0.0);
    for (std::size_t k = 0; k < kPercentiles.size(); ++k) {
        start[1 + k] = cell_of(lookup(uncertainty, "initial_capacity_wan_m3"));
    }
    sheet.add(std::move(start));
    for (nb::handle report : list_of(uncertainty, "reports")) {
        if (!is_mapping(report)) continue;
        workbook::Row row = blank_row();
        row[0] = cell_of(get_or_none(report, "year"));
        add_percentiles(row, 1, get_or_none(report, "remaining_capacity_wan_m3"));
        add_percentiles(row, 6, get_or_none(report, "new_zero_elevation_m"));
        row[kCountColumn - 1] = cell_of(get_or_none(report, "placed_samples"));
        row[kShareColumn - 1] = share_percent(get_or_none(report, "dead_storage_filled_share"));
        sheet.add(std::move(row));
    }
    const std::size_t table_end = sheet.rows.size();

    sheet.add(blank_row());
    workbook::Row half_header = blank_row();
    half_header[0] = Cell::of("库容减半年份(年)");
    for (std::size_t k = 0; k < kPercentiles.size(); ++k) half_header[1 + k] = Cell::of(kPercentiles[k]);
    half_header[kShareColumn - 1] = Cell::of("期内未减半样本比例(%)");
    sheet.add(std::move(half_header));
    workbook::Row half = blank_row();
    half[0] = Cell::of("百分位数");
    add_percentiles(half, 1, lookup(uncertainty, "half_life_year"));
    half[kShareColumn - 1] = share_percent(lookup(uncertainty, "no_half_life_share"));
    sheet.add(std::move(half));

    sheet.add(blank_row());
    workbook::Row bins_header = blank_row();
    bins_header[0] = Cell::of("库容减半年份区间");
    bins_header[kCountColumn - 1] = Cell::of("样本数");
    bins_header[kShareColumn - 1] = Cell::of("样本比例(%)");
    sheet.add(std::move(bins_header));
    const std::size_t bins_title = sheet.rows.size();
    for (nb::handle bin : list_of(uncertainty, "half_life_histogram")) {
        if (!is_mapping(bin)) continue;
        workbook::Row row = blank_row();
        row[0] = Cell::of("第" + utf8_of(text_form(get_or_none(bin, "from_year"))) + "–" +
                          utf8_of(text_form(get_or_none(bin, "to_year"))) + "年");
        row[kCountColumn - 1] = cell_of(get_or_none(bin, "count"));
        row[kShareColumn - 1] = share_percent(get_or_none(bin, "share"));
        sheet.add(std::move(row));
    }
    const std::size_t bins_end = sheet.rows.size();

    sheet.add(blank_row());
    nb::object cvs = lookup(uncertainty, "coefficients_of_variation");
    const std::array<std::pair<const char*, std::string>, 5> settings = {{
        {"抽样次数", utf8_of(text_form(lookup(uncertainty, "samples")))},
        {"随机种子", utf8_of(text_form(lookup(uncertainty, "seed")))},
        {"入库沙量变差系数", cv_text(cvs, "load")},
        {"入库水量变差系数", cv_text(cvs, "inflow")},
        {"干密度变差系数", cv_text(cvs, "density")},
    }};
    for (const auto& [label, value] : settings) {
        workbook::Row row = blank_row();
        row[0] = Cell::of(label);
        row[1] = Cell::of(value);
        sheet.add(std::move(row));
    }
    workbook::Row note = blank_row();
    note[0] = Cell::of("说明");
    note[1] = Cell::of("每个样本为一次完整的淤积预测：入库沙量、入库水量和干密度分别乘以均值为1的对数正态倍比；"
                       "百分位数按样本值线性插值；库容减半年份的百分位数为空白时，该百分位超出预测年限。");
    sheet.add(std::move(note));

    sheet.columns.assign(kShareColumn, Column{});
    sheet.columns[0].width = 18;
    for (std::size_t c = 1; c < kCountColumn - 1; ++c) sheet.columns[c] = Column{12, "0.00"};
    sheet.columns[kCountColumn - 1] = Column{11, "0"};
    sheet.columns[kShareColumn - 1] = Column{13, "0.0"};
    sheet.freeze = "B3";
    sheet.print.set = true;
    sheet.print.landscape = true;
    sheet.print.fit_to_width = true;
    sheet.print.repeat_rows = 2;
    // The charts side by side below the tables.
    const std::size_t below = sheet.rows.size() + 2;
    if (table_end > 3) sheet.charts.push_back(fan_chart(table_end, below));
    if (bins_end > bins_title) sheet.charts.push_back(histogram_chart(bins_title, bins_end, below));
}

}  // namespace corvane
