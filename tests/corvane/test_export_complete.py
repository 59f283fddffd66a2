"""The complete results workbook of a full-case result."""

from __future__ import annotations

import base64
import io
import math
import os
import re
import shutil
import subprocess
import zipfile
from xml.etree import ElementTree

import openpyxl
import pytest
from openpyxl.utils.units import cm_to_EMU

import _corvane

SHEETS = ["项目说明", "输入体检", "参数汇总", "原始库容曲线", "库容分配", "拦沙效率", "三角洲结果", "成果复核"]
DISTRIBUTION_HEADER = ["高程(m)", "原始面积(km²)", "原始库容(万m³)", "淤积占据面积(km²)", "累计淤积体积(万m³)", "剩余面积(km²)", "剩余库容(万m³)"]
DELTA_HEADER = ["距离X(m)", "河床高程(m)", "沉积面高程(m)", "淤积厚度(m)", "有效宽度(m)", "断面淤积面积(m²)"]
BOUNDARY_ROW = ["结果物理边界", None, None, None, "无负面积、负厚度或负剩余库容时通过"]


def distribution_row(z, a, v, share=0.5):
    return {
        "elevation_m": z,
        "original_area_km2": a,
        "original_capacity_wan_m3": v,
        "sediment_area_km2": a * share,
        "sediment_volume_wan_m3": v * share,
        "revised_area_km2": a * (1 - share),
        "revised_capacity_wan_m3": v * (1 - share),
    }


def delta_row(x):
    return {
        "distance_m": 100.0 * x,
        "bed_elevation_m": 100.0 + 0.5 * x,
        "delta_elevation_m": 101.0 + 0.4 * x,
        "deposit_thickness_m": 1.0 - 0.1 * x,
        "effective_width_m": 50.0,
        "fill_area_m2": 40.0 - x,
    }


@pytest.fixture
def case_input(worked_curve_payload):
    return {
        "project_name": "示例水库",
        "sedimentation_years": 20,
        "curve": worked_curve_payload,
        "distribution": {"normal_level_m": 108.0, "target_volume_wan_m3": 30.0},
        "detanor": {"method": "brune", "reservoir_capacity_wan_m3": 104.0},
    }


@pytest.fixture
def full_result(worked_curve_payload):
    curve = worked_curve_payload
    rows = [distribution_row(*point) for point in zip(curve["elevation_m"], curve["area_km2"], curve["capacity_wan_m3"])]
    return {
        "module_version": "1.1.0",
        "generated_at": "2026-05-01T10:00:00+08:00",
        "project_name": "示例水库",
        "sedimentation_years": 20,
        "input_check": {
            "status": "warning",
            "issues": [{"severity": "info", "section": "几何三角洲", "message": "未启用几何三角洲计算。"}],
        },
        "distribution": {
            "status": "ok",
            "message": "计算完成",
            "zero_capacity_elevation_m": 102.5,
            "distribution": {"target_volume_wan_m3": 30.0, "computed_volume_wan_m3": 30.001, "rows": rows},
            "method_code": "empirical",
        },
        "detanor": {
            "status": "ok",
            "method": "Brune",
            "efficiency": 0.873,
            "ratio_name": "库容/多年平均年入库水量",
            "ratio_value": 0.2,
            "parameters": {"reservoir_capacity_wan_m3": 104.0, "annual_inflow_wan_m3": 520.0},
            "message": "Brune 拦沙效率计算完成。",
        },
        "delta": {
            "status": "ok",
            "message": "完成",
            "target_volume_m3": 5000.0,
            "computed_volume_m3": 5000.2,
            "rows": [delta_row(x) for x in range(4)],
        },
    }


def build(case_input, result, project_name="示例水库"):
    """The workbook as the host receives it: exported, saved and loaded back."""
    answer = _corvane.create_module().invoke_secure(
        "io.export-xlsx", {"project_name": project_name, "input": case_input, "result": result}
    )
    return openpyxl.load_workbook(io.BytesIO(base64.b64decode(answer["content_base64"])))


