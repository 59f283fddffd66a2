"""What the two result workbooks share, checked for each of them: the builder
functions, cells whose values are containers or look like formulas, and the
caller's payload."""

from __future__ import annotations

import base64
import copy
import io
import zipfile

import openpyxl
import pytest

import _corvane

# A result without "distribution" is exported as the legacy workbook, one
# with it as the complete workbook.
LEGACY_RESULT = {"method": "Brune", "efficiency": 0.5}
COMPLETE_RESULT = {"distribution": {"status": "ok"}, "detanor": LEGACY_RESULT}

BUILDERS = [
    pytest.param(_corvane._export_legacy_workbook, LEGACY_RESULT, id="legacy"),
    pytest.param(_corvane._export_complete_workbook, COMPLETE_RESULT, id="complete"),
]
KINDS = [pytest.param(LEGACY_RESULT, "计算参数", id="legacy"), pytest.param(COMPLETE_RESULT, "参数汇总", id="complete")]


def export(payload):
    return _corvane.create_module().invoke_secure("io.export-xlsx", payload)


def load(answer):
    return openpyxl.load_workbook(io.BytesIO(base64.b64decode(answer["content_base64"], validate=True)))


def rows(sheet):
    return [list(row) for row in sheet.iter_rows(values_only=True)]


@pytest.mark.parametrize(("builder", "result"), BUILDERS)
@pytest.mark.parametrize("bad_name", [None, 1, b"p"])
def test_builder_returns_a_styled_unsaved_workbook_and_checks_its_name(case_input, builder, result, bad_name):
    workbook = builder("p", case_input, result)
    assert isinstance(workbook, openpyxl.Workbook)
    assert all(sheet.freeze_panes == "A2" for sheet in workbook.worksheets)
    with pytest.raises(TypeError):
        builder(bad_name, case_input, result)


@pytest.mark.parametrize(
    ("result", "sheet", "row", "expected"),
    [
        pytest.param({"method": ["Brune", {"a": 1}]}, "计算结果", 1, ["计算方法", "['Brune', {'a': 1}]"], id="legacy"),
        pytest.param(
            {"distribution": {}, "input_check": {"issues": [{"severity": ["a", 1], "section": {"k": 2.5}, "message": (1,)}]}},
            "输入体检",
            2,
            ["['a', 1]", "{'k': 2.5}", "(1,)"],
            id="complete-issue",
        ),
        pytest.param(
            {"distribution": {}, "detanor": {"parameters": {"nested": {"x": None}}}},
            "拦沙效率",
            5,
            ["nested", "{'x': None}", "本次计算输入"],
            id="complete-parameter",
        ),
    ],
)
def test_container_values_are_written_as_their_text(case_input, result, sheet, row, expected):
    workbook = load(export({"input": case_input, "result": result}))
    assert rows(workbook[sheet])[row] == expected


@pytest.mark.parametrize(("result", "parameter_sheet"), KINDS)
@pytest.mark.parametrize("text", ["=1+2", "=HYPERLINK(\"http://x\")", "#N/A", "#DIV/0!"])
def test_texts_that_look_like_formulas_stay_texts(result, parameter_sheet, text):
    answer = export({"project_name": text, "input": {"note": text}, "result": result})
    workbook = load(answer)
    for cell in (workbook["项目说明"]["B2"], workbook[parameter_sheet]["B2"]):
        assert cell.value == text and cell.data_type == "s"
    with zipfile.ZipFile(io.BytesIO(base64.b64decode(answer["content_base64"]))) as archive:
        sheets = [archive.read(name) for name in archive.namelist() if name.startswith("xl/worksheets/")]
    assert not any(b"<f>" in xml or b't="e"' in xml for xml in sheets)


@pytest.mark.parametrize(("result", "parameter_sheet"), KINDS)
def test_export_leaves_the_payload_unchanged(case_input, result, parameter_sheet):
    payload = {"project_name": "p", "input": case_input, "result": copy.deepcopy(result)}
    before = copy.deepcopy(payload)
    workbook = load(export(payload))
    assert parameter_sheet in workbook.sheetnames
    assert payload == before
