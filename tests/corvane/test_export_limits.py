"""What a saved workbook and its file name cannot hold: characters XML 1.0 has
not, numbers beyond a double, more rows than a worksheet, unsafe file names.

Each refusal is a ValueError in the user's words, raised before anything is
returned, and the caller's payload is left as it was. Cases that run native
code over hostile text or numbers run in a child process, so that a crash
fails one case instead of ending the suite.
"""

from __future__ import annotations

import base64
import copy
import io
import json
import pickle
import subprocess
import sys

import openpyxl
import pytest

import _corvane

INVALID_CHARACTER = "导出内容含有工作表无法保存的无效字符，请删除后再导出。"
CONTROL_CHARACTER = "导出内容含有工作表不允许的控制字符，请删除后再导出。"
NUMBER_OUT_OF_RANGE = "导出内容含有超出工作表数值范围的数字，请修改后再导出。"
ENDING = "-淤积成果.xlsx"
SHEET_ROWS = 1_048_576  # a worksheet's rows, header included

# Runs one export in a fresh interpreter. argv[1] is JSON: the workbook kind,
# a location in the payload (a path of keys and indexes; a last step "<key>"
# puts the value in as a key) and a Python expression for the value. Prints
# the outcome as JSON, with whether the payload is unchanged.
CHILD = r"""
import base64, copy, io, json, sys
import openpyxl
import _corvane

workbook, location, expression = json.loads(sys.argv[1])
value = eval(expression)
case_input = {
    "project_name": "示例水库",
    "sedimentation_years": 20,
    "curve": {"elevation_m": [100.0, 102.0, 104.0], "area_km2": [0.0, 0.05, 0.12],
              "capacity_wan_m3": [0.0, 5.0, 22.0]},
    "distribution": {"normal_level_m": 104.0, "target_volume_wan_m3": 5.0, "method": "empirical"},
}
if workbook == "legacy":
    result = {"method": "Brune", "efficiency": 0.5}
else:
    result = {
        "module_version": "1.1.0",
        "generated_at": "2026-05-01T10:00:00+08:00",
        "input_check": {"status": "ok", "issues": [{"severity": "info", "section": "delta", "message": "未配置"}]},
        "distribution": {"status": "ok", "message": "完成", "distribution": {
            "target_volume_wan_m3": 5.0, "computed_volume_wan_m3": 5.0,
            "rows": [{"elevation_m": 100.0, "revised_capacity_wan_m3": 0.0},
                     {"elevation_m": 104.0, "revised_capacity_wan_m3": 17.0}]}},
        "detanor": {"status": "ok", "message": "完成", "method": "Brune", "efficiency": 0.5,
                    "ratio_name": "库容/多年平均年入库水量", "ratio_value": 0.1, "parameters": {"brune_b": 6.42}},
        "delta": {"status": "ok", "message": "完成", "target_volume_m3": 1.0, "computed_volume_m3": 1.0,
                  "rows": [{"distance_m": 0.0, "bed_elevation_m": 100.0, "fill_area_m2": 1.0},
                           {"distance_m": 10.0, "bed_elevation_m": 101.0, "fill_area_m2": 0.0}]},
    }
payload = {"project_name": "示例水库", "input": case_input, "result": result}
target = payload
for step in location[:-1]:
    target = target[step]
if location[-1] == "<key>":
    target[value] = 1
else:
    target[location[-1]] = value
before = copy.deepcopy(payload)
try:
    answer = _corvane.create_module().invoke_secure("io.export-xlsx", payload)
except Exception as error:
    outcome = {"error": type(error).__name__, "message": str(error),
               "cause": type(error.__cause__).__name__ if error.__cause__ is not None else None}
else:
    book = openpyxl.load_workbook(io.BytesIO(base64.b64decode(answer["content_base64"])))
    outcome = {"filename": answer["filename"], "cover_name": book["项目说明"]["B2"].value}
outcome["unchanged"] = payload == before
print(json.dumps(outcome))
"""