def rows(sheet):
    return [list(row) for row in sheet.iter_rows(values_only=True)]


def text_of(title):
    return "".join(run.t for paragraph in title.tx.rich.p for run in (paragraph.r or []))


# ---- sheets and their rows ------------------------------------------------


def test_sheets_in_order(case_input, full_result):
    assert build(case_input, full_result).sheetnames == SHEETS


def test_without_a_curve_mapping_the_curve_sheet_is_left_out(case_input, full_result):
    for curve in (None, [1, 2]):
        case_input["curve"] = curve
        assert build(case_input, full_result).sheetnames == [name for name in SHEETS if name != "原始库容曲线"]
    del case_input["curve"]
    assert "原始库容曲线" not in build(case_input, full_result).sheetnames


def test_cover_sheet(case_input, full_result):
    assert rows(build(case_input, full_result)["项目说明"]) == [
        ["水库淤积完整计算成果", None],
        ["项目名称", "示例水库"],
        ["淤积年限(年)", 20],
        ["模块版本", "1.1.0"],
        ["计算时间", "2026-05-01T10:00:00+08:00"],
        ["说明", "面积单位 km²、库容与库容分配体积单位 万m³；几何三角洲体积单位 m³。"],
    ]


def test_cover_sheet_defaults():
    sheet = build({}, {"distribution": None, "module_version": "0.9"}, project_name=None)["项目说明"]
    assert [row[1] for row in rows(sheet)[1:5]] == ["未命名项目", 0, "0.9", None]
    sheet = build({"sedimentation_years": "25"}, {"distribution": None})["项目说明"]
    assert [row[1] for row in rows(sheet)[2:4]] == ["25", "1.1.0"]


OVERALL = ["总体", "已执行单位、边界、单调性、体积守恒与物理可行性检查。"]


@pytest.mark.parametrize(
    ("check", "expected"),
    [
        (
            {
                "status": "failed",
                "issues": [
                    {"severity": "error", "section": "几何三角洲", "message": "stations 必须是数组"},
                    "not an issue",
                    {"severity": "info"},
                ],
            },
            [["failed", *OVERALL], ["error", "几何三角洲", "stations 必须是数组"], ["info", None, None]],
        ),
        ({"status": "ok", "issues": {"severity": "error"}}, [["ok", *OVERALL]]),
        ({"status": "ok", "issues": ({"severity": "error"},)}, [["ok", *OVERALL]]),
        ({"issues": []}, [["unknown", *OVERALL]]),
        ({"status": 3}, [["3", *OVERALL]]),
        ({"status": None}, [["None", *OVERALL]]),
        ("warning", [["unknown", *OVERALL]]),
        (None, [["unknown", *OVERALL]]),
    ],
)
def test_input_check_sheet(case_input, check, expected):
    sheet = build(case_input, {"distribution": None, "input_check": check})["输入体检"]
    assert rows(sheet) == [["状态", "计算环节", "说明"], *expected]


def test_parameter_summary_leaves_out_the_curve(case_input):
    case_input["delta"] = {"stations": [{"distance_m": 0}], "topset_slope": 0.001, "pivot": (1, 2)}
    sheet = build(case_input, {"distribution": None})["参数汇总"]
    assert rows(sheet) == [
        ["参数", "数值"],
        ["project_name", "示例水库"],
        ["sedimentation_years", 20],
        ["distribution.normal_level_m", 108.0],
        ["distribution.target_volume_wan_m3", 30.0],
        ["detanor.method", "brune"],
        ["detanor.reservoir_capacity_wan_m3", 104.0],
        ["delta.stations", "{'distance_m': 0}"],
        ["delta.topset_slope", 0.001],
    ]
    assert "curve" in case_input  # the input itself keeps its curve


