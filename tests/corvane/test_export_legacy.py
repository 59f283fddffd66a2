"""The export operation, the short (legacy) workbook and _flatten."""

from __future__ import annotations

import base64
import binascii
import io
import zipfile

import openpyxl
import pytest

import _corvane
from mappings import FrozenMapping

MEDIA_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"


def export(payload):
    return _corvane.create_module().invoke_secure("io.export-xlsx", payload)


def load(answer):
    content = base64.b64decode(answer["content_base64"], validate=True)
    return openpyxl.load_workbook(io.BytesIO(content))


def rows(sheet):
    return [list(row) for row in sheet.iter_rows(values_only=True)]


# ---- the export answer ----------------------------------------------------


def test_answer_is_a_file_record_with_strict_base64(case_input):
    answer = export({"project_name": "示例水库", "input": case_input})
    assert list(answer) == ["filename", "media_type", "content_base64"]
    assert answer["filename"] == "示例水库-淤积成果.xlsx"
    assert answer["media_type"] == MEDIA_TYPE
    text = answer["content_base64"]
    assert type(text) is str and text.isascii() and "\n" not in text
    content = base64.b64decode(text, validate=True)
    assert zipfile.is_zipfile(io.BytesIO(content))


@pytest.mark.parametrize(
    ("payload_name", "filename"),
    [
        (None, "未命名项目-淤积成果.xlsx"),
        ("", "未命名项目-淤积成果.xlsx"),
        (0, "未命名项目-淤积成果.xlsx"),
        (False, "未命名项目-淤积成果.xlsx"),
        ("   ", "未命名项目-淤积成果.xlsx"),
        ('\\/:*?<>|"', "_________-淤积成果.xlsx"),
        ("  东湖:二期 / 复核  ", "东湖_二期 _ 复核-淤积成果.xlsx"),
        (2024, "2024-淤积成果.xlsx"),
    ],
)
def test_file_name_comes_from_the_safe_project_name(case_input, payload_name, filename):
    payload = {"input": case_input}
    if payload_name is not None:
        payload["project_name"] = payload_name
    answer = export(payload)
    assert answer["filename"] == filename


def test_project_name_is_written_in_its_text_form(case_input):
    workbook = load(export({"project_name": 2024, "input": case_input}))
    assert workbook["项目说明"]["B2"].value == "2024"
    workbook = load(export({"input": case_input}))
    assert workbook["项目说明"]["B2"].value == "未命名项目"


@pytest.mark.parametrize(
    ("payload", "kind", "message"),
    [
        ({}, KeyError, "input"),
        ({"input": [1, 2]}, TypeError, "input 必须是对象"),
        ({"input": None}, TypeError, "input 必须是对象"),
        ({"input": {}, "result": [1]}, TypeError, "result 必须是对象或 null"),
        ({"input": {}, "result": "ok"}, TypeError, "result 必须是对象或 null"),
        ({"input": {}, "result": 0}, TypeError, "result 必须是对象或 null"),
        ({"input": {}, "result": {"method": "Brune", "efficiency": "很高"}}, ValueError, None),
    ],
)
def test_bad_requests_are_refused(payload, kind, message):
    with pytest.raises(kind) as raised:
        export(payload)
    if message is not None:
        assert raised.value.args[0] == message


def test_result_check_comes_after_input_check():
    with pytest.raises(KeyError):
        export({"result": [1]})


def test_a_result_with_distribution_gives_the_complete_workbook(case_input):
    workbook = load(export({"input": case_input, "result": {"distribution": None}}))
    assert workbook.sheetnames[0] == "项目说明"
    assert workbook["项目说明"]["A1"].value == "水库淤积完整计算成果"
    assert "成果复核" in workbook.sheetnames


def test_a_non_dict_mapping_result_with_distribution_is_complete(case_input):
    workbook = load(export({"input": case_input, "result": FrozenMapping({"distribution": {}})}))
    assert "成果复核" in workbook.sheetnames


# ---- the legacy workbook --------------------------------------------------


