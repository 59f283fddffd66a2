"""The projection workbook as a report to hand in: print set-up, number
formats and widths per column, charts that cover no data and keep to a page,
axes fitted to the data, and a cover with every input and assumption.

Reloaded with openpyxl; the pages themselves are looked at with LibreOffice
(see test_export_projection.py for the check that they open)."""

from __future__ import annotations

import base64
import io
import math

import openpyxl
import pytest

import _corvane

CURVE = {"elevation_m": [100.0, 102.0, 104.0, 106.0, 108.0, 110.0], "area_km2": [0.0, 0.05, 0.12, 0.2, 0.3, 0.42],
         "capacity_wan_m3": [0.0, 5.0, 22.0, 54.0, 104.0, 176.0]}
NOT_REACHED = "预测期内未达到"


def case(**projection):
    return {"project_name": "示例水库", "curve": CURVE, "detanor": {"annual_inflow_wan_m3": 520.0},
            "distribution": {"normal_level_m": 108.0, "target_volume_wan_m3": 40.0, "reservoir_type": None},
            "projection": {"annual_sediment_load_wan_t": 2.6, "clay_fraction": 0.25, "silt_fraction": 0.55,
                           "sand_fraction": 0.2, "years": 25, "dead_storage_level_m": 104.0} | projection}


def export(case_input, result):
    answer = _corvane.create_module().invoke_secure(
        "io.export-xlsx", {"project_name": "示例水库", "input": case_input, "result": result})
    return openpyxl.load_workbook(io.BytesIO(base64.b64decode(answer["content_base64"])))


def project(case_input):
    return _corvane.create_module().invoke_secure("sedimentation.projection", case_input)


CASES = {
    "25 years": case(),
    "100 years, reported every 10": case(years=100, report_every_years=10),
    "constant density, filled": case(annual_sediment_load_wan_t=20.0, dry_density_t_m3=1.3, clay_fraction=None,
                                     silt_fraction=None, sand_fraction=None, years=12, report_every_years=3),
}


@pytest.fixture(scope="module", params=list(CASES))
def report(request):
    case_input = CASES[request.param]
    result = project(case_input)
    return case_input, result, export(case_input, result)


def cover_lines(workbook):
    return {row[0]: (row[1], row[2]) for row in workbook["项目说明"].iter_rows(min_row=2, values_only=True)}


def test_every_page_prints_landscape_one_page_wide_with_its_titles(report):
    *_, workbook = report
    for ws in workbook.worksheets:
        assert ws.page_setup.orientation == "landscape", ws.title
        assert ws.sheet_properties.pageSetUpPr.fitToPage and (ws.page_setup.fitToWidth, ws.page_setup.fitToHeight) == (1, 0)
        # A chart's own sheet repeats no header above its charts.
        assert ws.print_title_rows == (None if ws.title.endswith("图") else "$1:$1"), ws.title
    assert workbook["项目说明"].print_title_cols is None
    assert workbook["逐年淤积过程"].print_title_cols == workbook["报告年份库容曲线"].print_title_cols == "$A:$A"


FORMATS = {
    "逐年淤积过程": ["0", "0.0", "0.00", "0.000", "0.00", "0.00", "0.0", "0.000", "General", "General"],
    "报告年份库容曲线": ["0.000"] + ["0.00"] * 20,
    "库容分区": ["0", "General", "0.00", "0.0", "0.00", "0.0", "0.00", "0.0"],
}


@pytest.mark.parametrize("sheet", list(FORMATS))
def test_numbers_carry_their_column_format_and_fit_their_column(report, sheet):
    *_, workbook = report
    ws = workbook[sheet]
    for column in ws.iter_cols(min_row=2):
        expected = FORMATS[sheet][column[0].column - 1]
        width = ws.column_dimensions[column[0].column_letter].width
        for cell in column:
            if cell.value is None:
                continue
            assert cell.number_format == expected, cell.coordinate
            if isinstance(cell.value, float):
                decimals = len(expected.partition(".")[2])
                assert len(f"{cell.value:.{decimals}f}") < width, cell.coordinate
    for cell in ws[1]:  # a header's wide characters count twice
        assert sum(2 if ord(c) > 0x2E80 else 1 for c in cell.value) < ws.column_dimensions[cell.column_letter].width


def chart_rows(chart):
    return chart.height / 0.53  # rows of 15 points the chart takes, at most


def chart_of(workbook, sheet):
    """The sheet that holds the chart of a table (the table's own, or its chart sheet) and the chart."""
    own = workbook[sheet]._charts
    holder = workbook[sheet] if own else workbook[sheet + "图"]
    (chart,) = holder._charts
    return holder, chart