def export_in_child(workbook: str, location: list, expression: str) -> dict:
    run = subprocess.run(
        [sys.executable, "-c", CHILD, json.dumps([workbook, location, expression])],
        capture_output=True, text=True, timeout=120,
    )
    assert run.returncode == 0, f"child ended with {run.returncode}: {run.stderr[-2000:]}"
    return json.loads(run.stdout)


# ---- characters XML 1.0 has not -----------------------------------------------

@pytest.mark.parametrize("workbook, location, expression", [
    ("legacy", ["project_name"], r"'青石岭\ud800水库'"),
    ("complete", ["project_name"], r"'\udfff'"),
    ("legacy", ["input", "note"], r"'说明\ufffe'"),
    ("complete", ["input", "distribution", "note"], r"'\uffff'"),
    ("legacy", ["input", "distribution", "<key>"], r"'键\ud83d'"),
    ("complete", ["input", "<key>"], r"'\ufffe键'"),
    ("legacy", ["input", "stations"], r"['A', 'B\udc00']"),
    ("legacy", ["result", "method"], r"'Brune\uffff'"),
    ("complete", ["result", "detanor", "message"], r"'完成\ud800'"),
    ("complete", ["result", "input_check", "issues", 0, "message"], r"'\udbff\udbff'"),
    ("complete", ["result", "detanor", "parameters", "<key>"], r"'\ud800'"),
    ("complete", ["result", "input_check", "issues", 0, "section"], r"'x' * 40000 + '\ud800'"),
])
def test_text_xml_cannot_hold_is_refused(workbook, location, expression):
    outcome = export_in_child(workbook, location, expression)
    assert outcome == {"error": "ValueError", "message": INVALID_CHARACTER, "cause": None, "unchanged": True}


def test_control_characters_keep_their_own_message():
    outcome = export_in_child("complete", ["result", "detanor", "message"], r"'\x1f\ud800'")
    assert outcome["message"] == INVALID_CHARACTER  # the text is refused once, for the character XML has not
    outcome = export_in_child("complete", ["result", "detanor", "message"], r"'\x1f'")
    assert outcome == {"error": "ValueError", "message": CONTROL_CHARACTER, "cause": "IllegalCharacterError",
                       "unchanged": True}


def test_characters_xml_holds_are_written_unchanged():
    # Next to the refused ones: U+FFFD, a character outside the BMP, DEL, a C1
    # control, and a surrogate in a nested list, whose text form escapes it.
    texts = ["\ufffd", "水库😀", "a\x7fb", "a\x85b", "\ue000\U0010fffd"]
    answer = _corvane.create_module().invoke_secure("io.export-xlsx", {
        "project_name": "".join(texts),
        "input": {f"k{i}": text for i, text in enumerate(texts)} | {"escaped": [["\ud800"]]},
    })
    book = openpyxl.load_workbook(io.BytesIO(base64.b64decode(answer["content_base64"])))
    assert book["项目说明"]["B2"].value == "".join(texts)
    rows = [list(row) for row in book["计算参数"].iter_rows(min_row=2, values_only=True)]
    assert rows == [[f"k{i}", text] for i, text in enumerate(texts)] + [["escaped", "['\\ud800']"]]
    answer["filename"].encode("utf-8")


def flood_regulation(name):
    series = {"time_h": [0.0, 1.0], "inflow_m3_s": [10.0, 20.0], "outflow_m3_s": [0.0, 5.0], "level_m": [107.0, 107.1]}
    return {"flood": {"floods": [{"name": name, "status": "ok", "message": "完成", **series}]}}


def flood_years(name):
    summary = {"name": name, "peak_level_m": 107.1, "status": "not_routed", "message": "未调洪"}
    return {"projection": {"rows": [], "reports": [], "flood": [{"year": 0, "floods": [summary]}]}}


