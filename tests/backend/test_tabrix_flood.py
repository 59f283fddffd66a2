"""The optional flood sheet "调洪计算": what the template writes, what the reader
makes of a filled sheet (the case input's "flood" mapping), and the refusals of
cells it cannot read."""

from __future__ import annotations

import subprocess
import sys

import openpyxl
import pytest

import _corvane
from sediment_backend import tabrix
from sediment_backend.template import (
    SAMPLE_CURVE, SAMPLE_FLOOD, SAMPLE_PARAMETERS, build_template, fill_flood, fill_template, write_sample_case,
)

LAYOUT = tabrix.FLOOD_LAYOUT


def workbook_bytes(tmp_path, flood):
    workbook = build_template(flood=True)
    fill_template(workbook, SAMPLE_PARAMETERS, SAMPLE_CURVE)
    fill_flood(workbook, flood)
    path = tmp_path / "case.xlsx"
    workbook.save(path)
    return path.read_bytes()


def sample_flood(**changes):
    flood = {key: (dict(value) if isinstance(value, dict) else value) for key, value in SAMPLE_FLOOD.items()}
    flood.update(changes)
    return flood


EXPECTED_SAMPLE = {
    "start_level_m": 107.0,
    "time_step_h": 1.0,
    "crest_level_m": 111.5,
    "discharge_curve": {"level_m": [104.0, 106.0, 108.0, 110.0], "discharge_m3_s": [0.0, 30.0, 120.0, 300.0]},
    "control_bands": None,
    "floods": [
        {"name": "设计洪水", "inflow_m3_s": [10.0, 60, 180, 240, 170, 100, 60, 30, 15, 10, 10, 10]},
        {"name": "校核洪水", "inflow_m3_s": [10.0, 90, 260, 330, 240, 140, 80, 40, 15, 10, 10, 10]},
    ],
}


def test_the_sample_with_its_floods_reads_back_and_regulates(tmp_path):
    case = tabrix.read_excel_input(write_sample_case(tmp_path / "sample.xlsx", flood=True).read_bytes())
    assert case["flood"] == EXPECTED_SAMPLE
    assert list(case)[-1] == "flood"
    result = _corvane.create_module().invoke_secure("flood.regulation", case)
    assert [f["status"] for f in result["flood"]["floods"]] == ["ok", "ok"]


def test_a_fresh_sheet_lays_out_every_part_under_its_headers(tmp_path):
    ws = build_template(flood=True)[tabrix.FLOOD_SHEET]
    first = [cell.value for cell in ws[1]]
    assert first[:5] == list(LAYOUT["headers"])
    assert [ws.cell(row=r, column=1).value for r in range(2, 5)] == ["start_level_m", "time_step_h", "crest_level_m"]
    for table in LAYOUT["tables"]:
        c = table["first_column"]
        assert (ws.cell(row=1, column=c).value, ws.cell(row=1, column=c + 1).value) == tuple(table["headers"])
    step = LAYOUT["step_column"]
    assert [ws.cell(row=1, column=step + k).value for k in range(3)] == [LAYOUT["step_header"], "设计洪水", "校核洪水"]
    # The tables' cells take numbers only.
    decimal = [str(v.sqref) for v in ws.data_validations.dataValidation if v.type == "decimal"]
    assert "G2:G5000" in decimal and "N2:N5000" in decimal and "C2" in decimal


def test_the_command_line_writes_the_sheet_on_request(tmp_path):
    for flags, has_flood in ((["--flood"], True), ([], False), (["--sample", "--flood"], True)):
        out = tmp_path / f"out{len(flags)}{has_flood}.xlsx"
        subprocess.run([sys.executable, "-m", "sediment_backend.template", *flags, str(out)], check=True,
                       capture_output=True)
        assert (tabrix.FLOOD_SHEET in openpyxl.load_workbook(out).sheetnames) == has_flood


