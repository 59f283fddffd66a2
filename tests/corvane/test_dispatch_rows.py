"""Operations of the plug-in that classify, distribute, place the delta and run the full case."""

from __future__ import annotations

import copy
import dataclasses
import json

import pytest

import worked_example as W
from sediment_backend.curve import make_curve
from sediment_backend.shapes import distribute_simplified_shape

TARGET = W.TARGET_VOLUME_WAN_M3
STATIONS = [
    {"distance_m": 0, "bed_elevation_m": 100, "effective_width_m": 50},
    {"distance_m": 600, "bed_elevation_m": 100, "effective_width_m": 50},
    {"distance_m": 1000, "bed_elevation_m": 100, "effective_width_m": 50},
]
DELTA = {"stations": STATIONS, "target_volume_m3": 45000, "pivot_elevation_m": 103, "topset_slope": "0"}


def plain(value) -> bool:
    """Whether value holds only dicts with str keys, lists and scalars."""
    if isinstance(value, dict):
        return type(value) is dict and all(type(k) is str and plain(v) for k, v in value.items())
    if isinstance(value, list):
        return type(value) is list and all(plain(v) for v in value)
    return value is None or isinstance(value, (str, int, float, bool))


# ---- classification.reservoir


def test_classification_of_the_worked_example(plugin, worked_curve_payload):
    result = plugin.invoke_secure("classification.reservoir", {"curve": worked_curve_payload, "normal_level_m": "108"})
    assert list(result) == ["reservoir_type", "name", "regression_slope_b", "shape_exponent_m", "r_squared"]
    assert result["reservoir_type"] == 3
    assert result["regression_slope_b"] == pytest.approx(0.457489, abs=1e-6)
    assert result["r_squared"] == pytest.approx(0.999810, abs=1e-6)


# ---- distribution.empirical


def test_empirical_distribution_of_the_worked_example(plugin, worked_curve_payload):
    payload = {"curve": worked_curve_payload, "normal_level_m": 108, "target_volume_wan_m3": TARGET,
               "reservoir_type": "auto"}
    result = plugin.invoke_secure("distribution.empirical", payload)
    assert plain(result)
    assert result["status"] == "ok" and result["zero_capacity_elevation_m"] == pytest.approx(W.ZERO_ELEVATION_M, abs=1e-6)
    assert result["classification"]["reservoir_type"] == 3
    rows = result["distribution"]["rows"]
    assert [row["elevation_m"] for row in rows] == worked_curve_payload["elevation_m"]
    assert rows[3]["revised_capacity_wan_m3"] == pytest.approx(16.169137, abs=1e-6)
    assert "method_code" not in result


def test_empirical_infeasible_target_is_a_result(plugin, worked_curve_payload):
    payload = {"curve": worked_curve_payload, "normal_level_m": 108, "target_volume_wan_m3": 10}
    result = plugin.invoke_secure("distribution.empirical", payload)
    assert result["status"] == "infeasible" and result["distribution"] is None
    assert result["message"] == "目标淤积量10.000万m³不在类型3的物理可行范围16.786～104.000万m³内。"


# ---- distribution.shape


def expected_shape(curve, shape, exponent=None, target=TARGET):
    record = distribute_simplified_shape(make_curve(*curve.values()), 108.0, target, shape, exponent)
    return json.loads(json.dumps(dataclasses.asdict(record)))


@pytest.mark.parametrize(
    ("names", "shape"),
    [
        ({"method": "", "shape": "  v_shape "}, "v_shape"),
        ({"method": None, "shape": "elongated_taper"}, "elongated_taper"),
        ({"method": 0, "shape": "v_shape"}, "v_shape"),
        ({"method": "elongated_taper\t", "shape": "v_shape"}, "elongated_taper"),
        ({"shape": "v_shape"}, "v_shape"),
    ],
)
def test_shape_name_is_the_first_truthy_of_method_and_shape(plugin, worked_curve_payload, names, shape):
    payload = dict(names, curve=worked_curve_payload, normal_level_m=108, target_volume_wan_m3=TARGET)
    result = plugin.invoke_secure("distribution.shape", payload)
    assert plain(result)
    assert result == expected_shape(worked_curve_payload, shape)


def test_shape_exponent_is_optional_float(plugin, worked_curve_payload):
    payload = {"method": "v_shape", "curve": worked_curve_payload, "normal_level_m": 108,
               "target_volume_wan_m3": 30, "shape_exponent": "2"}
    assert plugin.invoke_secure("distribution.shape", payload) == expected_shape(
        worked_curve_payload, "v_shape", 2.0, 30
    )
    payload["shape_exponent"] = ""
    assert plugin.invoke_secure("distribution.shape", payload) == expected_shape(worked_curve_payload, "v_shape",
                                                                                  None, 30)


@pytest.mark.parametrize("names", [{"method": "V_Shape"}, {"method": " ", "shape": ""}, {}], ids=repr)
def test_shape_name_is_passed_on_unchecked(plugin, worked_curve_payload, names):
    payload = dict(names, curve=worked_curve_payload, normal_level_m=108, target_volume_wan_m3=TARGET)
    with pytest.raises(ValueError, match="^简化淤积形态必须为 v_shape 或 elongated_taper。$"):
        plugin.invoke_secure("distribution.shape", payload)