def test_legacy_workbook_without_result(case_input):
    workbook = load(export({"project_name": "示例水库", "input": case_input, "result": None}))
    assert workbook.sheetnames == ["项目说明", "计算参数", "库容曲线", "计算结果"]
    assert rows(workbook["项目说明"]) == [
        ["水库淤积计算成果", None],
        ["项目名称", "示例水库"],
        ["模块版本", "1.1.0"],
        ["说明", "本表导出平台工作区当前输入与拦沙效率结果。"],
    ]
    assert rows(workbook["计算结果"]) == [["指标", "结果"]]


def test_parameter_sheet_holds_the_flattened_input(case_input):
    case_input["delta"] = {"enabled": True, "stations": [{"distance_m": 0.0}, {"distance_m": 50}]}
    workbook = load(export({"input": case_input}))
    z, a, v = (case_input["curve"][key] for key in ("elevation_m", "area_km2", "capacity_wan_m3"))
    assert rows(workbook["计算参数"]) == [
        ["参数", "数值"],
        ["project_name", "示例水库"],
        ["sedimentation_years", 20],
        ["curve.elevation_m", ", ".join(map(str, z))],
        ["curve.area_km2", ", ".join(map(str, a))],
        ["curve.capacity_wan_m3", ", ".join(map(str, v))],
        ["distribution.normal_level_m", 108.0],
        ["distribution.target_volume_wan_m3", 30.0],
        ["distribution.method", "empirical"],
        ["delta.enabled", True],
        ["delta.stations", "{'distance_m': 0.0}, {'distance_m': 50}"],
    ]
    cell = workbook["计算参数"]["B3"]
    assert cell.data_type == "n" and type(cell.value) is int
    assert workbook["计算参数"]["B10"].data_type == "b"


def test_no_curve_mapping_means_no_curve_sheet():
    for curve in (None, [1, 2, 3], "curve"):
        workbook = load(export({"input": {"curve": curve}}))
        assert workbook.sheetnames == ["项目说明", "计算参数", "计算结果"]
    workbook = load(export({"input": {}}))
    assert workbook.sheetnames == ["项目说明", "计算参数", "计算结果"]


@pytest.mark.parametrize(
    ("curve", "expected"),
    [
        (
            {"elevation_m": [1, 2, 3, 4, 5], "area_km2": [0.0, 0.1, 0.2, 0.3, 0.4], "capacity_wan_m3": [0, 1, 3, 6]},
            [["Z", "A", "V"], [1, 0.0, 0], [2, 0.1, 1], [3, 0.2, 3], [4, 0.3, 6]],
        ),
        ({"elevation_m": [1, 2], "capacity_wan_m3": [0, 1]}, [["Z", "A", "V"]]),
        ({}, [["Z", "A", "V"]]),
        (
            {"elevation_m": (1.5,), "area_km2": (0.25,), "capacity_wan_m3": (2.0,)},
            [["Z", "A", "V"], [1.5, 0.25, 2.0]],
        ),
    ],
)
def test_curve_sheet_rows_stop_at_the_shortest_list(curve, expected):
    workbook = load(export({"input": {"curve": curve}}))
    assert rows(workbook["库容曲线"]) == expected


def test_curve_comes_from_the_imported_dataset_when_it_is_a_mapping(worked_curve_payload):
    imported = {"curve": {"elevation_m": [7.0], "area_km2": [8.0], "capacity_wan_m3": [9.0]}}
    workbook = load(export({"input": {"curve": worked_curve_payload, "imported_dataset": imported}}))
    assert rows(workbook["库容曲线"]) == [["Z", "A", "V"], [7.0, 8.0, 9.0]]
    # An imported dataset that is not a mapping leaves the input's own curve.
    workbook = load(export({"input": {"curve": worked_curve_payload, "imported_dataset": ["x"]}}))
    assert workbook["库容曲线"].max_row == 1 + len(worked_curve_payload["elevation_m"])
    # An imported dataset without a curve means no curve sheet, even with input.curve.
    workbook = load(export({"input": {"curve": worked_curve_payload, "imported_dataset": {}}}))
    assert "库容曲线" not in workbook.sheetnames


