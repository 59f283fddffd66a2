"""The operation "sedimentation.projection-uncertainty": the case read as the
projection reads it, its "uncertainty" options passed on, the backend's answer
as plain data, and refusals that leave the payload as it was."""

from __future__ import annotations

import copy
import json

import pytest
from hypothesis import given, settings, strategies as st

import _corvane
from sediment_backend.curve import make_curve
from sediment_backend.projection import project_uncertainty

OPERATION = "sedimentation.projection-uncertainty"


@pytest.fixture
def case(worked_curve_payload):
    return {
        "project_name": "示例水库",
        "sedimentation_years": 30,
        "curve": worked_curve_payload,
        "distribution": {"normal_level_m": 108.0, "reservoir_type": None},
        "detanor": {"annual_inflow_wan_m3": 520.0},
        "projection": {"annual_sediment_load_wan_t": 3.0, "clay_fraction": 0.3, "silt_fraction": 0.5,
                       "sand_fraction": 0.2, "operation_type": 2, "years": 25, "report_every_years": 10,
                       "dead_storage_level_m": 104.0},
        "uncertainty": {"samples": 200, "seed": 7, "load_cv": 0.25, "density_cv": 0.1, "threads": 2},
    }


def backend(curve_payload, **options):
    result = project_uncertainty(make_curve(**curve_payload), 108.0, 3.0, 520.0, 25, clay_fraction=0.3,
                                 silt_fraction=0.5, sand_fraction=0.2, operation_type=2, report_every_years=10,
                                 dead_storage_level_m=104.0, **options)
    result["multipliers"] = {k: v.tolist() for k, v in result["multipliers"].items()}
    result["percentiles"] = list(result["percentiles"])
    return result


def test_result_is_the_backends_analysis_of_the_case_as_plain_data(plugin, case, worked_curve_payload):
    before = copy.deepcopy(case)
    result = plugin.invoke_secure(OPERATION, case)
    assert list(result) == ["module_version", "generated_at", "project_name", "uncertainty", "warnings"]
    assert result["project_name"] == "示例水库"
    expected = backend(worked_curve_payload, samples=200, seed=7, load_cv=0.25, density_cv=0.1, threads=2)
    assert result["uncertainty"] == expected
    assert json.loads(json.dumps(result["uncertainty"])) == result["uncertainty"]
    assert case == before


def test_options_read_from_a_workbook_and_the_defaults(plugin, case, worked_curve_payload):
    case["uncertainty"] = {"samples": "50", "seed": "3", "inflow_cv": "", "load_multipliers": [1.2] * 50}
    got = plugin.invoke_secure(OPERATION, case)["uncertainty"]
    assert got == backend(worked_curve_payload, samples=50, seed=3, load_multipliers=[1.2] * 50) | {
        "threads": got["threads"]}
    del case["uncertainty"]
    got = plugin.invoke_secure(OPERATION, case)["uncertainty"]
    assert got["samples"] == 1000 and got["seed"] == 0
    assert got["multipliers"] == backend(worked_curve_payload)["multipliers"]


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"sample": 100}, "不确定性分析选项（uncertainty）中有未知选项：sample。"),
        ([("samples", 10)], "不确定性分析选项（uncertainty）必须为映射（字典）。"),
        ({"samples": "很多"}, "抽样次数（samples）必须填写数字。"),
        ({"load_cv": True}, "入库沙量变差系数（load_cv）必须填写数字。"),
        ({"samples": 0}, "抽样次数（samples）必须为1～100000的整数。"),
        ({"seed": "1.5"}, "随机种子（seed）必须为0～18446744073709551615的整数。"),
        ({"density_cv": -1}, "干密度变差系数（density_cv）必须为不小于0的有限数。"),
        ({"samples": 2, "inflow_multipliers": [1.0]}, "入库水量倍比序列（inflow_multipliers）的长度（1）必须等于抽样次数（samples）2。"),
        ({"samples": 2, "inflow_multipliers": "1,2"}, "入库水量倍比序列（inflow_multipliers）必须为一维数值序列。"),
    ],
)
def test_bad_options_are_refused_and_the_payload_left_unchanged(plugin, case, options, message):
    case["uncertainty"] = options
    before = copy.deepcopy(case)
    with pytest.raises(ValueError) as raised:
        plugin.invoke_secure(OPERATION, case)
    assert str(raised.value) == message
    assert case == before


