"""The input template's layout, written once in tabrix and read by both the
template writer and the reader: a field or sheet added there must show up in
both, and the table itself must be one the two can follow."""

from __future__ import annotations

import pytest

from sediment_backend import tabrix
from sediment_backend.template import SAMPLE_CURVE, build_template, fill_template

LAYOUT = tabrix.TEMPLATE_LAYOUT
SHEETS = {sheet["title"]: sheet for sheet in LAYOUT}
PARAMETER_SHEETS = [sheet for sheet in LAYOUT if sheet["kind"] == "parameters"]


def test_the_table_is_one_both_sides_can_follow():
    assert len(SHEETS) == len(LAYOUT)
    assert [tabrix.PARAMETER_SHEET, tabrix.CURVE_SHEET, tabrix.DELTA_SHEET, tabrix.PROJECTION_SHEET] == list(SHEETS)
    for sheet in PARAMETER_SHEETS:
        codes = [field["code"] for field in sheet["fields"]]
        assert len(set(codes)) == len(codes), sheet["title"]
        for field in sheet["fields"]:
            # A choice has its entries and no number rule; every number has one; a text has neither.
            is_choice, is_number = field["read"] == "choice", field["read"] in ("number", "whole")
            assert bool(field["choices"]) == is_choice, field["code"]
            assert (field["number"] is not None) == is_number, field["code"]
            assert field["name"] and field["note"], field["code"]
    for sheet in LAYOUT:
        if sheet["kind"] == "points":
            assert len(sheet["headers"]) == len(sheet["columns"]) == 3 and sheet["note"]


def template_sheets():
    return build_template(optional_sheets=[sheet["title"] for sheet in LAYOUT])


@pytest.mark.parametrize("sheet", PARAMETER_SHEETS, ids=lambda sheet: sheet["title"])
def test_the_template_writes_every_field_of_the_table(sheet):
    ws = template_sheets()[sheet["title"]]
    rows = [row for row in ws.iter_rows(values_only=True)]
    assert rows[0] == tuple(sheet["headers"])
    expected = [(f["code"], f["name"], f["choices"][0][0] if f["choices"] else None, f["unit"], f["note"])
                for f in sheet["fields"]]
    assert rows[1:] == expected
    lists = {str(v.sqref): v.formula1 for v in ws.data_validations.dataValidation if v.type == "list"}
    numbers = {str(v.sqref) for v in ws.data_validations.dataValidation if v.type == "decimal"}
    for row, field in enumerate(sheet["fields"], start=2):
        labels = [label for label, _ in field["choices"]]
        assert lists.get(f"C{row}") == ('"' + ",".join(labels) + '"' if labels else None), field["code"]
        assert (f"C{row}" in numbers) == (field["number"] is not None), field["code"]


def test_a_sheet_read_field_by_field_gives_every_field_of_the_table(tmp_path):
    # One value per field, chosen by how the layout says it is read.
    sheet = SHEETS[tabrix.PROJECTION_SHEET]
    sample = {"number": ("2.5", 2.5), "whole": (7.0, 7), "text": ("x", "x"),
              "numbers": ("50, 75，90、100", [50.0, 75.0, 90.0, 100.0])}
    values, expected = {}, {}
    for field in sheet["fields"]:
        if field["read"] == "choice":
            label, code = field["choices"][-1]
            values[field["code"]], expected[field["code"]] = label, int(code) if code.isdigit() else code
        else:
            values[field["code"]], expected[field["code"]] = sample[field["read"]]
    path = tmp_path / "case.xlsx"
    workbook = build_template(projection=True)
    fill_template(workbook, {"normal_level_m": 108, "target_volume_wan_m3": 40}, SAMPLE_CURVE, projection=values)
    workbook.save(path)
    assert tabrix.read_excel_input(path.read_bytes())["projection"] == expected


@pytest.mark.parametrize("optional, expected", [
    ((), [tabrix.PARAMETER_SHEET, tabrix.CURVE_SHEET, tabrix.DELTA_SHEET]),
    ((tabrix.PROJECTION_SHEET,), list(SHEETS)),
])
def test_optional_sheets_come_only_on_request_in_the_table_order(optional, expected):
    assert build_template(optional_sheets=optional).sheetnames == expected
    assert [sheet["title"] for sheet in LAYOUT if sheet["in_template"]] == expected[:3]


def test_a_parameter_sheet_without_its_columns_is_refused_by_its_own_name(tmp_path):
    workbook = build_template(projection=True)
    fill_template(workbook, {"normal_level_m": 108, "target_volume_wan_m3": 40}, SAMPLE_CURVE)
    workbook[tabrix.PROJECTION_SHEET]["C1"] = "值"
    path = tmp_path / "case.xlsx"
    workbook.save(path)
    with pytest.raises(ValueError, match=f"^“{tabrix.PROJECTION_SHEET}”页必须保留“参数代码”和“填写值”列。$"):
        tabrix.read_excel_input(path.read_bytes())
