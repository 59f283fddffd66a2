"""The optional projection sheet of the input template, and how the reader takes it."""

from __future__ import annotations

import io
import subprocess
import sys

import openpyxl
import openpyxl.utils
import pytest
from openpyxl.worksheet._read_only import ReadOnlyWorksheet

from sediment_backend import tabrix
from sediment_backend.template import (
    OPERATION_TYPES, PROJECTION_SHEET, SAMPLE_CURVE, build_template, fill_template, write_template,
)

CODES = ["annual_sediment_load_wan_t", "annual_inflow_wan_m3", "brune_a_percent", "brune_b", "dry_density_t_m3",
         "clay_fraction", "silt_fraction", "sand_fraction", "operation_type", "years", "report_every_years",
         "dead_storage_level_m", "flood_level_m", "trap_efficiency_curve", "small_volume_method",
         "loss_thresholds_percent", "annual_sediment_load_series_wan_t", "annual_inflow_series_wan_m3",
         "uncertainty_samples", "uncertainty_seed", "load_cv", "inflow_cv", "density_cv"]
CHOICES = {"operation_type", "trap_efficiency_curve", "small_volume_method"}
LISTS = {"loss_thresholds_percent", "annual_sediment_load_series_wan_t", "annual_inflow_series_wan_m3"}
REQUIRED = {"normal_level_m": 108, "target_volume_wan_m3": 40}


def content(tmp_path, projection, sheet=True):
    path = tmp_path / "case.xlsx"
    workbook = build_template(projection=sheet)
    fill_template(workbook, REQUIRED, SAMPLE_CURVE, projection=projection if sheet else None).save(path)
    return path.read_bytes()


def test_template_sheet_lists_codes_names_units_and_notes(tmp_path):
    workbook = openpyxl.load_workbook(write_template(tmp_path / "t.xlsx", projection=True))
    assert workbook.sheetnames == ["基本参数", "库容曲线", "三角洲纵剖面", PROJECTION_SHEET]
    ws = workbook[PROJECTION_SHEET]
    header = [cell.value for cell in ws[1]]
    assert header == ["参数代码", "参数名称", "填写值", "单位", "说明"]
    table = {row[0]: dict(zip(header, row)) for row in ws.iter_rows(min_row=2, values_only=True)}
    assert list(table) == CODES
    assert all(row["参数名称"] and row["说明"] for row in table.values())
    assert table["annual_sediment_load_wan_t"]["单位"] == "万t" and table["dry_density_t_m3"]["单位"] == "t/m³"
    assert table["years"]["单位"] == "年" and table["dead_storage_level_m"]["单位"] == "m"
    # The operation type is chosen from a drop-down list, filled with the first entry.
    lists = {str(v.sqref): v for v in ws.data_validations.dataValidation if v.type == "list"}
    validation = lists["C10"]
    assert validation.formula1 == '"' + ",".join(OPERATION_TYPES) + '"'
    assert ws["A10"].value == "operation_type"
    assert ws["C10"].value == OPERATION_TYPES[0]
    # So are the trap-efficiency curve and the small-volume method, the default first.
    cells = {code: f"C{row}" for row, code in enumerate(CODES, start=2)}
    assert set(lists) == {cells[code] for code in CHOICES}
    assert ws[cells["trap_efficiency_curve"]].value == "Brune拟合式"
    assert ws[cells["small_volume_method"]].value == "面积增量法"
    assert lists[cells["trap_efficiency_curve"]].formula1.count(",") == 4
    # Every other value cell but the lists takes numbers only, fractions between 0 and 1.
    numeric = {str(v.sqref): v for v in ws.data_validations.dataValidation if v.type == "decimal"}
    assert set(numeric) == {cells[code] for code in CODES if code not in CHOICES | LISTS}
    assert (numeric[cells["clay_fraction"]].formula1, numeric[cells["clay_fraction"]].formula2) == ("0", "1")