def test_shape_name_is_read_before_the_curve(plugin):
    class Unprintable:
        def __str__(self):
            raise LookupError("名称无法转换")

    with pytest.raises(LookupError, match="名称无法转换"):
        plugin.invoke_secure("distribution.shape", {"method": Unprintable()})


# ---- reading order of the curve operations


@pytest.mark.parametrize(
    ("operation", "present", "missing"),
    [
        ("classification.reservoir", {}, "curve"),
        ("classification.reservoir", {"curve"}, "normal_level_m"),
        ("distribution.empirical", {"normal_level_m", "target_volume_wan_m3"}, "curve"),
        ("distribution.empirical", {"curve", "target_volume_wan_m3"}, "normal_level_m"),
        ("distribution.empirical", {"curve", "normal_level_m"}, "target_volume_wan_m3"),
        ("distribution.shape", {"normal_level_m", "target_volume_wan_m3"}, "curve"),
        ("distribution.shape", {"curve"}, "normal_level_m"),
        ("distribution.shape", {"curve", "normal_level_m"}, "target_volume_wan_m3"),
    ],
)
def test_first_missing_key_is_reported(plugin, worked_curve_payload, operation, present, missing):
    full = {"curve": worked_curve_payload, "normal_level_m": 108, "target_volume_wan_m3": TARGET, "method": "v_shape"}
    payload = {key: value for key, value in full.items() if key in present or key == "method"}
    with pytest.raises(KeyError) as caught:
        plugin.invoke_secure(operation, payload)
    assert caught.value.args == (missing,)


def test_curve_errors_come_from_the_curve(plugin, worked_curve_payload):
    worked_curve_payload["elevation_m"][2] = 101.0
    worked_curve_payload["elevation_m"][1] = 101.0
    with pytest.raises(ValueError, match="^高程必须严格递增。$"):
        plugin.invoke_secure("distribution.empirical", {"curve": worked_curve_payload})
    with pytest.raises(TypeError, match="^curve 必须是对象$"):
        plugin.invoke_secure("classification.reservoir", {"curve": "100,102"})


# ---- delta.geometric


def test_delta_operation_returns_the_converted_solver_result(plugin):
    result = plugin.invoke_secure("delta.geometric", copy.deepcopy(DELTA))
    assert plain(result)
    assert result["status"] == "ok" and result["computed_volume_m3"] == pytest.approx(45000.0, rel=1e-9)
    assert result["pivot_distance_m"] == pytest.approx(300.0, rel=1e-8)


@pytest.mark.parametrize(
    ("payload", "error", "message"),
    [
        ({}, TypeError, "stations 必须是数组"),
        ({"enabled": True}, TypeError, "stations 必须是数组"),
        (dict(DELTA, stations=[STATIONS[0], "x"]), TypeError, "stations 第2项必须是对象"),
        (dict(DELTA, stations=[{"distance_m": 0}]), KeyError, "'bed_elevation_m'"),
        ({"stations": STATIONS}, KeyError, "'target_volume_m3'"),
        (dict(DELTA, pivot_elevation_m="high"), ValueError, "could not convert string to float: 'high'"),
        (dict(DELTA, stations=[]), ValueError, "三角洲纵剖面至少需要两个断面。"),
        (dict(DELTA, target_volume_m3=0), ValueError, "三角洲目标体积必须大于0。"),
    ],
    ids=["no stations", "enabled is not read", "station not a mapping", "station key", "target missing",
         "pivot word", "no stations to solve", "solver refuses"],
)
def test_delta_operation_errors_reach_the_caller(plugin, payload, error, message):
    with pytest.raises(error) as caught:
        plugin.invoke_secure("delta.geometric", payload)
    assert str(caught.value) == message


def test_delta_operation_ignores_enabled_false(plugin):
    assert plugin.invoke_secure("delta.geometric", dict(DELTA, enabled=False))["status"] == "ok"


# ---- sedimentation.full-case


def test_full_case_operation_returns_the_full_case(plugin, worked_curve_payload):
    import _corvane

    payload = {
        "curve": worked_curve_payload,
        "distribution": {"normal_level_m": 108, "target_volume_wan_m3": TARGET},
        "detanor": {"method": "chen", "settling_velocity_m_s": 0.0005, "discharge_m3_s": 120, "surface_area_km2": 0.3},
        "delta": copy.deepcopy(DELTA),
    }
    result = plugin.invoke_secure("sedimentation.full-case", payload)
    assert plain(result)
    assert result["input_check"] == {"status": "ok", "issues": []}
    direct = _corvane._calculate_full_case(payload)
    del result["generated_at"], direct["generated_at"]
    assert result == direct


def test_full_case_operation_errors_reach_the_caller(plugin, worked_curve_payload):
    with pytest.raises(KeyError, match="distribution"):
        plugin.invoke_secure("sedimentation.full-case", {"curve": worked_curve_payload})