@pytest.mark.parametrize("sheet", ["逐年淤积过程", "报告年份库容曲线"])
def test_charts_cover_no_data_and_start_below_any_page_break(report, sheet):
    *_, workbook = report
    ws, chart = chart_of(workbook, sheet)
    top = chart.anchor._from.row + 1  # 1-based
    assert top > ws.max_row  # below every used cell, in any column
    breaks = [b.id for b in ws.row_breaks.brk]
    assert all(b < top for b in breaks)  # a break, if any, ends the table, not the chart
    assert chart.anchor._from.col == 0 and chart_rows(chart) < 30  # no taller than a landscape page
    assert chart.legend.position == "b"
    if ws.title != sheet:  # on its own sheet: under a caption that names the table, no header repeated
        assert ws["A1"].value.startswith("图：") and f"“{sheet}”" in ws["A1"].value and ws.print_title_rows is None
        assert not workbook[sheet].row_breaks.brk


def test_axes_are_fitted_to_the_data(report):
    case_input, result, workbook = report
    years = result["projection"]["years"]
    _, remaining = chart_of(workbook, "逐年淤积过程")
    assert (remaining.x_axis.scaling.min, remaining.x_axis.scaling.max) == (0, years)
    top = remaining.y_axis.scaling.max
    assert remaining.y_axis.scaling.min == 0 and 104.0 <= top <= 1.25 * 104.0
    _, curves = chart_of(workbook, "报告年份库容曲线")
    levels = case_input["curve"]["elevation_m"]
    assert (curves.x_axis.scaling.min, curves.x_axis.scaling.max) == (levels[0], levels[-1])
    highest = max(r["revised_capacity_wan_m3"] for report in result["projection"]["reports"]
                  for r in report["distribution_rows"])
    assert curves.y_axis.scaling.min == 0 and highest <= curves.y_axis.scaling.max <= 1.25 * highest


def test_the_cover_states_the_inputs_and_assumptions_and_years_not_reached(report):
    case_input, result, workbook = report
    p, given = result["projection"], case_input["projection"]
    lines = cover_lines(workbook)
    assert lines["多年平均入库沙量(万t)"][0] == given["annual_sediment_load_wan_t"]
    assert lines["Brune系数a(%)"] == (97.0, "未填写，取默认值") and lines["Brune系数b"] == (6.42, "未填写，取默认值")
    assert lines["死水位(m)"][0] == 104.0 and lines["预测年限(年)"][0] == p["years"]
    # The units and assumptions, and the warnings, in notes blocks below the table.
    assert "说明与假定" in lines and "提示" in lines
    if p["density_method"] == "constant":
        assert lines["淤积物干密度(t/m³)"] == (1.3, "恒定，不计压密")
        assert "黏土比例" not in lines and "初始干密度W₁(t/m³)" not in lines
    else:
        assert [lines[k][0] for k in ("黏土比例", "粉砂比例", "砂比例")] == [0.25, 0.55, 0.2]
        # W1 is the first year's density and K follows from the second's (Miller).
        w1, w2 = (row["dry_density_t_m3"] for row in p["rows"][:2])
        assert lines["初始干密度W₁(t/m³)"][0] == pytest.approx(w1, rel=1e-12)
        assert lines["压密系数K(t/m³)"][0] == pytest.approx((w2 - w1) / (0.4343 * (2 * math.log(2) - 1)), rel=1e-9)
        assert lines["水库运用方式"] == (1, "1 泥沙始终或基本淹没")
    for label, key in (("库容减半年份", "half_life_year"), ("淤满年份", "full_year"),
                       ("淤积至死水位年份", "dead_storage_year")):
        assert lines[label] == ((p[key], None) if p[key] is not None else (None, NOT_REACHED)), label


def test_the_cover_leaves_out_what_the_result_does_not_hold():
    workbook = export({}, {"projection": {"rows": [], "reports": [], "normal_level_m": 108.0, "extra": [1]}})
    lines = cover_lines(workbook)
    assert lines["正常蓄水位(m)"] == (108.0, None)
    assert not {"多年平均入库沙量(万t)", "Brune系数a(%)", "黏土比例", "预测年限(年)"} & set(lines)
    # Without a period there is nothing to say a year was not reached in.
    assert lines["淤满年份"] == (None, None)
    assert workbook["逐年淤积过程"]._charts == [] and workbook["报告年份库容曲线"]._charts == []


@pytest.mark.parametrize("reports, drawn", [
    (11, list(range(11))),
    (12, [0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11]),
    (101, list(range(0, 101, 10))),
])
def test_the_curves_chart_draws_at_most_eleven_years_first_and_last_included(reports, drawn):
    rows = [{"elevation_m": z, "revised_capacity_wan_m3": v} for z, v in zip(CURVE["elevation_m"], CURVE["capacity_wan_m3"])]
    result = {"projection": {"reports": [{"year": y, "distribution_rows": rows} for y in range(1, reports + 1)]}}
    ws = export({"curve": CURVE}, result)["报告年份库容曲线"]
    assert ws.max_column == 1 + reports  # the table keeps every year
    (chart,) = ws._charts
    letters = [openpyxl.utils.get_column_letter(2 + index) for index in drawn]
    assert [s.yVal.numRef.f.split("!")[1].split(":")[0].replace("$", "") for s in chart.series] == [f"{c}2" for c in letters]