def test_bands_with_a_last_limit_and_floods_of_different_lengths(tmp_path):
    flood = sample_flood(control_bands=((107.5, 40), (108.5, 90), (None, 200)),
                         floods={"P=1%": (10, 100, 20), "P=0.1%": (10, 200, 300, 100, 20)})
    read = tabrix.read_excel_input(workbook_bytes(tmp_path, flood))["flood"]
    assert read["control_bands"] == {"level_m": [107.5, 108.5], "max_outflow_m3_s": [40.0, 90.0, 200.0]}
    assert read["floods"] == [{"name": "P=1%", "inflow_m3_s": [10.0, 100.0, 20.0]},
                              {"name": "P=0.1%", "inflow_m3_s": [10.0, 200.0, 300.0, 100.0, 20.0]}]


def test_blank_parameters_read_as_none_for_the_operation_to_refuse(tmp_path):
    flood = sample_flood(parameters={"start_level_m": None, "time_step_h": 1, "crest_level_m": None})
    case = tabrix.read_excel_input(workbook_bytes(tmp_path, flood))
    assert (case["flood"]["start_level_m"], case["flood"]["crest_level_m"]) == (None, None)
    with pytest.raises(ValueError, match="^调洪计算缺少起调水位（start_level_m）。$"):
        _corvane.create_module().invoke_secure("flood.regulation", case)


def sample_with(tmp_path, change):
    """The sample case with its floods, the flood sheet changed by change(sheet), as workbook bytes."""
    workbook = build_template(flood=True)
    fill_template(workbook, SAMPLE_PARAMETERS, SAMPLE_CURVE)
    fill_flood(workbook, SAMPLE_FLOOD)
    change(workbook[tabrix.FLOOD_SHEET])
    path = tmp_path / "case.xlsx"
    workbook.save(path)
    return path.read_bytes()


def edit(column, row, value):
    def change(ws):
        ws.cell(row=row, column=column).value = value
    return change


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (edit(3, 2, "高"), "^参数start_level_m必须填写数字。$"),
        (edit(8, 3, None), "^“调洪计算”页第3行泄流能力曲线的泄流水位（m）与泄量（m³/s）必须同时填写。$"),
        (edit(7, 4, "106m"), "^“调洪计算”页第4行泄流能力曲线只能填写数字，不要带单位。$"),
        (edit(10, 2, 107.5), "^“调洪计算”页第2行控泄的控泄水位（m）与最大下泄（m³/s）必须同时填写。$"),
        (edit(14, 5, None), "^“调洪计算”页第5行洪水“设计洪水”的流量为空，洪水过程中间不能有空行。$"),
        (edit(15, 6, "很大"), "^“调洪计算”页第6行洪水“校核洪水”只能填写数字，不要带单位。$"),
        (edit(7, 1, "水位"), "^“调洪计算”页的泄流能力曲线必须位于G、H列，表头依次为“泄流水位（m）”“泄量（m³/s）”。$"),
        (edit(13, 1, None), "^“调洪计算”页的洪水过程线必须从M列开始，表头为“时段序号”"),
    ],
    ids=["parameter text", "half a discharge row", "discharge with unit", "band level without limit",
         "gap in a hydrograph", "text in a hydrograph", "moved discharge table", "no step column"],
)
def test_cells_the_reader_cannot_take_are_refused_naming_the_sheet(tmp_path, change, message):
    with pytest.raises(ValueError, match=message):
        tabrix.read_excel_input(sample_with(tmp_path, change))


def test_a_band_row_without_a_level_must_be_the_last(tmp_path):
    flood = sample_flood(control_bands=((107.5, 40), (None, 200), (108.5, 90)))
    with pytest.raises(ValueError, match="^“调洪计算”页的控泄只有最后一行可以不填水位。$"):
        tabrix.read_excel_input(workbook_bytes(tmp_path, flood))


# ---- the row of required freeboards


def test_a_fresh_sheet_has_the_required_freeboard_row_above_the_inflows():
    ws = build_template(flood=True)[tabrix.FLOOD_SHEET]
    assert ws.cell(row=2, column=LAYOUT["step_column"]).value == LAYOUT["freeboard_label"] == "安全超高（m）"