@pytest.mark.parametrize("result", [
    flood_regulation("设计\ud800洪水"),  # a sheet title and a cover cell
    flood_years("设计\udfff"),  # a column header of the floods by year
    {"projection": {"rows": [], "reports": [], "flood": [
        {"year": 0, "floods": [{"name": "设计", "status": "not_routed", "message": "未调洪\ud83d"}]}]}},  # a note
    {"projection": {"rows": [], "reports": [], "threshold_years": {"75\ud800": 3}}},  # a threshold's label
    {"projection": {"rows": [], "reports": [], "dead_storage_level_m": 104.0,
                    "dead_storage_message": "死库容\udc00"}},
])
def test_lone_surrogates_in_the_newer_workbooks_are_refused_in_the_users_words(result):
    # These texts were taken as UTF-8 strictly, and the codec's English UnicodeEncodeError reached the user.
    payload = {"project_name": "示例水库", "input": {}, "result": result}
    before = copy.deepcopy(payload)
    with pytest.raises(ValueError) as caught:
        _corvane.create_module().invoke_secure("io.export-xlsx", payload)
    assert type(caught.value) is ValueError and str(caught.value) == INVALID_CHARACTER
    assert payload == before


# ---- numbers beyond a double -------------------------------------------------

@pytest.mark.parametrize("workbook, location, expression, cause", [
    ("complete", ["input", "sedimentation_years"], "10**400", "OverflowError"),
    ("legacy", ["input", "note"], "-10**5000", "OverflowError"),
    ("legacy", ["input", "distribution", "target_volume_wan_m3"], "2**1024", "OverflowError"),
    ("complete", ["result", "detanor", "ratio_value"], "10**400", "OverflowError"),
    ("complete", ["result", "delta", "rows", 0, "fill_area_m2"], "-10**400", "OverflowError"),
    ("complete", ["result", "detanor", "parameters", "brune_b"], "10**5000", "OverflowError"),
    ("complete", ["result", "detanor", "parameters", "<key>"], "10**400", "OverflowError"),
    # numbers whose text form the host refuses (more than 4,300 digits)
    ("legacy", ["project_name"], "10**5000", "ValueError"),
    ("legacy", ["input", "<key>"], "-10**5000", "ValueError"),
    ("complete", ["input", "stations"], "[1, 10**5000]", "ValueError"),
    ("legacy", ["result", "method"], "{'a': [10**5000]}", "ValueError"),
    ("complete", ["result", "input_check", "status"], "10**5000", "ValueError"),
])
def test_numbers_beyond_a_double_are_refused(workbook, location, expression, cause):
    outcome = export_in_child(workbook, location, expression)
    assert outcome == {"error": "ValueError", "message": NUMBER_OUT_OF_RANGE, "cause": cause, "unchanged": True}


def test_large_numbers_within_a_double_are_written():
    answer = _corvane.create_module().invoke_secure("io.export-xlsx", {
        "input": {"big": 10**308, "small": -(10**300), "as_key": {10**400: 1}},
    })
    book = openpyxl.load_workbook(io.BytesIO(base64.b64decode(answer["content_base64"])))
    rows = [list(row) for row in book["计算参数"].iter_rows(min_row=2, values_only=True)]
    assert rows == [["big", 1e308], ["small", -1e300], ["as_key." + str(10**400), 1]]


# ---- rows ------------------------------------------------------------------

def legacy_curve(n):  # tuples, which give no parameter row: the curve sheet alone is large
    return "legacy", {"curve": {"elevation_m": (1.0,) * n, "area_km2": (1.0,) * n, "capacity_wan_m3": (1.0,) * n}}, None


def imported_curve(n):
    return "legacy", {"imported_dataset": legacy_curve(n)[1]}, None


def parameters(n):
    return dict.fromkeys(map(str, range(n)), 0)


def legacy_parameters(n):
    return "legacy", parameters(n), None


def complete_issues(n):  # the overall status row comes first
    return "complete", {}, {"distribution": None, "input_check": {"issues": [{}] * (n - 1)}}


def complete_parameters(n):  # the curve is not a parameter
    return "complete", {"curve": {}} | parameters(n), {"distribution": None}


def complete_curve(n):
    return "complete", legacy_curve(n)[1], {"distribution": None}


def complete_distribution(n):
    return "complete", {}, {"distribution": {"distribution": {"rows": [{}] * n}}}