def test_curve_sheet_joins_revised_capacities_by_elevation():
    case_input = {"curve": {"elevation_m": [100, 105.0, 110.0], "area_km2": [0.0, 1.0, 2.0], "capacity_wan_m3": [0.0, 5.0, 15.0]}}
    result = {
        "distribution": {
            "distribution": {
                "rows": [
                    {"elevation_m": 100.0, "revised_capacity_wan_m3": 0.0},
                    {"elevation_m": 110, "revised_capacity_wan_m3": 11.0},
                    {"elevation_m": 110.0, "revised_capacity_wan_m3": 12.0},  # a later row replaces
                    {"elevation_m": None, "revised_capacity_wan_m3": 99.0},
                    {"elevation_m": 105.0000001, "revised_capacity_wan_m3": 98.0},
                    [105.0, 97.0],
                ]
            }
        }
    }
    sheet = build(case_input, result)["原始库容曲线"]
    assert rows(sheet) == [
        ["高程(m)", "水面面积(km²)", "原始累计库容(万m³)", "淤后累计库容(万m³)"],
        [100, 0.0, 0.0, 0.0],
        [105.0, 1.0, 5.0, None],
        [110.0, 2.0, 15.0, 12.0],
    ]


def revised_rows(elevations, revised):
    return [{"elevation_m": z, "revised_capacity_wan_m3": v} for z, v in zip(elevations, revised)]


@pytest.mark.parametrize(
    ("points", "revised", "has_chart"),
    [
        (1, [5.0], False),  # header plus one data row: never a chart
        (2, [], False),
        (3, [None, None, None], False),
        (3, [None, 4.0, None], True),
        (2, [1.0, 2.0], True),
        (6, [0.0, 4.0, 17.6, 43.2, 83.2, 140.8], True),
    ],
)
def test_capacity_chart_conditions(points, revised, has_chart):
    elevations = [100.0 + 2 * i for i in range(points)]
    case_input = {"curve": {"elevation_m": elevations, "area_km2": [0.1] * points, "capacity_wan_m3": [1.0] * points}}
    result = {"distribution": {"distribution": {"rows": revised_rows(elevations, revised)}}}
    sheet = build(case_input, result)["原始库容曲线"]
    assert sheet.max_row == points + 1
    assert len(sheet._charts) == (1 if has_chart else 0)


def test_capacity_chart(case_input, full_result):
    sheet = build(case_input, full_result)["原始库容曲线"]
    (chart,) = sheet._charts
    last = 1 + len(case_input["curve"]["elevation_m"])
    assert chart.tagname == "lineChart"
    assert text_of(chart.title) == "原始与淤后库容曲线"
    assert text_of(chart.y_axis.title) == "库容（万m³）"
    assert text_of(chart.x_axis.title) == "高程（m）"
    assert [s.tx.strRef.f for s in chart.series] == ["'原始库容曲线'!C1", "'原始库容曲线'!D1"]
    assert [s.val.numRef.f for s in chart.series] == [f"'原始库容曲线'!$C$2:$C${last}", f"'原始库容曲线'!$D$2:$D${last}"]
    assert {s.cat.numRef.f for s in chart.series} == {f"'原始库容曲线'!$A$2:$A${last}"}
    assert (chart.anchor._from.col, chart.anchor._from.row) == (5, 1)  # F2
    assert (chart.anchor.ext.width, chart.anchor.ext.height) == (cm_to_EMU(14), cm_to_EMU(8))


@pytest.mark.parametrize("count", [1, 4])
def test_delta_sheet_and_chart(case_input, full_result, count):
    full_result["delta"]["rows"] = [delta_row(x) for x in range(count)] + ["not a row"]
    sheet = build(case_input, full_result)["三角洲结果"]
    expected = [[row[key] for key in delta_row(0)] for row in full_result["delta"]["rows"][:count]]
    assert rows(sheet) == [DELTA_HEADER, *expected]
    (chart,) = sheet._charts  # drawn whatever the number of rows
    last = count + 1

    def span(column, first):
        return f"'三角洲结果'!${column}${first}" if first == last else f"'三角洲结果'!${column}${first}:${column}${last}"

    assert text_of(chart.title) == "河床与三角洲沉积面"
    assert text_of(chart.y_axis.title) == "高程（m）"
    assert text_of(chart.x_axis.title) == "距离（m）"
    assert [s.tx.strRef.f for s in chart.series] == ["'三角洲结果'!B1", "'三角洲结果'!C1"]
    assert [s.val.numRef.f for s in chart.series] == [span("B", 2), span("C", 2)]
    assert {s.cat.numRef.f for s in chart.series} == {span("A", 2)}
    assert (chart.anchor._from.col, chart.anchor._from.row) == (7, 1)  # H2
    assert (chart.anchor.ext.width, chart.anchor.ext.height) == (cm_to_EMU(14), cm_to_EMU(8))