def test_required_freeboards_read_per_flood_and_answer_in_the_regulation(tmp_path):
    flood = sample_flood(required_freeboard_m={"设计洪水": 2.0})  # none for the check flood
    case = tabrix.read_excel_input(workbook_bytes(tmp_path, flood))
    design, check = case["flood"]["floods"]
    assert design == {**EXPECTED_SAMPLE["floods"][0], "required_freeboard_m": 2.0}
    assert check == EXPECTED_SAMPLE["floods"][1]  # the inflows start below the row, as without it
    result = _corvane.create_module().invoke_secure("flood.regulation", case)["flood"]["floods"]
    assert [(f["required_freeboard_m"], f["freeboard_ok"]) for f in result] == [(2.0, True), (None, None)]


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        ("两米", ValueError, "^“调洪计算”页第2行洪水“设计洪水”的安全超高只能填写数字，不要带单位。$"),
        (-1.0, None, "洪水“设计洪水”的安全超高（required_freeboard_m）必须为不小于0的有限数值。"),
    ],
    ids=["text", "negative"],
)
def test_a_bad_required_freeboard_is_refused_naming_it(tmp_path, value, error, message):
    content = workbook_bytes(tmp_path, sample_flood(required_freeboard_m={"设计洪水": value}))
    if error is not None:
        with pytest.raises(error, match=message):
            tabrix.read_excel_input(content)
        return
    case = tabrix.read_excel_input(content)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        _corvane.create_module().invoke_secure("flood.regulation", case)


# ---- hydrograph columns and their headers -------------------------------------

def twelve_values_under(column):
    def change(ws):
        for row in range(2, 14):
            ws.cell(row=row, column=column, value=50.0)
    return change


def merged_header(ws):
    ws.merge_cells("N1:O1")  # the merge keeps N1 and empties O1


def header_beyond_the_last_flood_column(ws):
    ws.cell(row=1, column=LAYOUT["step_column"] + 257, value="第257场")
    ws.cell(row=2, column=LAYOUT["step_column"] + 257, value=10.0)


NO_NAME = "“调洪计算”页{0}列第{1}行有流量，但{0}列第1行没有洪水名称：每场洪水占一列，表头为洪水名称（合并的表头请拆开）。"


@pytest.mark.parametrize(
    ("change", "message"),
    [
        # Before, each of these read without a word and lost the flood (or every flood).
        (twelve_values_under(16), NO_NAME.format("P", 2)),
        (twelve_values_under(18), NO_NAME.format("R", 2)),
        (edit(14, 1, None), NO_NAME.format("N", 2)),
        (edit(14, 1, ""), NO_NAME.format("N", 2)),
        (merged_header, NO_NAME.format("O", 2)),
        (header_beyond_the_last_flood_column,
         "“调洪计算”页最多容纳256场洪水（N列至JI列），JJ列的洪水无法读取。"),
    ],
    ids=["values right of the floods", "values two columns right", "first header cleared", "first header empty text",
         "merged header", "flood 257"],
)
def test_values_without_a_flood_name_above_them_are_refused_naming_the_column(tmp_path, change, message):
    with pytest.raises(ValueError) as caught:
        tabrix.read_excel_input(sample_with(tmp_path, change))
    assert str(caught.value) == message


def test_a_flood_after_an_empty_column_is_read(tmp_path):
    """An empty column between two floods (no name, no values) is passed over; the flood right of it was lost."""
    def move_the_second_flood_right(ws):
        for row in range(1, ws.max_row + 1):
            ws.cell(row=row, column=16).value = ws.cell(row=row, column=15).value
            ws.cell(row=row, column=15).value = None
    floods = tabrix.read_excel_input(sample_with(tmp_path, move_the_second_flood_right))["flood"]["floods"]
    assert floods == EXPECTED_SAMPLE["floods"]