def complete_trap_efficiency(n):  # status, method, efficiency and ratio rows come first
    return "complete", {}, {"distribution": None, "detanor": {"parameters": parameters(n - 4)}}


def complete_delta(n):
    return "complete", {}, {"distribution": None, "delta": {"rows": [{}] * n}}


SHEETS = [
    ("库容曲线", legacy_curve),
    ("库容曲线", imported_curve),
    ("计算参数", legacy_parameters),
    ("输入体检", complete_issues),
    ("参数汇总", complete_parameters),
    ("原始库容曲线", complete_curve),
    ("库容分配", complete_distribution),
    ("拦沙效率", complete_trap_efficiency),
    ("三角洲结果", complete_delta),
]


def export_rows(build, data_rows):
    """Exports a case whose sheet has data_rows rows; returns the refusal's message."""
    kind, case_input, result = build(data_rows)
    payload = {"project_name": "名称\x01", "input": case_input, "result": {"method": "Brune"} if kind == "legacy" else result}
    before = pickle.dumps(payload)  # a deep copy of a million rows takes seconds
    with pytest.raises(ValueError) as info:
        _corvane.create_module().invoke_secure("io.export-xlsx", payload)
    assert pickle.dumps(payload) == before
    return str(info.value)


@pytest.mark.parametrize("sheet, build", SHEETS)
def test_more_rows_than_a_worksheet_holds_are_refused_before_any_sheet(sheet, build):
    # Refused before the first sheet: the project name's control character is never reached.
    assert export_rows(build, SHEET_ROWS) == f"“{sheet}”页的数据超过工作表能容纳的 1048575 行，请减少数据后再导出。"


# The parameter sheets count their pairs, which the cases above show; one row
# fewer there would only cost seconds more of flattening.
@pytest.mark.parametrize("sheet, build", [case for case in SHEETS if case[0] not in ("计算参数", "参数汇总")])
def test_a_full_worksheet_is_written(sheet, build):
    # The export goes on, to stop at the project name's control character on the first sheet.
    assert export_rows(build, SHEET_ROWS - 1) == CONTROL_CHARACTER


def test_rows_that_give_no_row_do_not_count():
    rows = [None] * SHEET_ROWS + [{"elevation_m": 100.0, "revised_capacity_wan_m3": 1.0}]
    answer = _corvane.create_module().invoke_secure("io.export-xlsx", {
        "input": {}, "result": {"distribution": {"distribution": {"rows": rows}}},
    })
    book = openpyxl.load_workbook(io.BytesIO(base64.b64decode(answer["content_base64"])))
    assert book["库容分配"].max_row == 2


def test_the_workbook_builders_check_rows_themselves():
    case_input = legacy_curve(SHEET_ROWS)[1]
    with pytest.raises(ValueError, match="“库容曲线”页"):
        _corvane._export_legacy_workbook("p", case_input, None)
    with pytest.raises(ValueError, match="“原始库容曲线”页"):
        _corvane._export_complete_workbook("p", case_input, {"distribution": None})


# ---- charts -------------------------------------------------------------------

CHART_ROWS = 1_000_000  # the last row a chart's cell reference may name, header included
CHART_REFUSED = "“{}”页的数据超过图表能引用的 1000000 行（含表头），请减少数据后再导出。"


def rising(n):
    return [float(i) for i in range(n)]


def flood_series(n):
    series = [0.5] * n
    return "flood", {}, {"flood": {"floods": [{"name": "设计洪水", "time_h": series, "inflow_m3_s": series,
                                               "outflow_m3_s": series, "level_m": series}]}}


def complete_capacity_chart(n):  # the capacity chart, drawn with a revised capacity
    curve = {"elevation_m": rising(n), "area_km2": [1.0] * n, "capacity_wan_m3": rising(n)}
    rows = [{"elevation_m": 0.0, "revised_capacity_wan_m3": 0.0}]
    return "complete", {"curve": curve}, {"distribution": {"distribution": {"rows": rows}}}