@pytest.mark.parametrize(
    ("result", "expected"),
    [
        ({"method": "Brune", "efficiency": 0.873}, [["计算方法", "Brune"], ["拦沙效率(%)", 0.873 * 100]]),
        ({"method": "Chen", "efficiency": 1}, [["计算方法", "Chen"], ["拦沙效率(%)", 100.0]]),
        ({"efficiency": "0.25"}, [["计算方法", None], ["拦沙效率(%)", 25.0]]),
        ({"method": "Brune", "efficiency": None}, [["计算方法", "Brune"], ["拦沙效率(%)", None]]),
        ({}, [["计算方法", None], ["拦沙效率(%)", None]]),
    ],
)
def test_result_sheet_for_a_trap_efficiency_result(result, expected):
    workbook = load(export({"input": {}, "result": result}))
    assert rows(workbook["计算结果"]) == [["指标", "结果"], *expected]
    # The percentage is a float cell (the file itself stores 100.0 as 100).
    percent = _corvane._export_legacy_workbook("p", {}, result)["计算结果"]["B3"].value
    assert percent is None or type(percent) is float


# ---- _flatten -------------------------------------------------------------


class Text(str):
    pass


@pytest.mark.parametrize(
    ("value", "prefix", "expected"),
    [
        (
            {"a": {"b": 1, "c": [1, 2.5]}, "d": None, "e": (1, 2)},
            "",
            [("a.b", 1), ("a.c", "1, 2.5"), ("d", None)],
        ),
        ({"x": 1, "y": {"z": True}}, "p", [("p.x", 1), ("p.y.z", True)]),
        ({"a": {"x": 1}, "b": 2, "c": {"y": {"z": 3}}}, "", [("a.x", 1), ("b", 2), ("c.y.z", 3)]),
        ({"empty": {}, "list": []}, "", [("list", "")]),
        (
            {"l": [True, None, "t", 1e-05, 100.0, 0.25, {"k": "v"}, [1, "a"], (2,)]},
            "",
            [("l", "True, None, t, 1e-05, 100.0, 0.25, {'k': 'v'}, [1, 'a'], (2,)")],
        ),
        ({1: "one", None: 2.5, 2.0: "two"}, "", [("1", "one"), ("None", 2.5), ("2.0", "two")]),
        ({"s": {1, 2}, "o": object(), "b": b"x", "f": 1.5}, "", [("f", 1.5)]),
        ({"m": FrozenMapping({"n": 1})}, "", [("m.n", 1)]),
        (FrozenMapping({"a": FrozenMapping({"b": "c"})}), "", [("a.b", "c")]),
        ({"big": 10**30, "neg": -0.0}, "", [("big", 10**30), ("neg", -0.0)]),
    ],
)
def test_flatten(value, prefix, expected):
    assert _corvane._flatten(value, prefix) == expected


def test_flatten_keeps_values_and_their_types():
    text = Text("t")
    pairs = _corvane._flatten({"t": text, "ok": False})
    assert pairs[0][1] is text
    assert pairs[1] == ("ok", False) and pairs[1][1] is False
    assert all(type(pair) is tuple for pair in pairs)


def test_flatten_prefix_defaults_to_empty_and_must_be_text():
    assert _corvane._flatten({"a": 1}) == [("a", 1)]
    assert _corvane._flatten(value={"a": 1}, prefix="q") == [("q.a", 1)]
    with pytest.raises(TypeError):
        _corvane._flatten({"a": 1}, None)
    with pytest.raises(TypeError):
        _corvane._flatten()


def test_flatten_of_a_self_referencing_mapping_raises_recursion_error():
    nested = {}
    nested["self"] = nested
    with pytest.raises(RecursionError):
        _corvane._flatten(nested)
    deep = current = {}
    for _ in range(100_000):
        current["d"] = {}
        current = current["d"]
    with pytest.raises(RecursionError):
        _corvane._flatten(deep)


def test_flatten_of_a_list_whose_element_str_changes_the_list():
    items = []

    class Shrinking:
        def __str__(self):
            items.clear()
            return "s"

    items.extend([Shrinking(), 1, 2])
    assert _corvane._flatten({"l": items}) == [("l", "s, 1, 2")]


def test_flatten_error_of_a_key_str_reaches_the_caller():
    class BadKey:
        def __str__(self):
            raise binascii.Error("no text")

    with pytest.raises(binascii.Error):
        _corvane._flatten({BadKey(): 1})
