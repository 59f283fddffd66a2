// The sheet "不确定性分析" of the projection workbook, from the uncertainty
// analysis a projection result carries under "uncertainty": the percentiles
// of the remaining capacity and of the zero-capacity elevation per reporting
// year (from year 0, the original capacity) with the share of samples whose
// dead storage is filled, the half-life's percentiles and histogram, the
// analysis's settings, and two charts below the tables: the fan of the
// remaining capacity's percentiles P5 … P95 against the year, and the
// half-life histogram. The analysis is decoded once (decode(), lookups that
// treat anything that is not a mapping as absent); build() makes the sheet
// from C++ values only, laid out as the workbook's other report sheets.
#include <algorithm>
#include <iterator>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <numerics/records/uncertainty.hpp>
#include <workbook/report.hpp>

#include "workbooks.hpp"

namespace corvane {
namespace {

namespace option = sediment::records::uncertainty_input;
namespace result = sediment::records::uncertainty_result;
namespace year_line = sediment::records::uncertainty_report;
namespace bin = sediment::records::uncertainty_bin;
namespace weighted = sediment::records::weighted_uncertainty;

constexpr const char* kSheet = "不确定性分析";
constexpr std::array<const char*, 5> kPercentiles = {"P5", "P25", "P50", "P75", "P95"};
using Percentiles = std::array<Cell, kPercentiles.size()>;

// Columns (1-based): A the year or a label; B–F the remaining capacity's
// percentiles; G–K the elevation's; L a count; M a share in percent.
constexpr std::size_t kCapacityColumn = 2, kElevationColumn = 7, kCountColumn = 12, kShareColumn = 13;
using workbook::report::kLevel;
using workbook::report::kPercent;
using workbook::report::kVolume;
constexpr const char* kCount = workbook::report::kYear;  // whole numbers
constexpr const char* kYears = "0.0";                    // a percentile of years may fall between two

// ---- the decoded analysis ------------------------------------------------

struct YearLine {
    Cell year;
    Percentiles capacity, elevation;
    Cell placed, dead_share;
};

struct Bin {
    std::string label;
    Cell count, share;
};

struct Tables {
    Cell initial_capacity;
    std::vector<YearLine> years;
    Percentiles half_life;
    Cell no_half_life_share;
    std::vector<Bin> bins;
    std::vector<std::pair<const char*, std::string>> settings;  // label, value
    bool weighted = false;  // by the likelihood of resurveys
};

Percentiles percentiles_of(nb::handle values) {
    Percentiles out;
    for (std::size_t k = 0; k < kPercentiles.size(); ++k) {
        out[k] = cell_of(is_mapping(values) ? get_or_none(values, kPercentiles[k]) : nb::none());
    }
    return out;
}

Cell share_percent(nb::handle share) { return share.is_none() ? Cell::none() : percent(share); }

std::string text_of(nb::handle value) { return utf8_of(text_form(value)); }

std::string cv_text(nb::handle cvs, const char* key) {
    nb::object value = is_mapping(cvs) ? get_or_none(cvs, key) : nb::none();
    return value.is_none() ? "给定倍比序列" : text_of(value);
}

Tables decode(nb::handle u) {
    Tables t;
    t.initial_capacity = cell_of(lookup(u, sediment::records::projection_result::kInitialCapacity.key));
    for (nb::handle report : list_of(u, result::kReports.key)) {
        if (!is_mapping(report)) continue;
        t.years.push_back({cell_of(get_or_none(report, year_line::kYear.key)),
                           percentiles_of(get_or_none(report, year_line::kRemaining.key)),
                           percentiles_of(get_or_none(report, year_line::kZeroElevation.key)),
                           cell_of(get_or_none(report, year_line::kPlaced.key)),
                           share_percent(get_or_none(report, year_line::kDeadFilled.key))});
    }
    t.half_life = percentiles_of(lookup(u, result::kHalfLife.key));
    t.no_half_life_share = share_percent(lookup(u, result::kNoHalfLife.key));
    for (nb::handle entry : list_of(u, result::kHistogram.key)) {
        if (!is_mapping(entry)) continue;
        t.bins.push_back({"第" + text_of(get_or_none(entry, bin::kFrom.key)) + "–" +
                              text_of(get_or_none(entry, bin::kTo.key)) + "年",
                          cell_of(get_or_none(entry, bin::kCount.key)), share_percent(get_or_none(entry, bin::kShare.key))});
    }
    nb::object cvs = lookup(u, result::kCvs.key);
    t.settings = {{option::kSamples.label, text_of(lookup(u, option::kSamples.key))},
                  {option::kSeed.label, text_of(lookup(u, option::kSeed.key))},
                  {option::kLoadCv.label, cv_text(cvs, "load")},
                  {option::kInflowCv.label, cv_text(cvs, "inflow")},
                  {option::kDensityCv.label, cv_text(cvs, "density")}};
    // Given resurveys, the samples are weighted by the surveys' likelihood.
    nb::object effective = lookup(u, weighted::kEffective.key);
    t.weighted = !effective.is_none();
    if (t.weighted) {
        // A count of samples, to one decimal.
        std::string shown = text_of(effective);
        if (PyFloat_Check(effective.ptr())) {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%.1f", PyFloat_AsDouble(effective.ptr()));
            shown = buffer;
        }
        t.settings.push_back({weighted::kEffective.label, shown});
    }
    return t;
}

// ---- building: C++ values only ------------------------------------------

workbook::Row blank_row() { return workbook::Row(kShareColumn); }

void put(Sheet& sheet, workbook::Row& row, std::size_t column, Cell value, const char* format) {
    const bool number = value.kind == Cell::Kind::number || value.kind == Cell::Kind::integer;
    row[column - 1] = std::move(value);
    if (number) sheet.cell_formats.push_back({sheet.rows.size() + 1, column, format});
}

void put_percentiles(Sheet& sheet, workbook::Row& row, std::size_t first, const Percentiles& values,
                     const char* format) {
    for (std::size_t k = 0; k < values.size(); ++k) put(sheet, row, first + k, values[k], format);
}

void build(workbook::Workbook& book, const Tables& t) {
    Sheet& sheet = book.add(workbook::report::sheet(kSheet));
    // Two header rows: the quantity, then the percentile with the unit.
    workbook::Row quantity = blank_row();
    workbook::Row header = blank_row();
    quantity[0] = Cell::of(year_line::kYear.label);
    header[0] = Cell::of("(年)");
    quantity[kCapacityColumn - 1] = Cell::of("剩余库容");
    quantity[kElevationColumn - 1] = Cell::of(sediment::records::projection_year::kZeroElevation.label);
    for (std::size_t k = 0; k < kPercentiles.size(); ++k) {
        header[kCapacityColumn - 1 + k] = Cell::of(std::string(kPercentiles[k]) + "(万m³)");
        header[kElevationColumn - 1 + k] = Cell::of(std::string(kPercentiles[k]) + "(m)");
    }
    quantity[kCountColumn - 1] = Cell::of("已定高程");
    header[kCountColumn - 1] = Cell::of(bin::kCount.label);
    quantity[kShareColumn - 1] = Cell::of("死库容淤满");
    header[kShareColumn - 1] = Cell::of("样本比例(%)");
    sheet.add(std::move(quantity));
    sheet.add(std::move(header));
    sheet.header_rows = 2;

    workbook::Row start = blank_row();  // year 0: every sample starts from the original capacity
    put(sheet, start, 1, Cell::integer("0", 0.0), kCount);
    for (std::size_t k = 0; k < kPercentiles.size(); ++k) put(sheet, start, kCapacityColumn + k, t.initial_capacity, kVolume);
    sheet.add(std::move(start));
    for (const YearLine& line : t.years) {
        workbook::Row row = blank_row();
        put(sheet, row, 1, line.year, kCount);
        put_percentiles(sheet, row, kCapacityColumn, line.capacity, kVolume);
        put_percentiles(sheet, row, kElevationColumn, line.elevation, kLevel);
        put(sheet, row, kCountColumn, line.placed, kCount);
        put(sheet, row, kShareColumn, line.dead_share, kPercent);
        sheet.add(std::move(row));
    }
    const std::size_t table_end = sheet.rows.size();

    sheet.add(blank_row());
    workbook::Row half_header = blank_row();
    half_header[0] = Cell::of(titled(result::kHalfLife));
    for (std::size_t k = 0; k < kPercentiles.size(); ++k) half_header[kCapacityColumn - 1 + k] = Cell::of(kPercentiles[k]);
    half_header[kShareColumn - 1] = Cell::of("期内未减半(%)");
    sheet.add(std::move(half_header));
    workbook::Row half = blank_row();
    half[0] = Cell::of(result::kPercentiles.label);
    put_percentiles(sheet, half, kCapacityColumn, t.half_life, kYears);
    for (std::size_t k = 0; k < t.half_life.size(); ++k) {
        if (t.half_life[k].is_empty()) half[kCapacityColumn - 1 + k] = Cell::of("期内未达到");
    }
    put(sheet, half, kShareColumn, t.no_half_life_share, kPercent);
    sheet.add(std::move(half));

    sheet.add(blank_row());
    workbook::Row bins_header = blank_row();
    bins_header[0] = Cell::of("库容减半年份区间");
    bins_header[kCountColumn - 1] = Cell::of(bin::kCount.label);
    bins_header[kShareColumn - 1] = Cell::of("样本比例(%)");
    sheet.add(std::move(bins_header));
    const std::size_t bins_title = sheet.rows.size();
    for (const Bin& bin : t.bins) {
        workbook::Row row = blank_row();
        row[0] = Cell::of(bin.label);
        put(sheet, row, kCountColumn, bin.count, kCount);
        put(sheet, row, kShareColumn, bin.share, kPercent);
        sheet.add(std::move(row));
    }
    const std::size_t bins_end = sheet.rows.size();

    // The fan chart's bands: the lowest percentile, then the width of each band above it, and the median.
    sheet.add(blank_row());
    workbook::Row band_header = blank_row();
    band_header[0] = Cell::of("扇形图各带(年)");
    constexpr const char* kBandTitles[] = {"P5(万m³)", "P5–P25(万m³)", "P25–P75(万m³)", "P75–P95(万m³)", "P50(万m³)"};
    for (std::size_t k = 0; k < std::size(kBandTitles); ++k) band_header[1 + k] = Cell::of(kBandTitles[k]);
    sheet.add(std::move(band_header));
    const std::size_t bands_title = sheet.rows.size();
    auto add_bands = [&](const Cell& year, const Percentiles& p) {
        workbook::Row row = blank_row();
        put(sheet, row, 1, year, kCount);
        if (std::all_of(p.begin(), p.end(), [](const Cell& c) { return c.is_number(); })) {
            const double values[] = {p[0].number, p[1].number - p[0].number, p[3].number - p[1].number,
                                     p[4].number - p[3].number, p[2].number};
            for (std::size_t k = 0; k < std::size(values); ++k) put(sheet, row, 2 + k, Cell::of(values[k]), kVolume);
        }
        sheet.add(std::move(row));
    };
    Percentiles initial;
    initial.fill(t.initial_capacity);
    add_bands(Cell::integer("0", 0.0), initial);
    for (const YearLine& line : t.years) add_bands(line.year, line.capacity);
    const std::size_t bands_end = sheet.rows.size();

    sheet.add(blank_row());
    for (const auto& [label, value] : t.settings) {
        workbook::Row row = blank_row();
        row[0] = Cell::of(label);
        row[1] = Cell::of(value);
        sheet.add(std::move(row));
    }
    sheet.columns.assign(kShareColumn, workbook::Column{});
    sheet.columns[0].width = 18;
    for (std::size_t c = kCapacityColumn; c < kCountColumn; ++c) sheet.columns[c - 1].width = 12;
    // The fan chart's band titles (P25–P75(万m³) …) share the capacity columns.
    for (std::size_t c = kCapacityColumn; c < kElevationColumn; ++c) sheet.columns[c - 1].width = 15;
    sheet.columns[kCountColumn - 1].width = 11;
    sheet.columns[kShareColumn - 1].width = 14;
    workbook::report::notes_block(
        sheet, "说明",
        {std::string("每个样本为一次完整的淤积预测：入库沙量、入库水量和干密度分别乘以均值为1的对数正态倍比（或给定倍比）；"
                     "百分位数按样本值线性插值；库容减半年份的百分位数为空白时，该百分位超出预测年限（期内未达到）。") +
         (t.weighted ? "有复测资料时，样本围绕率定后的输入抽取、自最近一次复测库容曲线续算，"
                       "百分位数与比例按各样本复现复测淤积量的似然加权。"
                     : "")},
        kShareColumn);
    sheet.freeze = "B3";
    sheet.print.repeat_rows = 2;

    if (table_end > 3) {
        Chart fan = workbook::report::scatter(sheet, "剩余库容百分位数（P5–P95）", "年份（年）", "剩余库容（万m³）");
        fan.kind = Chart::Kind::band;  // the years as categories: 0, then the reporting years
        fan.first_column = 2;  // P5 (unfilled), then the bands P5–P25, P25–P75, P75–P95 stacked on it
        fan.last_column = 5;
        fan.line_columns = {6};  // the median
        fan.y_min = 0;
        fan.y_number_format = "0";
        fan.title_row = bands_title;
        fan.last_row = bands_end;
        fan.x_number_format = kCount;
        if (t.initial_capacity.kind == Cell::Kind::number) fan.y_max = workbook::report::round_up(t.initial_capacity.number);
        workbook::report::place_below(sheet, std::move(fan));
    }
    if (bins_end > bins_title) {
        // Below the fan: blank rows over the rows it takes, so that the next chart starts after it.
        if (!sheet.charts.empty()) {
            const auto taken = static_cast<std::size_t>(sheet.charts.back().height_cm / workbook::report::kRowCm) + 2;
            for (std::size_t i = 0; i < taken; ++i) sheet.add(blank_row());
        }
        Chart histogram = workbook::report::scatter(sheet, result::kHistogram.label, result::kHalfLife.label, "样本比例（%）");
        histogram.kind = Chart::Kind::bar;  // a column per bin
        histogram.y_min = 0;
        histogram.y_number_format = "0";
        histogram.first_column = histogram.last_column = kShareColumn;
        histogram.title_row = bins_title;
        histogram.last_row = bins_end;
        workbook::report::place_below(sheet, std::move(histogram));
    }
}

}  // namespace

void add_uncertainty_sheet(workbook::Workbook& book, nb::handle uncertainty) { build(book, decode(uncertainty)); }

}  // namespace corvane