def test_projection_inputs_are_refused_as_the_projection_refuses_them(plugin, case):
    del case["projection"]["annual_sediment_load_wan_t"]
    with pytest.raises(ValueError) as raised:
        plugin.invoke_secure(OPERATION, case)
    with pytest.raises(ValueError) as single:
        plugin.invoke_secure("sedimentation.projection", case)
    assert str(raised.value) == str(single.value)


JUNK = st.one_of(
    st.none(), st.booleans(), st.integers(-(10**20), 10**20), st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from(["", "1.5", "nan", "3", "自动"]), st.lists(st.floats(allow_nan=True), max_size=4),
    st.dictionaries(st.text(max_size=2), st.integers(), max_size=2),
)
OPTIONS = ["samples", "seed", "load_cv", "inflow_cv", "density_cv", "load_multipliers", "inflow_multipliers",
           "density_multipliers", "threads"]


@settings(max_examples=60, deadline=None)
@given(damage=st.dictionaries(st.sampled_from(OPTIONS), JUNK, max_size=4))
def test_damaged_options_answer_plain_data_or_a_handled_error(damage):
    case = {
        "curve": {"elevation_m": [100.0, 102.0, 104.0, 106.0, 108.0, 110.0],
                  "area_km2": [0.0, 0.05, 0.12, 0.2, 0.3, 0.42],
                  "capacity_wan_m3": [0.0, 5.0, 22.0, 54.0, 104.0, 176.0]},
        "distribution": {"normal_level_m": 108.0},
        "detanor": {"annual_inflow_wan_m3": 520.0},
        "projection": {"annual_sediment_load_wan_t": 3.0, "dry_density_t_m3": 1.2, "years": 5},
        "uncertainty": {"samples": 4, **damage},
    }
    before = copy.deepcopy(case)
    try:
        result = _corvane.create_module().invoke_secure(OPERATION, case)
    except ValueError as error:
        assert str(error).isascii() is False  # a Chinese sentence
    else:
        u = result["uncertainty"]
        assert len(u["sample_half_life_years"]) == u["samples"]
    assert repr(case) == repr(before)


@pytest.mark.parametrize(
    ("filled", "expected"),
    [
        ({}, None),
        ({"uncertainty_samples": 40}, {"samples": 40}),
        ({"uncertainty_seed": "7", "load_cv": 0.2, "density_cv": "0"}, {"seed": 7, "load_cv": 0.2, "density_cv": 0.0}),
    ],
)
def test_the_templates_uncertainty_fields_are_the_cases_options(tmp_path, filled, expected):
    import base64

    from sediment_backend.template import SAMPLE_CURVE, build_template, fill_template

    projection = {"annual_sediment_load_wan_t": 2.0, "dry_density_t_m3": 1.2, "years": 30, **filled}
    path = tmp_path / "case.xlsx"
    parameters = {"normal_level_m": 108, "target_volume_wan_m3": 40, "annual_inflow_wan_m3": 520}
    fill_template(build_template(projection=True), parameters, SAMPLE_CURVE, projection=projection).save(path)
    plugin = _corvane.create_module()
    case = plugin.invoke_secure("io.import-xlsx", {"content_base64": base64.b64encode(path.read_bytes()).decode()})
    case = case["input"]
    assert case.get("uncertainty") == expected
    u = plugin.invoke_secure(OPERATION, case)["uncertainty"]
    options = expected or {}
    assert u["samples"] == options.get("samples", 1000) and u["seed"] == options.get("seed", 0)
    assert u["coefficients_of_variation"] == {"load": options.get("load_cv", 0.3), "inflow": 0.1,
                                              "density": options.get("density_cv", 0.15)}
