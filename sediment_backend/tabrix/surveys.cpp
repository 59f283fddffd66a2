// The optional resurvey sheet "库容复测": one block per survey, led by its
// year, with the measured density and the capacity at the normal level on
// labelled rows, and the surveyed curve under its header row; beside the
// blocks the calibration table, read field by field. Cells must be numbers
// where numbers go; the values' rules are the projection's.
#include <optional>
#include <string>
#include <vector>

#include "tabrix.hpp"

namespace tabrix {
namespace {

namespace layout = tabrix::layout;

[[noreturn]] void refuse(Py_ssize_t row, const std::string& rest) {
    glue::raise(PyExc_ValueError,
                std::string("“") + layout::kSurveySheet.title + "”页第" + std::to_string(row) + "行" + rest);
}

double number_in(nb::handle value, Py_ssize_t row, const std::string& what) {
    return sheet_cell_number(layout::kSurveySheet.title, value, row, what);
}

bool label_is(nb::handle cell, const char* label) {
    return glue::equal(header(cell), header(nb::str(label)));
}

struct Block {
    Py_ssize_t row = 0;
    std::optional<double> year;  // blank: a block left empty (as in a fresh template) is no survey
    std::optional<double> density;
    std::optional<double> capacity;
    bool in_curve = false;
    std::vector<double> z, a, v;
};

nb::object numbers(const std::vector<double>& values) {
    nb::list out;
    for (double value : values) out.append(nb::float_(value));
    return out;
}

void set(nb::handle mapping, const char* key, nb::handle value) {
    if (PyDict_SetItemString(mapping.ptr(), key, value.ptr()) != 0) throw nb::python_error();
}

}  // namespace

nb::object read_survey_sheet(nb::handle sheet) {
    std::vector<Block> blocks;
    const std::string curve_what = std::string("的复测库容曲线（") + layout::kSurveyCurveHeaders[0] + "、" +
                                   layout::kSurveyCurveHeaders[1] + "、" + layout::kSurveyCurveHeaders[2] + "）";
    for_each_data_row(sheet, 3, [&](nb::handle row, Py_ssize_t number) {
        const Py_ssize_t n = row_cells(row);
        nb::object first = row_cell(row, n, 0);
        nb::object second = row_cell(row, n, 1);
        nb::object third = row_cell(row, n, 2);
        if (is_blank(first) && is_blank(second) && is_blank(third)) {
            if (!blocks.empty()) blocks.back().in_curve = false;
            return;
        }
        if (label_is(first, layout::kSurveyYear.label)) {
            Block block;
            block.row = number;
            if (!is_blank(second)) {
                block.year = number_in(second, number, std::string("的“") + layout::kSurveyYear.label + "”");
            }
            blocks.push_back(std::move(block));
            return;
        }
        if (blocks.empty()) {
            refuse(number, std::string("之前缺少“") + layout::kSurveyYear.label + "”：每次复测的一块须以复测年份开头。");
        }
        Block& block = blocks.back();
        for (const layout::SurveyItem* item : {&layout::kSurveyDensity, &layout::kSurveyCapacity}) {
            if (!label_is(first, item->label)) continue;
            block.in_curve = false;
            if (!is_blank(second)) {
                const double value = number_in(second, number, std::string("的“") + item->label + "”");
                (item == &layout::kSurveyDensity ? block.density : block.capacity) = value;
            }
            return;
        }
        if (label_is(first, layout::kSurveyCurveHeaders[0])) {
            block.in_curve = true;
            return;
        }
        if (!block.in_curve) {
            refuse(number, "的内容无法识别：每块复测只能有“复测年份”“实测干密度（t/m³）”“正常蓄水位处库容（万m³）”和库容曲线表头行及其下的曲线点。");
        }
        if (is_blank(first) || is_blank(second) || is_blank(third)) {
            refuse(number, curve_what + "须三列都填写。");
        }
        block.z.push_back(number_in(first, number, curve_what));
        block.a.push_back(number_in(second, number, curve_what));
        block.v.push_back(number_in(third, number, curve_what));
    });
    nb::list surveys;
    for (const Block& block : blocks) {
        if (!block.year) {
            if (block.z.empty() && !block.capacity && !block.density) continue;
            refuse(block.row, std::string("的“") + layout::kSurveyYear.label + "”必须填写。");
        }
        nb::dict survey;
        set(survey, layout::kSurveyYear.key, nb::float_(*block.year));
        if (!block.z.empty()) {
            nb::dict curve;
            set(curve, "elevation_m", numbers(block.z));
            set(curve, "area_km2", numbers(block.a));
            set(curve, "capacity_wan_m3", numbers(block.v));
            set(survey, "curve", curve);
        }
        if (block.capacity) set(survey, layout::kSurveyCapacity.key, nb::float_(*block.capacity));
        if (block.density) set(survey, layout::kSurveyDensity.key, nb::float_(*block.density));
        surveys.append(survey);
    }
    return surveys;
}

nb::object read_calibration_table(nb::handle sheet) {
    const Py_ssize_t code_column = layout::kCalibrationColumn - 1;
    const Py_ssize_t value_column = code_column + static_cast<Py_ssize_t>(layout::kValueColumn - layout::kCodeColumn);
    nb::dict raw;
    for_each_data_row(sheet, value_column + 1, [&](nb::handle row, Py_ssize_t) {
        const Py_ssize_t n = row_cells(row);
        nb::object code = row_cell(row, n, code_column);
        if (is_blank(code)) return;
        if (PyDict_SetItem(raw.ptr(), trimmed_text(code).ptr(), row_cell(row, n, value_column).ptr()) != 0) {
            throw nb::python_error();
        }
    });
    nb::object fields = fields_of(raw, layout::kCalibrationTable);
    nb::dict options;
    for (const layout::Field& field : layout::kCalibrationFields) {
        nb::object value = glue::get_or_none(fields, field.code);
        if (!value.is_none()) set(options, field.code, value);
    }
    return options;
}

}  // namespace tabrix