CHART_NS = {"c": "http://schemas.openxmlformats.org/drawingml/2006/chart", "a": "http://schemas.openxmlformats.org/drawingml/2006/main"}


def chart_xml_by_title(case_input, result):
    """The chart parts of the saved workbook, parsed and keyed by chart title."""
    answer = _corvane._export_workbook({"project_name": "图表", "input": case_input, "result": result})
    charts = {}
    with zipfile.ZipFile(io.BytesIO(base64.b64decode(answer["content_base64"]))) as archive:
        for name in archive.namelist():
            if re.fullmatch(r"xl/charts/chart\d+\.xml", name):
                root = ElementTree.fromstring(archive.read(name))
                title = "".join(t.text for t in root.findall("c:chart/c:title//a:t", CHART_NS))
                charts[title] = root
    return charts


def flag(element, path):
    """The val of a boolean chart element, or "absent"."""
    found = element.find(path, CHART_NS)
    return "absent" if found is None else found.get("val")


def test_both_charts_say_how_to_draw_them(case_input, full_result):
    charts = chart_xml_by_title(case_input, full_result)
    assert sorted(charts) == sorted(["原始与淤后库容曲线", "河床与三角洲沉积面"])
    for title, root in charts.items():
        (line,) = root.findall("c:chart/c:plotArea/c:lineChart", CHART_NS)
        series = line.findall("c:ser", CHART_NS)
        assert len(series) == 2, title
        # Straight segments: every series says so, and so does the chart.
        assert [flag(ser, "c:smooth") for ser in series] == ["0", "0"], title
        assert flag(line, "c:smooth") == "0", title
        (category_axis,) = root.findall("c:chart/c:plotArea/c:catAx", CHART_NS)
        (value_axis,) = root.findall("c:chart/c:plotArea/c:valAx", CHART_NS)
        assert (flag(category_axis, "c:delete"), flag(category_axis, "c:axPos")) == ("0", "b"), title
        assert (flag(value_axis, "c:delete"), flag(value_axis, "c:axPos")) == ("0", "l"), title


@pytest.mark.parametrize(
    ("delta", "expected"),
    [
        ({"status": "not_configured", "message": "未启用几何三角洲计算。"}, [["not_configured", "未启用几何三角洲计算。"]]),
        ({"status": "failed", "message": "stations 必须是数组", "rows": []}, [["failed", "stations 必须是数组"]]),
        ({"status": "ok", "rows": "many"}, [["ok", None]]),
        ({}, []),  # a row of empty cells is not stored in the file
        ("ok", []),
        (None, []),
    ],
)
def test_delta_sheet_without_rows(case_input, full_result, delta, expected):
    full_result["delta"] = delta
    sheet = build(case_input, full_result)["三角洲结果"]
    assert rows(sheet) == [DELTA_HEADER, *[row + [None] * 4 for row in expected]]
    assert sheet._charts == []


def test_distribution_sheet(case_input, full_result):
    nested = full_result["distribution"]["distribution"]
    nested["rows"] = nested["rows"][:2] + [42, {"elevation_m": 120.0}]
    sheet = build(case_input, full_result)["库容分配"]
    expected = [list(row.values()) for row in nested["rows"][:2]] + [[120.0] + [None] * 6]
    assert rows(sheet) == [DISTRIBUTION_HEADER, *expected]


