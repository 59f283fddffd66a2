"""The sheet "不确定性分析" that the projection workbook gets when the result
carries an uncertainty analysis: its tables hold the analysis's values, its
charts read those tables, and a result without one exports as before."""

from __future__ import annotations

import base64
import io
import re
import zipfile

import openpyxl
import pytest

import _corvane

import worked_example as W

SHEET = "不确定性分析"
KEYS = ["P5", "P25", "P50", "P75", "P95"]


@pytest.fixture(scope="module")
def case():
    return {
        "project_name": "示例水库",
        "curve": W.curve_payload(),
        "distribution": {"normal_level_m": 108.0},
        "detanor": {"annual_inflow_wan_m3": 520.0},
        "projection": {"annual_sediment_load_wan_t": 3.0, "dry_density_t_m3": 1.3, "years": 35,
                       "report_every_years": 10, "dead_storage_level_m": 104.0},
        "uncertainty": {"samples": 300, "seed": 4, "inflow_multipliers": [1.0] * 300},
    }


@pytest.fixture(scope="module")
def results(case):
    module = _corvane.create_module()
    projection = module.invoke_secure("sedimentation.projection", case)
    uncertainty = module.invoke_secure("sedimentation.projection-uncertainty", case)["uncertainty"]
    return projection, uncertainty


def workbook_of(case, result):
    answer = _corvane.create_module().invoke_secure(
        "io.export-xlsx", {"project_name": "示例水库", "input": case, "result": result})
    return openpyxl.load_workbook(io.BytesIO(base64.b64decode(answer["content_base64"])))


@pytest.fixture(scope="module")
def sheet(case, results):
    projection, uncertainty = results
    return workbook_of(case, {**projection, "uncertainty": uncertainty})[SHEET]


def values(sheet, row, first, count=5):
    return [sheet.cell(row=row, column=c).value for c in range(first, first + count)]


def find_row(sheet, label):
    (row,) = [r for r in range(1, sheet.max_row + 1) if sheet.cell(row=r, column=1).value == label]
    return row


def test_the_percentile_table_holds_the_analysis_per_reporting_year(sheet, results):
    _, u = results
    assert values(sheet, 1, 1, 2) == ["年份", "剩余库容"] and sheet.cell(row=1, column=7).value == "新零库容高程"
    assert values(sheet, 2, 2) == [f"{k}(万m³)" for k in KEYS]
    assert values(sheet, 3, 1, 6) == [0] + [u["initial_capacity_wan_m3"]] * 5  # where every sample starts
    for offset, report in enumerate(u["reports"]):
        row = 4 + offset
        assert sheet.cell(row=row, column=1).value == report["year"]
        # Numbers as the workbook stores them (openpyxl writes 16 significant digits).
        assert values(sheet, row, 2) == pytest.approx([report["remaining_capacity_wan_m3"][k] for k in KEYS],
                                                      rel=1e-15)
        assert values(sheet, row, 7) == pytest.approx([report["new_zero_elevation_m"][k] for k in KEYS], rel=1e-15)
        assert sheet.cell(row=row, column=12).value == report["placed_samples"]
        assert sheet.cell(row=row, column=13).value == pytest.approx(100 * report["dead_storage_filled_share"])
    assert [r["year"] for r in u["reports"]] == [10, 20, 30, 35]


def test_half_life_percentiles_histogram_and_settings(sheet, results):
    _, u = results
    row = find_row(sheet, "百分位数")
    # A percentile beyond the period says so.
    assert values(sheet, row, 2) == [u["half_life_year"][k] if u["half_life_year"][k] is not None else "期内未达到"
                                     for k in KEYS]
    assert sheet.cell(row=row, column=13).value == pytest.approx(100 * u["no_half_life_share"])
    first = find_row(sheet, "库容减半年份区间") + 1
    bins = u["half_life_histogram"]
    assert [sheet.cell(row=first + i, column=1).value for i in range(len(bins))] == [
        "第1–10年", "第11–20年", "第21–30年", "第31–35年"]
    assert [sheet.cell(row=first + i, column=12).value for i in range(len(bins))] == [b["count"] for b in bins]
    settings = {sheet.cell(row=r, column=1).value: sheet.cell(row=r, column=2).value
                for r in range(find_row(sheet, "抽样次数"), sheet.max_row + 1)}
    assert settings["抽样次数"] == "300" and settings["随机种子"] == "4"
    assert (settings["入库沙量变差系数"], settings["入库水量变差系数"]) == ("0.3", "给定倍比序列")


