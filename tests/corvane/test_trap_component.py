"""The trap efficiency component of the full case."""

from __future__ import annotations

import math
import types

import pytest

import _corvane
from sediment_backend.detanor import brune_detanor, chen_detanor

component = _corvane._calculate_trap_component

OFF = {"status": "not_configured", "message": "未启用拦沙效率计算。"}
NO_BRUNE = {"status": "not_configured", "message": "未填写 Brune 计算参数。"}
NO_CHEN = {"status": "not_configured", "message": "未填写 Chen 计算参数。"}
BAD_METHOD = {"status": "failed", "message": "拦沙效率方法必须为 Brune 或 Chen。"}

BRUNE_KEYS = ["status", "method", "efficiency", "ratio_name", "ratio_value", "parameters", "message"]


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        (None, OFF),
        ("brune", OFF),
        ([("method", "brune")], OFF),
        ({"enabled": False, "reservoir_capacity_wan_m3": 50, "annual_inflow_wan_m3": 100}, OFF),
        ({}, NO_BRUNE),
        ({"enabled": "true"}, NO_BRUNE),
        ({"enabled": 1}, NO_BRUNE),
        ({"enabled": 0}, NO_BRUNE),
        ({"enabled": None, "reservoir_capacity_wan_m3": "", "annual_inflow_wan_m3": None}, NO_BRUNE),
        ({"method": "", "reservoir_capacity_wan_m3": 0.0, "annual_inflow_wan_m3": "0"}, NO_BRUNE),
        ({"reservoir_capacity_wan_m3": 0, "brune_a_percent": None}, NO_BRUNE),
        ({"method": "chen"}, NO_CHEN),
        ({"method": " Chen ", "settling_velocity_m_s": 0, "discharge_m3_s": "0", "surface_area_km2": 0.0}, NO_CHEN),
        ({"method": "other", "reservoir_capacity_wan_m3": 50, "annual_inflow_wan_m3": 100}, BAD_METHOD),
        ({"method": "brune chen"}, BAD_METHOD),
        ({"method": 5}, BAD_METHOD),
        ({"enabled": True, "method": "unknown"}, BAD_METHOD),
    ],
    ids=[
        "none",
        "text",
        "list of pairs",
        "enabled False",
        "empty mapping",
        "enabled as text",
        "enabled 1",
        "enabled 0",
        "falsy parameters",
        "zero parameters",
        "bad a is never read",
        "chen empty",
        "chen zeros",
        "unknown method",
        "two methods",
        "number as method",
        "forced unknown method",
    ],
)
def test_component_states_without_a_calculation(data, expected):
    result = component(data)
    assert result == expected
    assert list(result) == list(expected)


def brune_done(c, i, a=97.0, b=6.42):
    return {
        "status": "ok",
        "method": "Brune",
        "efficiency": brune_detanor(c, i, a, b),
        "ratio_name": "库容/多年平均年入库水量",
        "ratio_value": c / i,
        "parameters": {"reservoir_capacity_wan_m3": c, "annual_inflow_wan_m3": i, "brune_a_percent": a, "brune_b": b},
        "message": "Brune 拦沙效率计算完成。",
    }


def chen_done(w, q, a):
    return {
        "status": "ok",
        "method": "Chen",
        "efficiency": chen_detanor(w, q, a),
        "ratio_name": "临界流速 Q/As",
        "ratio_value": q / (a * 1_000_000),
        "parameters": {"settling_velocity_m_s": w, "discharge_m3_s": q, "surface_area_km2": a},
        "message": "Chen 拦沙效率计算完成。",
    }


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        ({"reservoir_capacity_wan_m3": 50, "annual_inflow_wan_m3": 100}, brune_done(50.0, 100.0)),
        (
            {"method": "BRUNE", "reservoir_capacity_wan_m3": "5", "annual_inflow_wan_m3": "250.5"},
            brune_done(5.0, 250.5),
        ),
        (
            {"reservoir_capacity_wan_m3": 0, "annual_inflow_wan_m3": 80, "brune_a_percent": "100", "brune_b": 3},
            brune_done(0.0, 80.0, 100.0, 3.0),
        ),
        (
            {"method": " CHEN  ", "settling_velocity_m_s": 0.0001, "discharge_m3_s": 100, "surface_area_km2": 2},
            chen_done(0.0001, 100.0, 2.0),
        ),
        ({"method": "chen", "discharge_m3_s": 1000, "surface_area_km2": "10"}, chen_done(0.0, 1000.0, 10.0)),
        (
            types.MappingProxyType({"enabled": True, "reservoir_capacity_wan_m3": 1, "annual_inflow_wan_m3": 4}),
            brune_done(1.0, 4.0),
        ),
    ],
    ids=["brune ints", "brune text numbers", "brune own a and b", "chen", "chen without velocity", "mapping proxy"],
)
def test_component_done(data, expected):
    result = component(data)
    assert result == expected
    assert list(result) == list(expected) and list(result["parameters"]) == list(expected["parameters"])
    assert all(type(value) is float for value in result["parameters"].values())
    assert type(result["ratio_value"]) is float