@pytest.mark.parametrize(
    ("component", "expected"),
    [
        ({"status": "failed", "message": "求解失败", "distribution": {"rows": []}}, [["failed", "求解失败"]]),
        ({"status": "infeasible", "message": "目标淤积量过大", "distribution": None}, [["infeasible", "目标淤积量过大"]]),
        ({"status": "ok", "message": "m", "distribution": {"rows": {"elevation_m": 1}}}, [["ok", "m"]]),
        ({"status": "ok"}, [["ok", None]]),
        ([{"status": "ok"}], []),
        (None, []),
    ],
)
def test_distribution_sheet_without_rows(case_input, full_result, component, expected):
    full_result["distribution"] = component
    sheet = build(case_input, full_result)["库容分配"]
    assert rows(sheet) == [DISTRIBUTION_HEADER, *[row + [None] * 5 for row in expected]]


def test_trap_efficiency_sheet(case_input, full_result):
    sheet = build(case_input, full_result)["拦沙效率"]
    assert rows(sheet) == [
        ["指标", "结果", "单位/说明"],
        ["状态", "ok", "Brune 拦沙效率计算完成。"],
        ["方法", "Brune", None],
        ["拦沙效率", 0.873 * 100, "%"],
        ["库容/多年平均年入库水量", 0.2, None],
        ["reservoir_capacity_wan_m3", 104.0, "本次计算输入"],
        ["annual_inflow_wan_m3", 520.0, "本次计算输入"],
    ]


@pytest.mark.parametrize(
    ("component", "expected"),
    [
        (
            {"status": "ok", "efficiency": 0.5, "parameters": [1, 2]},
            [["状态", "ok", None], ["方法", None, None], ["拦沙效率", 50.0, "%"]],
        ),
        (
            {"status": "failed", "method": "Chen", "message": "流量必须大于0"},
            [["状态", "failed", "流量必须大于0"], ["方法", "Chen", None], ["拦沙效率", None, "%"]],
        ),
        ("ok", []),
        (None, []),
    ],
)
def test_trap_efficiency_sheet_with_missing_parts(case_input, full_result, component, expected):
    full_result["detanor"] = component
    sheet = build(case_input, full_result)["拦沙效率"]
    assert rows(sheet) == [["指标", "结果", "单位/说明"], *expected]


# ---- the review sheet -----------------------------------------------------


@pytest.mark.parametrize(
    ("target", "computed", "difference", "label"),
    [
        (100.0, 100.005, 100.005 - 100.0, "通过"),  # tolerance 0.01
        (100.0, 100.02, 100.02 - 100.0, "需复核"),
        (100.0, 99.991, 99.991 - 100.0, "通过"),
        (1e6, 1e6 + 100.0, 100.0, "通过"),  # exactly at the tolerance of 100
        (-100.0, -100.011, -100.011 + 100.0, "需复核"),
        (0.0, 0.0000005, 0.0000005, "通过"),  # tolerance 1e-6
        (0.0, 0.000002, 0.000002, "需复核"),
        (None, 1.0, None, "未计算"),
        (1.0, None, None, "未计算"),
        (float("nan"), 1.0, math.nan, "需复核"),
        (1.0, float("nan"), math.nan, "需复核"),
        (1, 1, 0.0, "通过"),
    ],
)
def test_difference_and_review_label(target, computed, difference, label):
    result = _corvane._difference(target, computed)
    if difference is None:
        assert result is None
    elif math.isnan(difference):
        assert math.isnan(result)
    else:
        assert type(result) is float and result == difference
    assert _corvane._review_label(target, computed) == label


@pytest.mark.parametrize(
    ("target", "computed", "expected"),
    [
        (100, 100.005, [100.0, 100.005, 100.005 - 100.0, "通过"]),
        ("100", "100.02", [100.0, 100.02, 100.02 - 100.0, "需复核"]),
        ("", 3.0, [None, 3.0, None, "未计算"]),
        (None, None, [None, None, None, "未计算"]),
    ],
)
def test_review_sheet_rows(case_input, full_result, target, computed, expected):
    nested = full_result["distribution"]["distribution"]
    nested["target_volume_wan_m3"], nested["computed_volume_wan_m3"] = target, computed
    # Read before saving: the file keeps 16 significant digits of a float.
    sheet = _corvane._export_complete_workbook("p", case_input, full_result)["成果复核"]
    assert rows(sheet) == [
        ["复核项", "目标值", "计算值", "差值", "结论"],
        ["库容分配体积守恒(万m³)", *expected],
        ["三角洲体积守恒(m³)", 5000.0, 5000.2, 5000.2 - 5000.0, "通过"],
        BOUNDARY_ROW,
    ]


