"""The projection operation reads a list field given as a text by the one rule
for lists of numbers (commas, semicolons or white space, also full-width), as
the template and the inventory's CSV cells do."""

from __future__ import annotations

import copy

import pytest

from sediment_backend.projection import RECORDS

LABELS = {key: label for key, label, *_ in RECORDS["projection_input"]}


@pytest.fixture
def case(worked_curve_payload):
    return {
        "project_name": "示例水库",
        "sedimentation_years": 30,
        "curve": worked_curve_payload,
        "distribution": {"normal_level_m": 108.0, "target_volume_wan_m3": 40.0, "method": "empirical",
                         "reservoir_type": None, "shape_exponent": None},
        "detanor": {"method": "brune", "reservoir_capacity_wan_m3": 104.0, "annual_inflow_wan_m3": 520.0},
        "projection": {"annual_sediment_load_wan_t": 3.0, "dry_density_t_m3": 1.3, "years": 4,
                       "report_every_years": 2},
    }


def project(plugin, case, **projection):
    case["projection"].update(projection)
    return plugin.invoke_secure("sedimentation.projection", case)["projection"]


@pytest.mark.parametrize(("text", "values"), [
    ("50;75", [50, 75]), ("50,75", [50, 75]), ("50 75", [50, 75]), ("50；75", [50, 75]), ("50，75、90", [50, 75, 90]),
    ("50\u300075", [50, 75]), (" 50 ,; 75 ", [50, 75]), ("75", [75]),
])
def test_thresholds_as_a_text_are_the_same_as_the_list(plugin, case, text, values):
    given = project(plugin, copy.deepcopy(case), loss_thresholds_percent=text)
    listed = project(plugin, copy.deepcopy(case), loss_thresholds_percent=values)
    assert list(given["threshold_years"]) == [str(v) for v in values]
    assert given["threshold_years"] == listed["threshold_years"]


@pytest.mark.parametrize("key", ["annual_sediment_load_series_wan_t", "annual_inflow_series_wan_m3"])
def test_a_series_as_a_text_is_the_same_as_the_list(plugin, case, key):
    values = [2.0, 3.5, 1e1, 4.25]
    given = project(plugin, copy.deepcopy(case), **{key: "2；3.5 1e1,4.25"})
    listed = project(plugin, copy.deepcopy(case), **{key: values})
    assert given[key] == listed[key] == values
    assert given["rows"] == listed["rows"]


@pytest.mark.parametrize("key", ["loss_thresholds_percent", "annual_sediment_load_series_wan_t"])
@pytest.mark.parametrize("text", ["50;x", "50 七十五", "50,75%"])
def test_an_item_that_is_no_number_is_refused_naming_the_field(plugin, case, key, text):
    case["projection"][key] = text
    before = copy.deepcopy(case)
    with pytest.raises(ValueError) as raised:
        plugin.invoke_secure("sedimentation.projection", case)
    assert str(raised.value) == f"{LABELS[key]}（{key}）必须填写数字列表。"
    assert raised.value.__cause__ is not None
    assert case == before
