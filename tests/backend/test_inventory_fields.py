"""A reservoir table's row takes the projection's and the uncertainty
analysis's fields by their keys, read by their kinds in the record tables: a
list of numbers split by the one rule (commas, semicolons or white space, also
full-width), a choice by its code or its label; and the summary's columns are
its record's."""

from __future__ import annotations

import csv

import pytest

from sediment_backend import inventory
from sediment_backend.projection import CHOICES, RECORDS

BASE = {"name": "甲水库", "normal_level_m": "108", "annual_sediment_load_wan_t": "3", "annual_inflow_wan_m3": "520",
        "years": "30", "dry_density_t_m3": "1.3", "elevation_m": "100 102 104 106 108 110",
        "area_km2": "0 0.05 0.12 0.2 0.3 0.42", "capacity_wan_m3": "0;5;22;54;104;176"}
SAMPLES = 30
LABELS = {key: label for key, label, *_ in RECORDS["projection_input"]}


def reservoir(**fields):
    return {**BASE, **fields}


def write_table(path, rows):
    path.parent.mkdir(parents=True, exist_ok=True)
    header = list(dict.fromkeys(k for row in rows for k in row))
    with open(path, "w", encoding="utf-8-sig", newline="") as handle:
        writer = csv.DictWriter(handle, fieldnames=header)
        writer.writeheader()
        writer.writerows(rows)
    return str(path)


def run(tmp_path, rows):
    table = write_table(tmp_path / "in" / "t.csv", rows)
    return inventory.run_inventory([table], tmp_path / "out", jobs=2, samples=SAMPLES, progress=False)


def outcome(row):
    """What a summary row says of the reservoir, without where it came from."""
    return {k: v for k, v in row.items() if k not in ("name", "source")}


LIST_SPELLINGS = ["50;75;90", "50,75,90", "50 75 90", "50；75；90", "50，75、90", "50\u300075\u300090", " 50 ,75; 90 "]


def test_a_row_with_list_fields_runs_the_same_however_the_lists_are_spelled(tmp_path):
    series = ["3"] * 15 + ["4"] * 15
    spellings = [("；".join(series), " ".join(series)), (",".join(series), ";".join(series))]
    rows = [reservoir(loss_thresholds_percent=text, annual_sediment_load_series_wan_t=load,
                      annual_inflow_series_wan_m3=load.replace("3", "520").replace("4", "510"))
            for text in LIST_SPELLINGS for load, _ in spellings]
    results = run(tmp_path, rows)
    assert all(r["error"] == "" for r in results), [r["error"] for r in results if r["error"]]
    assert all(outcome(r) == outcome(results[0]) for r in results)
    # And the lists were read, not dropped: without the series the reservoir fills differently.
    (plain,) = run(tmp_path / "plain", [reservoir(loss_thresholds_percent="50")])
    assert outcome(plain) != outcome(results[0])


@pytest.mark.parametrize("text", LIST_SPELLINGS)
def test_a_list_cell_reaches_the_projection_as_its_numbers(text):
    case = inventory._row_case(reservoir(loss_thresholds_percent=text))
    assert [float(v) for v in case["projection"]["loss_thresholds_percent"]] == [50.0, 75.0, 90.0]


@pytest.mark.parametrize(("key", "text"), [
    ("loss_thresholds_percent", "50;x"), ("loss_thresholds_percent", "50，七十五"),
    ("annual_sediment_load_series_wan_t", ";".join(["3"] * 29) + ";3t"),
    ("annual_inflow_series_wan_m3", " ".join(["520"] * 29) + " -"),
])
def test_a_list_item_that_is_no_number_fails_the_row_naming_the_field(tmp_path, key, text):
    (row,) = run(tmp_path, [reservoir(**{key: text})])
    assert row["error"] == f"{LABELS[key]}（{key}）必须填写数字列表。"


CHOICE_CASES = [(key, code, label) for key, entries in CHOICES.items() for code, label in entries[1:]]
FRACTIONS = {"dry_density_t_m3": "", "clay_fraction": "0.3", "silt_fraction": "0.5", "sand_fraction": "0.2"}


@pytest.mark.parametrize(("key", "code", "label"), CHOICE_CASES)
def test_a_choice_cell_takes_the_code_or_the_templates_label(key, code, label):
    by_code = inventory._row_case(reservoir(**FRACTIONS, **{key: code}))
    by_label = inventory._row_case(reservoir(**FRACTIONS, **{key: label}))
    assert by_code["projection"][key] == by_label["projection"][key] == code


def test_choice_labels_run_as_their_codes(tmp_path):
    chosen = {key: entries[-1] for key, entries in CHOICES.items()}
    by_code = reservoir(**FRACTIONS, **{key: code for key, (code, _) in chosen.items()})
    by_label = reservoir(**FRACTIONS, **{key: label for key, (_, label) in chosen.items()})
    first, second = run(tmp_path, [by_code, by_label])
    assert first["error"] == "" and outcome(first) == outcome(second)


def test_the_uncertainty_options_are_read_by_their_keys(tmp_path):
    seeded = [reservoir(seed="7", load_cv="0.5"), reservoir(seed="7", load_cv="0.5"), reservoir(seed="8", load_cv="0.5")]
    a, b, c = run(tmp_path, seeded)
    assert a["error"] == "" and outcome(a) == outcome(b) and outcome(a) != outcome(c)
    case = inventory._row_case(reservoir(seed="7", load_multipliers="1;1.1，0.9"))
    assert case["uncertainty"]["seed"] == "7" and "seed" not in case["projection"]
    assert [float(v) for v in case["uncertainty"]["load_multipliers"]] == [1.0, 1.1, 0.9]


def test_the_summary_has_its_records_columns(tmp_path):
    (row,) = run(tmp_path, [reservoir()])
    with open(tmp_path / "out" / "inventory.csv", encoding="utf-8-sig", newline="") as handle:
        header = next(csv.reader(handle))
    fields = RECORDS["inventory_summary"]
    fixed = [key for key, *_, kind in fields if kind != "table"]
    (table,) = [key for key, *_, kind in fields if kind == "table"]
    assert header[:len(fixed)] == fixed
    assert header[len(fixed):] and all(column.startswith(table + "_") for column in header[len(fixed):])
    assert [int(column[len(table) + 1:]) for column in header[len(fixed):]] == [10, 20, 30]
    for key, *_, kind in fields:
        if kind == "whole" and row[key] is not None:
            assert isinstance(row[key], int), key
        elif kind == "text":
            assert isinstance(row[key], str), key