@pytest.mark.parametrize(
    ("status", "has_row"),
    [("ok", True), ("infeasible", True), ("not_configured", False), ("failed", False), ("OK", False), (None, False)],
)
def test_delta_review_row_depends_on_status(case_input, full_result, status, has_row):
    full_result["delta"]["status"] = status
    items = [row[0] for row in rows(build(case_input, full_result)["成果复核"])]
    assert ("三角洲体积守恒(m³)" in items) is has_row


def test_boundary_row_is_there_when_every_component_is_missing():
    sheet = build({}, {"distribution": None})["成果复核"]
    assert rows(sheet) == [["复核项", "目标值", "计算值", "差值", "结论"], BOUNDARY_ROW]


# ---- tolerance of malformed results and the errors that end an export -----


@pytest.mark.parametrize(
    "result",
    [
        {"distribution": None},
        {"distribution": [1, 2], "input_check": "x", "detanor": 5, "delta": None},
        {"distribution": {"distribution": "rows"}, "detanor": {"parameters": "p"}, "delta": {"rows": None}},
        {"distribution": {"distribution": {"rows": [None, 1, "x"]}}, "delta": {"rows": [None, 2.0]}},
    ],
)
def test_partly_malformed_results_still_export(case_input, result):
    workbook = build(case_input, result)
    assert workbook.sheetnames == SHEETS
    assert rows(workbook["成果复核"])[-1] == BOUNDARY_ROW
    assert workbook["原始库容曲线"].max_row == 1 + len(case_input["curve"]["elevation_m"])


@pytest.mark.parametrize(
    "change",
    [
        lambda case, result: case["curve"]["elevation_m"].__setitem__(2, "高"),
        lambda case, result: result["distribution"]["distribution"]["rows"][1].__setitem__("elevation_m", "高"),
        lambda case, result: result["detanor"].__setitem__("efficiency", "高"),
        lambda case, result: result["distribution"]["distribution"].__setitem__("target_volume_wan_m3", "高"),
        lambda case, result: result["delta"].__setitem__("computed_volume_m3", " "),
    ],
)
def test_values_that_cannot_be_converted_end_the_export(case_input, full_result, change):
    change(case_input, full_result)
    with pytest.raises(ValueError):
        build(case_input, full_result)


def test_container_cell_values_are_written_as_text(case_input, full_result):
    full_result["input_check"]["issues"] = [{"severity": ["a", 1], "section": {"k": 2.5}, "message": (1,)}]
    full_result["detanor"]["parameters"] = {"nested": {"x": None}}
    workbook = build(case_input, full_result)
    assert rows(workbook["输入体检"])[2] == ["['a', 1]", "{'k': 2.5}", "(1,)"]
    assert rows(workbook["拦沙效率"])[5] == ["nested", "{'x': None}", "本次计算输入"]


def test_function_returns_a_styled_workbook_and_checks_its_name(case_input, full_result):
    workbook = _corvane._export_complete_workbook("p", case_input, full_result)
    assert workbook.sheetnames == SHEETS
    assert all(sheet.freeze_panes == "A2" for sheet in workbook.worksheets)
    # Non-mapping arguments count as absent parts.
    assert _corvane._export_complete_workbook("p", None, None).sheetnames == [n for n in SHEETS if n != "原始库容曲线"]
    with pytest.raises(TypeError):
        _corvane._export_complete_workbook(1, case_input, full_result)


# ---- a real client opens the workbook -------------------------------------

SOFFICE = shutil.which("soffice") or shutil.which("libreoffice")