def test_documented_ratios():
    brune = component({"reservoir_capacity_wan_m3": 50, "annual_inflow_wan_m3": 100})
    assert brune["ratio_value"] == 0.5
    assert brune["parameters"]["brune_a_percent"] == 97.0 and brune["parameters"]["brune_b"] == 6.42
    assert brune["efficiency"] == pytest.approx(97.0 * (1 - 2 * math.exp(-6.42 * 0.5**0.35)) / 100)
    chen = component({"method": "chen", "settling_velocity_m_s": 0.001, "discharge_m3_s": 100, "surface_area_km2": 2})
    assert chen["ratio_value"] == pytest.approx(0.00005, rel=1e-15)
    assert chen["efficiency"] == pytest.approx(1 - math.exp(-0.001 / 0.00005))


class FloatRaises:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


@pytest.mark.parametrize(
    ("data", "method", "message"),
    [
        ({"enabled": True}, "Brune", "多年平均年入流量必须大于0。"),
        ({"enabled": True, "method": "chen"}, "Chen", "流量和水面面积必须大于0。"),
        ({"reservoir_capacity_wan_m3": -1}, "Brune", "水库库容不能为负数。"),
        ({"reservoir_capacity_wan_m3": math.nan}, "Brune", "多年平均年入流量必须大于0。"),
        ({"reservoir_capacity_wan_m3": 5, "annual_inflow_wan_m3": 10, "brune_a_percent": 0}, "Brune",
         "Brune参数a应在0～100之间，b必须大于0。"),
        ({"reservoir_capacity_wan_m3": 5, "annual_inflow_wan_m3": 10, "brune_a_percent": None}, "Brune",
         "float() argument must be a string or a real number, not 'NoneType'"),
        ({"reservoir_capacity_wan_m3": 5, "annual_inflow_wan_m3": 10, "brune_b": ""}, "Brune",
         "could not convert string to float: ''"),
        ({"reservoir_capacity_wan_m3": 5, "annual_inflow_wan_m3": 10, "brune_b": FloatRaises(ValueError("坏的b"))},
         "Brune", "坏的b"),
        ({"method": "chen", "settling_velocity_m_s": -0.1, "discharge_m3_s": 0}, "Chen", "沉速不能为负数。"),
        ({"method": "chen", "settling_velocity_m_s": 0.1, "discharge_m3_s": 10}, "Chen", "流量和水面面积必须大于0。"),
    ],
    ids=[
        "forced brune zeros",
        "forced chen zeros",
        "negative capacity",
        "nan counts as filled",
        "a out of range",
        "a present as None",
        "b empty text",
        "b conversion value error",
        "negative velocity first",
        "chen zero area",
    ],
)
def test_refused_inputs_become_failed_components(data, method, message):
    result = component(data)
    assert result == {"status": "failed", "method": method, "message": message}
    assert list(result) == ["status", "method", "message"]


@pytest.mark.parametrize(
    ("data", "error"),
    [
        ({"reservoir_capacity_wan_m3": "word"}, ValueError),
        ({"reservoir_capacity_wan_m3": 5, "annual_inflow_wan_m3": [1]}, TypeError),
        ({"method": "chen", "settling_velocity_m_s": "fast"}, ValueError),
        ({"method": "chen", "discharge_m3_s": {"q": 1}}, TypeError),
        ({"method": "chen", "surface_area_km2": "2 km2"}, ValueError),
        ({"reservoir_capacity_wan_m3": 5, "annual_inflow_wan_m3": 10, "brune_a_percent": FloatRaises(ZeroDivisionError())},
         ZeroDivisionError),
        ({"method": "chen", "discharge_m3_s": FloatRaises(RuntimeError("boom"))}, RuntimeError),
    ],
    ids=["capacity word", "inflow list", "velocity word", "discharge mapping", "area text", "a other error",
         "discharge other error"],
)
def test_conversion_errors_outside_the_formula_propagate(data, error):
    with pytest.raises(error):
        component(data)