def test_a_workbook_without_the_sheet_has_no_projection(tmp_path):
    assert "projection" not in tabrix.read_excel_input(content(tmp_path, None, sheet=False))


def test_a_filled_sheet_reads_into_the_projection_mapping(tmp_path):
    values = {"annual_sediment_load_wan_t": " 2.5 ", "clay_fraction": 0.2, "silt_fraction": "0.5", "sand_fraction": 0.3,
              "operation_type": OPERATION_TYPES[2], "years": 40.0, "report_every_years": "5", "brune_b": 6}
    result = tabrix.read_excel_input(content(tmp_path, values))
    assert list(result)[-1] == "projection"
    assert result["projection"] == {
        "annual_sediment_load_wan_t": 2.5, "annual_inflow_wan_m3": None, "brune_a_percent": None, "brune_b": 6.0,
        "dry_density_t_m3": None, "clay_fraction": 0.2, "silt_fraction": 0.5, "sand_fraction": 0.3,
        "operation_type": 3, "years": 40, "report_every_years": 5, "dead_storage_level_m": None,
        "flood_level_m": None, "trap_efficiency_curve": "brune-fit", "small_volume_method": "area-increment",
        "loss_thresholds_percent": None, "annual_sediment_load_series_wan_t": None,
        "annual_inflow_series_wan_m3": None, "uncertainty_samples": None, "uncertainty_seed": None, "load_cv": None,
        "inflow_cv": None, "density_cv": None}
    assert [type(result["projection"][k]) for k in ("operation_type", "years", "report_every_years")] == [int] * 3


@pytest.mark.parametrize(("cell", "expected"), [(None, None), ("", None), (2, 2), ("4", 4), (3.0, 3),
                                                (f" {OPERATION_TYPES[1]} ", 2)])
def test_operation_type_cells(tmp_path, cell, expected):
    result = tabrix.read_excel_input(content(tmp_path, {"operation_type": cell}))
    assert result["projection"]["operation_type"] == expected


@pytest.mark.parametrize(("cell", "expected"), [
    ("Brune中值曲线（Gill 1979）", "gill-median"), (" gill-coarse ", "gill-coarse"), ("brune-median-dendy", "brune-median-dendy"),
    (None, None)])
def test_trap_efficiency_curve_cells(tmp_path, cell, expected):
    result = tabrix.read_excel_input(content(tmp_path, {"trap_efficiency_curve": cell}))
    assert result["projection"]["trap_efficiency_curve"] == expected


@pytest.mark.parametrize(("cell", "expected"), [
    ("50,75,90", [50.0, 75.0, 90.0]), (" 50 ， 75、 90.5 ", [50.0, 75.0, 90.5]), (75, [75.0]), ("", None)])
def test_list_cells(tmp_path, cell, expected):
    result = tabrix.read_excel_input(content(tmp_path, {"loss_thresholds_percent": cell}))
    assert result["projection"]["loss_thresholds_percent"] == expected