def test_the_fan_chart_and_the_histogram_chart_read_the_tables(sheet, results, case):
    _, u = results
    book = sheet.parent
    # Below the table where it fits, else on the charts' own sheet, never under the repeated header.
    charts = sheet._charts + (book[SHEET + "图"]._charts if SHEET + "图" in book.sheetnames else [])
    (fan,) = [c for c in charts if type(c).__name__ == "AreaChart"]
    (histogram,) = [c for c in charts if type(c).__name__ == "BarChart"]
    quoted = f"'{SHEET}'"
    # A band chart: P5 unfilled, then the bands P5–P25, P25–P75 and P75–P95 stacked on it (their widths,
    # in the table under "扇形图各带(年)", years 0 … T as categories), the median a line on top.
    first = find_row(sheet, "扇形图各带(年)")
    last = first + 1 + len(u["reports"])
    assert fan.grouping == "stacked"
    assert [s.val.numRef.f for s in fan.series] == [f"{quoted}!${c}${first + 1}:${c}${last}" for c in "BCDE"]
    assert fan.series[0].cat.numRef.f == f"{quoted}!$A${first + 1}:$A${last}"
    assert fan.series[0].graphicalProperties.noFill and not fan.series[1].graphicalProperties.noFill
    (median,) = [c for c in fan._charts if type(c).__name__ == "LineChart"]
    assert [s.val.numRef.f for s in median.series] == [f"{quoted}!$F${first + 1}:$F${last}"]
    table = [[sheet.cell(row=r, column=c).value for c in range(1, 7)] for r in range(first + 1, last + 1)]
    assert table[0] == [0, u["initial_capacity_wan_m3"], 0, 0, 0, u["initial_capacity_wan_m3"]]
    for row, report in zip(table[1:], u["reports"], strict=True):
        p = report["remaining_capacity_wan_m3"]
        assert row == pytest.approx([report["year"], p["P5"], p["P25"] - p["P5"], p["P75"] - p["P25"],
                                     p["P95"] - p["P75"], p["P50"]], rel=1e-12, abs=1e-9)
    # Capacities from 0 (openpyxl reads a combined chart's axes back onto none of its charts: the part says it).
    projection, uncertainty = results
    answer = _corvane.create_module().invoke_secure(
        "io.export-xlsx", {"project_name": "示例水库", "input": case, "result": {**projection, "uncertainty": uncertainty}})
    with zipfile.ZipFile(io.BytesIO(base64.b64decode(answer["content_base64"]))) as archive:
        (part,) = [archive.read(n).decode() for n in archive.namelist() if re.search(rb"<(c:)?areaChart>", archive.read(n))]
    assert re.search(r'<(c:)?valAx>.*?<(c:)?min val="0(\.0)?"', part, re.S)
    first = find_row(sheet, "库容减半年份区间")
    assert histogram.type == "col"
    assert histogram.series[0].val.numRef.f == f"{quoted}!$M${first + 1}:$M${first + len(u['half_life_histogram'])}"


def test_a_result_without_an_analysis_exports_as_before(case, results):
    projection, uncertainty = results
    before = workbook_of(case, projection).sheetnames
    assert SHEET not in before
    assert workbook_of(case, {**projection, "uncertainty": "不是映射"}).sheetnames == before
    assert workbook_of(case, {**projection, "uncertainty": uncertainty}).sheetnames == [*before, SHEET, SHEET + "图"]


def test_a_damaged_analysis_still_exports(case, results):
    projection, u = results
    damaged = {**u, "reports": [None, {"year": "x"}], "half_life_year": 5, "half_life_histogram": [{}, 3]}
    book = workbook_of(case, {**projection, "uncertainty": damaged})
    assert SHEET in book.sheetnames