@pytest.fixture(scope="module")
def converted(tmp_path_factory, worked_curve_payload_module):
    if SOFFICE is None:
        pytest.skip("LibreOffice (soffice) is not installed; cannot check the workbook in a real client")
    directory = tmp_path_factory.mktemp("libreoffice")
    curve = worked_curve_payload_module
    rows_ = [distribution_row(*p) for p in zip(curve["elevation_m"], curve["area_km2"], curve["capacity_wan_m3"])]
    result = {
        "distribution": {"status": "ok", "distribution": {"rows": rows_}},
        "delta": {"status": "ok", "rows": [delta_row(x) for x in range(5)]},
    }
    answer = _corvane._export_workbook({"project_name": "客户端检查", "input": {"curve": curve}, "result": result})
    source = directory / answer["filename"]
    source.write_bytes(base64.b64decode(answer["content_base64"]))
    profile = (directory / "profile").as_uri()  # a private profile: no clash with other soffice runs
    # LibreOffice is an outside program: it gets no sanitizer runtime preloaded for our modules.
    env = {key: value for key, value in os.environ.items() if key not in ("LD_PRELOAD", "PYTHONMALLOC")}
    env["HOME"] = str(directory)
    outputs = {}
    for kind in ("pdf", "ods"):
        run = subprocess.run(
            [SOFFICE, f"-env:UserInstallation={profile}", "--headless", "--convert-to", kind, "--outdir", str(directory), str(source)],
            capture_output=True,
            timeout=180,
            env=env,
        )
        assert run.returncode == 0, run.stderr.decode(errors="replace")
        outputs[kind] = source.with_suffix(f".{kind}")
    return outputs


@pytest.fixture(scope="module")
def worked_curve_payload_module():
    return {
        "elevation_m": [100.0, 102.0, 104.0, 106.0, 108.0, 110.0],
        "area_km2": [0.0, 0.05, 0.12, 0.2, 0.3, 0.42],
        "capacity_wan_m3": [0.0, 5.0, 22.0, 54.0, 104.0, 176.0],
    }


def test_libreoffice_converts_the_workbook_to_pdf(converted):
    pdf = converted["pdf"].read_bytes()
    assert pdf.startswith(b"%PDF") and b"%%EOF" in pdf[-1024:]


def test_libreoffice_reads_both_line_charts(converted):
    charts = {}
    with zipfile.ZipFile(converted["ods"]) as archive:
        for name in archive.namelist():
            if re.fullmatch(r"Object \d+/content\.xml", name):
                xml = archive.read(name).decode()
                title = re.search(r"<chart:title[^>]*><text:p>(.*?)</text:p>", xml).group(1)
                charts[title] = (
                    re.search(r'chart:class="([^"]+)"', xml).group(1),
                    re.findall(r'chart:values-cell-range-address="([^"]+)"', xml),
                )
    assert charts == {
        "原始与淤后库容曲线": ("chart:line", ["原始库容曲线.C2:原始库容曲线.C7", "原始库容曲线.D2:原始库容曲线.D7"]),
        "河床与三角洲沉积面": ("chart:line", ["三角洲结果.B2:三角洲结果.B6", "三角洲结果.C2:三角洲结果.C6"]),
    }


def test_libreoffice_draws_both_charts_straight_with_both_axes(converted):
    with zipfile.ZipFile(converted["ods"]) as archive:
        contents = [archive.read(name).decode() for name in archive.namelist() if re.fullmatch(r"Object \d+/content\.xml", name)]
    assert len(contents) == 2
    for xml in contents:
        # LibreOffice writes the interpolation of a smoothed chart ("cubic-spline"); "none" is its default.
        assert set(re.findall(r'chart:interpolation="([^"]+)"', xml)) <= {"none"}
        axes = re.findall(r'<chart:axis chart:dimension="([xy])"[^>]*chart:style-name="([^"]+)"', xml)
        assert sorted(dimension for dimension, _ in axes) == ["x", "y"]
        for _, style in axes:
            properties = re.search(rf'<style:style style:name="{style}".*?<style:chart-properties([^>]*)>', xml).group(1)
            assert 'chart:display-label="true"' in properties