@pytest.mark.parametrize(
    ("values", "message", "chained"),
    [
        ({"operation_type": "5 其他"}, "“淤积预测”页水库运用方式只能从下拉列表选择（1、2、3或4）。", True),
        ({"operation_type": 2.5}, "“淤积预测”页水库运用方式只能从下拉列表选择（1、2、3或4）。", False),
        ({"operation_type": 0}, "“淤积预测”页水库运用方式只能从下拉列表选择（1、2、3或4）。", False),
        ({"years": 12.5}, "“淤积预测”页预测年限必须填写整数。", False),
        # 0 is no period, not a blank (which takes the case's sedimentation years).
        ({"years": 0}, "“淤积预测”页预测年限不能为0：应为1～1000的整数年，留空时取“基本参数”页的淤积年限。", False),
        ({"report_every_years": "每10年"}, "参数report_every_years必须填写数字。", True),
        ({"clay_fraction": "20%"}, "参数clay_fraction必须填写数字。", True),
        ({"dead_storage_level_m": "104m"}, "参数dead_storage_level_m必须填写数字。", True),
        ({"trap_efficiency_curve": "Brune"}, "“淤积预测”页拦沙率曲线只能从下拉列表选择（brune-fit、brune-median-dendy、"
         "gill-median、gill-coarse或gill-fine）。", True),
        ({"small_volume_method": 1}, "“淤积预测”页小淤积量分配方法只能从下拉列表选择（area-increment或none）。", False),
        ({"loss_thresholds_percent": "50,x,75"}, "“淤积预测”页库容损失阈值必须填写数字，多个值用逗号分隔。", True),
        ({"annual_sediment_load_series_wan_t": "1;二"}, "“淤积预测”页逐年入库沙量必须填写数字，多个值用逗号分隔。", True),
    ],
)
def test_unusable_cells_are_refused(tmp_path, values, message, chained):
    with pytest.raises(ValueError) as raised:
        tabrix.read_excel_input(content(tmp_path, values))
    assert str(raised.value) == message
    assert (raised.value.__cause__ is not None) == chained


def test_the_sheet_must_keep_its_code_and_value_columns(tmp_path):
    workbook = build_template(projection=True)
    fill_template(workbook, REQUIRED, SAMPLE_CURVE)
    workbook[PROJECTION_SHEET]["C1"] = "数值"
    path = tmp_path / "case.xlsx"
    workbook.save(path)
    with pytest.raises(ValueError, match="^“淤积预测”页必须保留“参数代码”和“填写值”列。$"):
        tabrix.read_excel_input(path.read_bytes())


def test_command_line_writes_the_template_with_the_sheet(tmp_path):
    out = tmp_path / "t.xlsx"
    subprocess.run([sys.executable, "-m", "sediment_backend.template", "--projection", str(out)], check=True,
                   capture_output=True)
    assert openpyxl.load_workbook(out).sheetnames[-1] == PROJECTION_SHEET


def moved_column(data: bytes, sheet: str, column: str, to: int) -> bytes:
    """The workbook with one column of a parameter sheet moved to column number `to`."""
    workbook = openpyxl.load_workbook(io.BytesIO(data))
    ws = workbook[sheet]
    source = openpyxl.utils.column_index_from_string(column)
    ws.move_range(f"{column}1:{column}{ws.max_row}", cols=to - source)
    buffer = io.BytesIO()
    workbook.save(buffer)
    return buffer.getvalue()


# A data row of a parameter sheet is read as wide as the columns it uses, and
# no wider, wherever the "参数代码" and "填写值" headers were put (a header in
# column XFD once made every data row 16,384 cells wide).
@pytest.mark.parametrize(("sheet", "column", "to"), [
    ("基本参数", "C", 16384), ("基本参数", "A", 16384), ("基本参数", "C", 9), ("基本参数", "C", 40),
    (PROJECTION_SHEET, "C", 16384), (PROJECTION_SHEET, "A", 9000),
])
def test_a_parameter_row_costs_the_same_wherever_the_headers_are(tmp_path, monkeypatch, sheet, column, to):
    values = {"annual_sediment_load_wan_t": 2.5, "dry_density_t_m3": 1.3, "years": 40}
    original = content(tmp_path, values)
    moved = moved_column(original, sheet, column, to)
    widths = []
    get_row = ReadOnlyWorksheet._get_row

    def counted(self, row, min_col=1, max_col=None, values_only=False):
        cells = get_row(self, row, min_col, max_col, values_only)
        if row and row[0]["row"] >= 2:
            widths.append(len(cells))
        return cells

    monkeypatch.setattr(ReadOnlyWorksheet, "_get_row", counted)
    assert tabrix.read_excel_input(moved) == tabrix.read_excel_input(original)
    assert widths and max(widths) <= 16
