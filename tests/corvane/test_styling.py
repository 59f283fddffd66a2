"""Workbook styling: header row, frozen panes, auto filter and column widths."""

from __future__ import annotations

import base64
import io

import openpyxl
import pytest

import _corvane

COLOUR = "1F5D4A"


def styled(*sheets):
    """A workbook with one sheet per list of rows, styled."""
    workbook = openpyxl.Workbook()
    workbook.remove(workbook.active)
    for index, sheet_rows in enumerate(sheets):
        sheet = workbook.create_sheet(f"S{index}")
        for row in sheet_rows:
            sheet.append(row)
    _corvane._style_workbook(workbook, COLOUR)
    return workbook


def reloaded(workbook):
    buffer = io.BytesIO()
    workbook.save(buffer)
    return openpyxl.load_workbook(io.BytesIO(buffer.getvalue()))


def assert_header_style(cell):
    assert cell.fill.fill_type == "solid"
    assert cell.fill.fgColor.rgb[-6:] == COLOUR
    assert cell.font.b is True
    assert cell.font.color.rgb[-6:] == "FFFFFF"
    assert cell.alignment.horizontal == "center"


def assert_plain(cell):
    assert cell.fill.fill_type is None
    assert not cell.font.b
    assert cell.alignment.horizontal is None


def test_every_sheet_gets_frozen_panes_header_style_and_filter():
    workbook = reloaded(styled([["a", "b", "c"], [1, 2, 3], [4, 5, 6]], [["only"]], [["title"], ["k", "v"]]))
    full, header_only, cover = workbook.worksheets
    for sheet in workbook.worksheets:
        assert sheet.freeze_panes == "A2"
    assert full.auto_filter.ref == "A1:C3"
    assert header_only.auto_filter.ref is None
    assert cover.auto_filter.ref == "A1:B2"
    for cell in full[1]:
        assert_header_style(cell)
    for cell in full[2]:
        assert_plain(cell)
    assert_header_style(header_only["A1"])
    # An empty cell of row 1 inside the used width is styled as well.
    assert cover["B1"].value is None
    assert_header_style(cover["B1"])
    assert_plain(cover["A2"])


def test_header_font_keeps_other_attributes_at_their_defaults():
    font = styled([["a"]]).active["A1"].font
    default = openpyxl.styles.Font()
    assert (font.name, font.sz, font.i, font.u, font.strike) == (default.name, default.sz, default.i, default.u, default.strike)
    alignment = styled([["a"]]).active["A1"].alignment
    assert (alignment.vertical, alignment.wrap_text) == (None, None)


@pytest.mark.parametrize(
    ("column", "width"),
    [
        (["Z", 100.0, 105.5], 8),
        (["已执行单位、边界、单调性、体积守恒与物理可行性检查。"], 29),
        (["本表导出平台工作区当前输入与拦沙效率结果。"], 24),
        (["x" * 41], 44),
        (["x" * 42], 45),
        (["h", "x" * 300], 45),
        ([None, 0, 0.0, False, ""], 3),
        (["n", 0, 12.5], 7),
        (["b", True], 7),
        (["f", 1e-05, 123456789], 12),
        (["t", 1 / 3], 3 + len(str(1 / 3))),
    ],
)
def test_column_width_fits_the_longest_text_form(column, width):
    sheet = styled([[value] for value in column]).active
    assert sheet.column_dimensions["A"].width == width


def test_each_column_of_the_used_range_gets_its_width():
    sheet = reloaded(styled([["高程(m)", "A"], [100.0, "x" * 10, None, "abcdefgh"]])).active
    assert {letter: sheet.column_dimensions[letter].width for letter in "ABCD"} == {"A": 8, "B": 13, "C": 3, "D": 11}


def test_bad_colour_changes_nothing():
    workbook = openpyxl.Workbook()
    workbook.active.append(["a"])
    with pytest.raises(ValueError):
        _corvane._style_workbook(workbook, "green")
    assert workbook.active.freeze_panes is None
    assert workbook.active["A1"].fill.fill_type is None
    with pytest.raises(TypeError):
        _corvane._style_workbook(workbook, None)
    with pytest.raises(AttributeError):
        _corvane._style_workbook(object(), COLOUR)


def test_exported_workbooks_are_styled(worked_curve_payload):
    payload = {"project_name": "示例水库", "input": {"curve": worked_curve_payload}}
    answer = _corvane._export_workbook(payload)
    workbook = openpyxl.load_workbook(io.BytesIO(base64.b64decode(answer["content_base64"])))
    cover = workbook["项目说明"]
    # Column A holds the title (8 characters), column B the note (21 characters).
    assert (cover.column_dimensions["A"].width, cover.column_dimensions["B"].width) == (11, 24)
    assert_header_style(cover["B1"])
    assert cover.auto_filter.ref == "A1:B4"
    assert workbook["库容曲线"].auto_filter.ref == f"A1:C{1 + len(worked_curve_payload['elevation_m'])}"
    assert workbook["计算结果"].auto_filter.ref is None

    answer = _corvane._export_workbook({**payload, "result": {"distribution": None}})
    workbook = openpyxl.load_workbook(io.BytesIO(base64.b64decode(answer["content_base64"])))
    check = workbook["输入体检"]
    assert check.column_dimensions["C"].width == 29
    assert check.auto_filter.ref == "A1:C2"
    assert workbook["成果复核"].auto_filter.ref == "A1:E2"
    for sheet in workbook.worksheets:
        assert sheet.freeze_panes == "A2"
        for cell in sheet[1]:
            assert_header_style(cell)
