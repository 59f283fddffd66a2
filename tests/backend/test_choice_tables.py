"""The projection's choice fields each have one table of entries (code,
label): the projection parses a code by it and words its refusal from it, the
template's drop-downs list it, and the defaults are its first entry."""

from __future__ import annotations

import dataclasses

import pytest

from sediment_backend import models, tabrix
from sediment_backend.curve import make_curve
from sediment_backend.projection import CHOICES, RECORDS, project_sedimentation
from sediment_backend.template import PROJECTION_SHEET, build_template

CURVE = ([100.0, 102.0, 104.0, 106.0, 108.0, 110.0], [0.0, 0.05, 0.12, 0.2, 0.3, 0.42],
         [0.0, 0.05, 0.22, 0.54, 1.04, 1.76])
FIELDS = {key: (label, kind) for key, label, _, _, kind in RECORDS["projection_input"]}
# Each choice field's own arguments for a call that reaches it: the operation
# type counts only for a density worked out from the fractions.
NEEDS = {"operation_type": {"dry_density_t_m3": None, "clay_fraction": 0.3, "silt_fraction": 0.5,
                            "sand_fraction": 0.2}}


def project(**overrides):
    arguments = dict(annual_sediment_load_wan_t=2.0, annual_inflow_wan_m3=200.0, years=3, dry_density_t_m3=1.2,
                     report_every_years=1)
    arguments.update(overrides)
    return project_sedimentation(make_curve(*CURVE), 108.0, **arguments)


def code_value(key, code):
    return int(code) if FIELDS[key][1] == "choice" and code.isdigit() else code


def test_every_choice_field_of_the_record_has_its_table():
    choice_fields = {key for key, (_, kind) in FIELDS.items() if kind == "choice"}
    assert set(CHOICES) == choice_fields
    for key, entries in CHOICES.items():
        codes = [code for code, _ in entries]
        assert entries and len(set(codes)) == len(codes), key
        assert all(code and label for code, label in entries), key


@pytest.mark.parametrize("key", sorted(CHOICES))
def test_every_code_of_the_table_is_accepted(key):
    for code, _ in CHOICES[key]:
        result = project(**NEEDS.get(key, {}), **{key: code_value(key, code)})
        assert getattr(result, key) == code_value(key, code), (key, code)


BAD_CODES = {"trap_efficiency_curve": ["brune", "Brune拟合式", "BRUNE-FIT", ""],
             "small_volume_method": ["area_increment", "面积增量法", " none"],
             "operation_type": [0, 5, -1]}


@pytest.mark.parametrize(("key", "bad"), [(key, bad) for key, codes in BAD_CODES.items() for bad in codes])
def test_a_code_missing_from_the_table_is_refused_with_the_tables_codes(key, bad):
    codes = [code for code, _ in CHOICES[key]]
    expected = f"{FIELDS[key][0]}（{key}）只能为{'、'.join(codes[:-1])}或{codes[-1]}。"
    with pytest.raises(ValueError) as raised:
        project(**NEEDS.get(key, {}), **{key: bad})
    assert str(raised.value) == expected


def test_the_defaults_are_each_tables_first_entry():
    result = project(**NEEDS["operation_type"])
    for key, entries in CHOICES.items():
        assert getattr(result, key) == code_value(key, entries[0][0]), key
    # The record's defaults for the two it gives one (the operation type has none: it is None
    # for a constant density).
    defaults = {field.name: field.default for field in dataclasses.fields(models.SedimentProjection)}
    for key in ("trap_efficiency_curve", "small_volume_method"):
        assert defaults[key] == CHOICES[key][0][0], key


def test_the_templates_drop_downs_are_the_tables():
    sheet = next(sheet for sheet in tabrix.TEMPLATE_LAYOUT if sheet["title"] == PROJECTION_SHEET)
    fields = {field["code"]: field for field in sheet["fields"]}
    for key, entries in CHOICES.items():
        assert fields[key]["read"] == "choice", key
        assert fields[key]["choices"] == tuple((label, code) for code, label in entries), key
    # And the workbook: each drop-down lists the labels, the first one filled in.
    ws = build_template(projection=True)[PROJECTION_SHEET]
    lists = {str(v.sqref): v.formula1 for v in ws.data_validations.dataValidation if v.type == "list"}
    rows = {ws.cell(row, 1).value: row for row in range(2, ws.max_row + 1)}
    for key, entries in CHOICES.items():
        assert lists[f"C{rows[key]}"] == '"' + ",".join(label for _, label in entries) + '"', key
        assert ws.cell(rows[key], 3).value == entries[0][1], key