def projection_curves(n):  # the capacity curves of the reporting years
    curve = {"elevation_m": rising(n), "area_km2": [1.0] * n, "capacity_wan_m3": rising(n)}
    rows = [{"elevation_m": 0.0, "revised_capacity_wan_m3": 0.0}]
    return "projection", {"curve": curve}, {"projection": {"rows": [], "reports": [{"year": 1, "distribution_rows": rows}]}}


@pytest.mark.parametrize("sheet, build", [
    ("设计洪水", flood_series),
    ("三角洲结果", complete_delta),
    ("原始库容曲线", complete_capacity_chart),
    ("报告年份库容曲线", projection_curves),
])
def test_a_chart_reaching_beyond_the_rows_a_chart_may_name_is_refused(sheet, build):
    # A worksheet holds the rows, but a chart's reference cannot name them: openpyxl's
    # English "Max value is 1000000" reached the user after the whole sheet was built.
    _, case_input, result = build(CHART_ROWS)
    payload = {"project_name": "示例水库", "input": case_input, "result": result}
    before = pickle.dumps(payload)
    with pytest.raises(ValueError) as caught:
        _corvane.create_module().invoke_secure("io.export-xlsx", payload)
    assert str(caught.value) == CHART_REFUSED.format(sheet)
    assert pickle.dumps(payload) == before


def test_a_flood_longer_than_a_sheet_is_refused_as_too_many_rows():
    _, case_input, result = flood_series(SHEET_ROWS)
    with pytest.raises(ValueError) as caught:
        _corvane.create_module().invoke_secure("io.export-xlsx", {"input": case_input, "result": result})
    assert str(caught.value) == "“设计洪水”页的数据超过工作表能容纳的 1048575 行，请减少数据后再导出。"


# ---- file names ---------------------------------------------------------------

@pytest.mark.parametrize("name, expected", [
    ("第一\n第二", "第一_第二"),
    ("a\rb\r\nc", "a_b__c"),
    ("a\tb", "a_b"),
    ("a\x00b\x1fc", "a_b_c"),
    ("a\x7fb", "a_b"),
    ("a\x80b\x85c\x9fd", "a_b_c_d"),
    ("a\u2028b\u2029c", "a_b_c"),
    ("invoice\u202efdp.exe", "invoice_fdp.exe"),
    ("a\u202ab\u202bc\u202cd\u202de", "a_b_c_d_e"),
    ("a\u2066b\u2067c\u2068d\u2069", "a_b_c_d_"),
    ("a\u200eb\u200fc\u061cd", "a_b_c_d"),
    ("a\ud800b\udfff", "a_b_"),
    ("\x00", "_"),
    ("\n\t\r 水库\u2029 \x85", "水库"),  # surrounding line breaks go as blanks do
    ("\n\r\t", "未命名项目"),
    ("a/b\n", "a_b"),
    ("水" * 86, "水" * 85),              # 258 bytes of UTF-8 -> 255
    ("x" * 300, "x" * 255),
    ("x" * 253 + "😀", "x" * 253),       # a 4-byte character does not fit whole
    ("x" * 254 + "é", "x" * 254),        # nor a 2-byte one
    ("x" * 254 + " y", "x" * 254),       # a cut leaves no trailing blank
    ("水" * 85, "水" * 85),
])
def test_safe_filename_mends(name, expected):
    safe = _corvane._safe_filename(name)
    assert safe == expected
    assert len(safe.encode("utf-8")) <= 255


@pytest.mark.parametrize("expression, stem", [
    ("'水' * 80", "水" * 79),
    ("'水' * 79", "水" * 79),
    ("'x' * 300", "x" * 237),
    ("'x' * 236 + '😀'", "x" * 236),
    ("'  第一\\n第二\\u202e.xlsx  '", "第一_第二_.xlsx"),
    ("'a:b\\x7f' * 100", ("a_b_" * 60)[:237]),
])
def test_export_file_name_stays_within_255_bytes(expression, stem):
    outcome = export_in_child("legacy", ["project_name"], expression)
    assert outcome["filename"] == stem + ENDING
    assert len(outcome["filename"].encode("utf-8")) <= 255
    assert outcome["cover_name"] == eval(expression)  # the workbook keeps the whole name
    assert outcome["unchanged"]