def test_component_does_not_change_its_input():
    data = {"method": " Chen ", "settling_velocity_m_s": "0.001", "discharge_m3_s": 100, "surface_area_km2": 2}
    before = dict(data)
    component(data)
    assert data == before


def full_case_with(curve, detanor):
    """The full case of the worked example with this trap efficiency input."""
    payload = {
        "curve": curve,
        "distribution": {"normal_level_m": 108, "target_volume_wan_m3": 41.6617257},
        "detanor": detanor,
    }
    return _corvane.create_module().invoke_secure("sedimentation.full-case", payload)


# Text spellings of non-finite numbers reach the formulas through float():
# each is refused there, and only the trap efficiency component fails.
@pytest.mark.parametrize(
    ("detanor", "method", "message"),
    [
        ({"reservoir_capacity_wan_m3": "nan", "annual_inflow_wan_m3": 100}, "Brune", "水库库容必须为有限数值。"),
        ({"reservoir_capacity_wan_m3": 50, "annual_inflow_wan_m3": "inf"}, "Brune", "多年平均年入流量必须为有限数值。"),
        ({"reservoir_capacity_wan_m3": 50, "annual_inflow_wan_m3": 100, "brune_b": math.inf}, "Brune",
         "Brune参数b必须为有限数值。"),
        ({"method": "chen", "settling_velocity_m_s": math.nan, "discharge_m3_s": 100, "surface_area_km2": 2}, "Chen",
         "沉速必须为有限数值。"),
        ({"method": "chen", "settling_velocity_m_s": 0.001, "discharge_m3_s": 100, "surface_area_km2": "Infinity"},
         "Chen", "流量和水面面积必须为有限数值。"),
    ],
)
def test_non_finite_inputs_fail_only_the_component_of_a_full_case(worked_curve_payload, detanor, method, message):
    result = full_case_with(worked_curve_payload, detanor)
    assert result["detanor"] == {"status": "failed", "method": method, "message": message}
    assert result["distribution"]["status"] == "ok"
    assert {"severity": "error", "section": "拦沙效率", "message": message} in result["input_check"]["issues"]


# Finite inputs whose ratio, as the component reports it or the formula
# needs it, lies beyond a double: the component fails with a Chinese sentence
# instead of reporting an infinite ratio or raising the formula's zero
# division out of the full case.
BRUNE_RATIO_BEYOND = "“库容/多年平均年入库水量”超出数值范围，请检查输入数值的量级。"


@pytest.mark.parametrize(
    ("detanor", "method", "message"),
    [
        ({"reservoir_capacity_wan_m3": 1e308, "annual_inflow_wan_m3": 1e-308}, "Brune", BRUNE_RATIO_BEYOND),
        ({"reservoir_capacity_wan_m3": 1e300, "annual_inflow_wan_m3": 5e-324}, "Brune", BRUNE_RATIO_BEYOND),
        ({"method": "chen", "settling_velocity_m_s": 0.001, "discharge_m3_s": 1e308, "surface_area_km2": 1e-300},
         "Chen", "“临界流速 Q/As”超出数值范围，请检查输入数值的量级。"),
        # The surface loading underflows to zero: the formula's zero division.
        ({"method": "chen", "settling_velocity_m_s": 0.01, "discharge_m3_s": 1e-291, "surface_area_km2": 1e128},
         "Chen", "流量与水面面积相差悬殊，表面负荷下溢为0，无法计算 Chen 拦沙效率。"),
    ],
)
def test_a_ratio_beyond_a_double_fails_the_component(worked_curve_payload, detanor, method, message):
    assert component(detanor) == {"status": "failed", "method": method, "message": message}
    result = full_case_with(worked_curve_payload, detanor)
    assert result["detanor"] == {"status": "failed", "method": method, "message": message}
    assert result["distribution"]["status"] == "ok"


@pytest.mark.parametrize(
    ("operation", "payload", "message"),
    [
        ("detanor.brune", {"reservoir_capacity": "nan", "annual_inflow_volume": 100}, "水库库容必须为有限数值。"),
        ("detanor.chen", {"settling_velocity_m_s": "inf", "discharge_m3_s": 100, "surface_area_km2": 2},
         "沉速必须为有限数值。"),
    ],
)
def test_direct_operations_refuse_non_finite_inputs(operation, payload, message):
    with pytest.raises(ValueError) as info:
        _corvane.create_module().invoke_secure(operation, payload)
    assert str(info.value) == message
