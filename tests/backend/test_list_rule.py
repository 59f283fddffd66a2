"""One rule for a list of numbers written as a text, wherever a case gives
one: the template's list cells and the projection operation's list fields
split at commas, semicolons or white space (and their full-width forms), and
refuse an item that is no number naming the field."""

from __future__ import annotations

import pytest

from sediment_backend import tabrix
from sediment_backend.template import PROJECTION_SHEET, SAMPLE_CURVE, build_template, fill_template

LISTS = ["loss_thresholds_percent", "annual_sediment_load_series_wan_t", "annual_inflow_series_wan_m3"]
NAMES = {field["code"]: field["name"] for sheet in tabrix.TEMPLATE_LAYOUT if sheet["title"] == PROJECTION_SHEET
         for field in sheet["fields"]}
REQUIRED = {"normal_level_m": 108, "target_volume_wan_m3": 40}

# Texts of the list 50, 75 (and 50, 75, 90) in every way the rule takes.
SPELLINGS = [
    ("50;75", [50.0, 75.0]), ("50,75", [50.0, 75.0]), ("50 75", [50.0, 75.0]), ("50\t75", [50.0, 75.0]),
    ("50；75", [50.0, 75.0]), ("50，75", [50.0, 75.0]), ("50、75", [50.0, 75.0]), ("50\u300075", [50.0, 75.0]),
    (" 50 ; 75 ,90 ", [50.0, 75.0, 90.0]), ("50,,75", [50.0, 75.0]), ("50; 75；90", [50.0, 75.0, 90.0]),
    ("1e1 -2.5", [10.0, -2.5]), ("75", [75.0]),
]
BAD = ["50;x", "50 七十五", "50,75%", "50;;x", ";", " ， "]


def read(tmp_path, projection):
    path = tmp_path / "case.xlsx"
    workbook = build_template(projection=True)
    fill_template(workbook, REQUIRED, SAMPLE_CURVE, projection=projection).save(path)
    return tabrix.read_excel_input(path.read_bytes())["projection"]


@pytest.mark.parametrize("code", LISTS)
@pytest.mark.parametrize(("text", "expected"), SPELLINGS)
def test_a_template_list_cell_splits_by_the_one_rule(tmp_path, code, text, expected):
    assert read(tmp_path, {code: text})[code] == expected


@pytest.mark.parametrize("code", LISTS)
@pytest.mark.parametrize("text", BAD)
def test_a_template_list_item_that_is_no_number_is_refused_naming_the_field(tmp_path, code, text):
    with pytest.raises(ValueError) as raised:
        read(tmp_path, {code: text})
    assert str(raised.value) == f"“{PROJECTION_SHEET}”页{NAMES[code]}必须填写数字，多个值用逗号分隔。"
