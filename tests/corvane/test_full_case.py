"""The full case: capacity distribution, trap efficiency and geometric delta with the input check."""

from __future__ import annotations

import collections.abc
import copy
import datetime
import json
import re
import time

import pytest

import _corvane
from sediment_backend.detanor import brune_detanor, chen_detanor

full_case = _corvane._calculate_full_case

TARGET = 41.6617257
# Rows of the worked example at h0 = 104 m: elevation, sediment area, sediment volume, revised area, revised capacity.
WORKED_ROWS = [
    (100.0, 0.0, 0.0, 0.0, 0.0),
    (102.0, 0.05, 5.0, 0.0, 0.0),
    (104.0, 0.12, 22.0, 0.0, 0.0),
    (106.0, 0.038309, 37.830863, 0.161691, 16.169137),
    (108.0, 0.0, 41.661726, 0.3, 62.338274),
    (110.0, 0.0, 41.661726, 0.42, 134.338274),
]

BRUNE = {"method": "brune", "reservoir_capacity_wan_m3": 104, "annual_inflow_wan_m3": 2500}
CHEN = {"method": "Chen", "settling_velocity_m_s": 0.0005, "discharge_m3_s": 120, "surface_area_km2": 0.3}
# A flat bed at 100 m, 50 m wide: a horizontal topset at 103 m holds 150 m³ per metre of profile.
STATIONS = [
    {"distance_m": 0, "bed_elevation_m": 100, "effective_width_m": 50},
    {"distance_m": "400", "bed_elevation_m": 100.0, "effective_width_m": 50},
    {"distance_m": 1000, "bed_elevation_m": 100, "effective_width_m": "50"},
]
DELTA = {"stations": STATIONS, "target_volume_m3": 60000, "pivot_elevation_m": 103, "topset_slope": 0}

NOT_ENABLED = "未启用几何三角洲计算。"
NO_PROFILE = "未填写三角洲纵剖面。"


@pytest.fixture
def payload(worked_curve_payload):
    return {
        "project_name": "示例水库",
        "sedimentation_years": 50,
        "curve": worked_curve_payload,
        "distribution": {"method": "empirical", "normal_level_m": 108, "target_volume_wan_m3": TARGET},
        "detanor": dict(BRUNE),
        "delta": copy.deepcopy(DELTA),
    }


@pytest.fixture
def minimal(worked_curve_payload):
    return {"curve": worked_curve_payload, "distribution": {"normal_level_m": 108, "target_volume_wan_m3": TARGET}}


def test_complete_case_has_three_ok_components(payload):
    result = full_case(payload)
    assert list(result) == [
        "module_version",
        "generated_at",
        "project_name",
        "sedimentation_years",
        "input_check",
        "distribution",
        "detanor",
        "delta",
    ]
    assert result["module_version"] == "1.1.0"
    assert result["project_name"] == "示例水库" and result["sedimentation_years"] == 50
    assert result["input_check"] == {"status": "ok", "issues": []}
    assert json.loads(json.dumps(result)) == result

    distribution = result["distribution"]
    assert distribution["status"] == "ok" and distribution["method_code"] == "empirical"
    assert distribution["zero_capacity_elevation_m"] == pytest.approx(104.0, abs=1e-6)
    assert distribution["classification"]["reservoir_type"] == 3
    rows = distribution["distribution"]["rows"]
    assert isinstance(rows, list)
    for row, expected in zip(rows, WORKED_ROWS, strict=True):
        got = (row[k] for k in ("elevation_m", "sediment_area_km2", "sediment_volume_wan_m3", "revised_area_km2",
                                "revised_capacity_wan_m3"))
        assert tuple(got) == pytest.approx(expected, abs=1e-6)

    detanor = result["detanor"]
    assert detanor["status"] == "ok" and detanor["method"] == "Brune"
    assert detanor["efficiency"] == brune_detanor(104.0, 2500.0)
    assert detanor["ratio_value"] == 104.0 / 2500.0

    delta = result["delta"]
    assert delta["status"] == "ok"
    assert delta["computed_volume_m3"] == pytest.approx(60000.0, rel=1e-9)
    assert isinstance(delta["rows"], list) and all(isinstance(row, dict) for row in delta["rows"])
    assert max(row["deposit_thickness_m"] for row in delta["rows"]) == pytest.approx(3.0)


def test_chen_component_in_a_full_case(payload):
    payload["detanor"] = dict(CHEN)
    detanor = full_case(payload)["detanor"]
    assert detanor["method"] == "Chen" and detanor["efficiency"] == chen_detanor(0.0005, 120.0, 0.3)
    assert detanor["ratio_value"] == pytest.approx(120 / 300000)


def test_case_with_only_curve_and_distribution(minimal):
    result = full_case(minimal)
    assert result["input_check"] == {
        "status": "warning",
        "issues": [
            {"severity": "info", "section": "拦沙效率", "message": "未启用拦沙效率计算。"},
            {"severity": "info", "section": "几何三角洲", "message": NOT_ENABLED},
        ],
    }
    assert result["detanor"] == {"status": "not_configured", "message": "未启用拦沙效率计算。"}
    assert result["delta"] == {"status": "not_configured", "message": NOT_ENABLED}
    assert result["project_name"] == "未命名水库" and result["sedimentation_years"] == 0
    assert result["distribution"]["status"] == "ok"


def replace(path, value):
    """Set payload[path[0]][path[1]]... = value; a value of DELETE removes the key."""

    def apply(payload):
        target = payload
        for key in path[:-1]:
            target = target[key]
        if value is DELETE:
            del target[path[-1]]
        else:
            target[path[-1]] = value

    return apply


DELETE = object()


class FloatFails:
    def __float__(self):
        raise RuntimeError("换算失败")


# Each case changes the complete payload; the outcome is either an exception that ends the
# operation, or the named component's state with the overall status.
FAILURES = [
    ("curve missing", replace(["curve"], DELETE), KeyError, "'curve'"),
    ("curve a list", replace(["curve"], [1, 2]), TypeError, "curve 必须是对象"),
    ("curve refused", replace(["curve", "elevation_m"], [100, 101]), ValueError,
     "高程、面积和库容必须为长度相同且不少于3点的数据列。"),
    ("distribution missing", replace(["distribution"], DELETE), KeyError, "'distribution'"),
    ("distribution a list", replace(["distribution"], []), TypeError, "distribution 必须是对象"),
    ("level missing", replace(["distribution", "normal_level_m"], DELETE), KeyError, "'normal_level_m'"),
    ("target word", replace(["distribution", "target_volume_wan_m3"], "many"), ValueError,
     "could not convert string to float: 'many'"),
    ("unknown method", replace(["distribution", "method"], "linear"), ValueError,
     "库容分配方法必须为 empirical、v_shape 或 elongated_taper"),
    ("empirical raises", replace(["distribution", "target_volume_wan_m3"], -1), ValueError, "目标淤积量不能为负数。"),
    ("bad reservoir type", replace(["distribution", "reservoir_type"], "2.0"), ValueError, None),
    ("type out of range", replace(["distribution", "reservoir_type"], 7), ValueError, "经验面积缩减法类型必须为1～4。"),
    ("trap capacity word", replace(["detanor", "reservoir_capacity_wan_m3"], "big"), ValueError, None),
    ("trap discharge other error", replace(["detanor"], {"method": "chen", "discharge_m3_s": FloatFails()}),
     RuntimeError, "换算失败"),
    ("delta other error", replace(["delta", "stations", 0, "distance_m"], FloatFails()), RuntimeError, "换算失败"),
    ("years with a point", replace(["sedimentation_years"], "25.5"), ValueError, None),
    ("years a list", replace(["sedimentation_years"], [25]), TypeError, None),
    ("infeasible distribution", replace(["distribution", "target_volume_wan_m3"], 10), "distribution",
     ("infeasible", "目标淤积量10.000万m³不在类型3的物理可行范围16.786～104.000万m³内。", "warning", "库容分配")),
    ("trap a absent as None", replace(["detanor", "brune_a_percent"], None), "detanor",
     ("failed", "float() argument must be a string or a real number, not 'NoneType'", "error", "拦沙效率")),
    ("trap unknown method", replace(["detanor", "method"], "fast"), "detanor",
     ("failed", "拦沙效率方法必须为 Brune 或 Chen。", "error", "拦沙效率")),
    ("trap switched off", replace(["detanor", "enabled"], False), "detanor",
     ("not_configured", "未启用拦沙效率计算。", "info", "拦沙效率")),
    ("trap empty", replace(["detanor"], {}), "detanor", ("not_configured", "未填写 Brune 计算参数。", "info", "拦沙效率")),
    ("delta absent", replace(["delta"], DELETE), "delta", ("not_configured", NOT_ENABLED, "info", "几何三角洲")),
    ("delta None", replace(["delta"], None), "delta", ("not_configured", NOT_ENABLED, "info", "几何三角洲")),
    ("delta a list", replace(["delta"], [DELTA]), "delta", ("not_configured", NOT_ENABLED, "info", "几何三角洲")),
    ("delta switched off", replace(["delta", "enabled"], False), "delta",
     ("not_configured", NOT_ENABLED, "info", "几何三角洲")),
    ("stations empty", replace(["delta", "stations"], []), "delta", ("not_configured", NO_PROFILE, "info", "几何三角洲")),
    ("enabled as text", replace(["delta"], dict(DELTA, enabled="true", stations=[])), "delta",
     ("not_configured", NO_PROFILE, "info", "几何三角洲")),
    ("delta empty", replace(["delta"], {}), "delta", ("not_configured", NO_PROFILE, "info", "几何三角洲")),
    ("stations None", replace(["delta", "stations"], None), "delta", ("not_configured", NO_PROFILE, "info", "几何三角洲")),
    ("forced without stations", replace(["delta"], {"enabled": True}), "delta",
     ("failed", "stations 必须是数组", "error", "几何三角洲")),
    ("forced with empty stations", replace(["delta"], dict(DELTA, enabled=True, stations=[])), "delta",
     ("failed", "三角洲纵剖面至少需要两个断面。", "error", "几何三角洲")),
    ("stations text", replace(["delta", "stations"], "0,100,50"), "delta",
     ("failed", "stations 必须是数组", "error", "几何三角洲")),
    ("stations mapping", replace(["delta", "stations"], {"0": STATIONS[0]}), "delta",
     ("failed", "stations 必须是数组", "error", "几何三角洲")),
    ("third station a number", replace(["delta", "stations", 2], 7), "delta",
     ("failed", "stations 第3项必须是对象", "error", "几何三角洲")),
    ("first station a list", replace(["delta", "stations", 0], [0, 100, 50]), "delta",
     ("failed", "stations 第1项必须是对象", "error", "几何三角洲")),
    ("target missing", replace(["delta", "target_volume_m3"], DELETE), "delta",
     ("failed", "'target_volume_m3'", "error", "几何三角洲")),
    ("station key before target", replace(["delta"], {"stations": [{"bed_elevation_m": 1}]}), "delta",
     ("failed", "'distance_m'", "error", "几何三角洲")),
    ("station width word", replace(["delta", "stations", 1, "effective_width_m"], "wide"), "delta",
     ("failed", "could not convert string to float: 'wide'", "error", "几何三角洲")),
    ("topset a list", replace(["delta", "topset_slope"], [0]), "delta",
     ("failed", "float() argument must be a string or a real number, not 'list'", "error", "几何三角洲")),
    ("foreset word", replace(["delta", "foreset_slope"], "steep"), "delta",
     ("failed", "could not convert string to float: 'steep'", "error", "几何三角洲")),
    ("solver refuses", replace(["delta", "target_volume_m3"], -5), "delta",
     ("failed", "三角洲目标体积必须大于0。", "error", "几何三角洲")),
    ("solver infeasible", replace(["delta", "target_volume_m3"], 1e9), "delta",
     ("infeasible", "三角洲目标体积1000000000.0 m³不在可布置范围0.0～150000.0 m³内。", "warning", "几何三角洲")),
]


@pytest.mark.parametrize(("change", "outcome", "detail"), [case[1:] for case in FAILURES], ids=[c[0] for c in FAILURES])
def test_failure_table(payload, change, outcome, detail):
    change(payload)
    if isinstance(outcome, type):
        with pytest.raises(outcome) as caught:
            full_case(payload)
        if detail is not None:
            assert str(caught.value) == detail
        return
    status, message, severity, section = detail
    result = full_case(payload)
    assert result[outcome]["status"] == status and result[outcome]["message"] == message
    assert result["input_check"]["issues"] == [{"severity": severity, "section": section, "message": message}]
    overall = {"error": "failed", "warning": "warning", "info": "warning"}[severity]
    assert result["input_check"]["status"] == overall
    others = {"distribution", "detanor", "delta"} - {outcome}
    assert all(result[name]["status"] == "ok" for name in others)


def test_missing_level_is_reported_before_a_bad_method(payload):
    payload["distribution"] = {"method": "linear", "target_volume_wan_m3": 10}
    with pytest.raises(KeyError, match="normal_level_m"):
        full_case(payload)


def test_infeasible_distribution_keeps_the_whole_result(payload):
    payload["distribution"]["target_volume_wan_m3"] = 10
    result = full_case(payload)
    distribution = result["distribution"]
    assert distribution["status"] == "infeasible" and distribution["distribution"] is None
    assert distribution["method_code"] == "empirical"
    assert distribution["feasible_max_wan_m3"] == pytest.approx(104.0)
    assert result["detanor"]["status"] == "ok" and result["delta"]["status"] == "ok"


def test_errors_of_several_components_are_all_reported(minimal):
    minimal["detanor"] = {"enabled": True}
    minimal["delta"] = {"enabled": True}
    issues = full_case(minimal)["input_check"]
    assert issues["status"] == "failed"
    assert [(i["severity"], i["section"]) for i in issues["issues"]] == [("error", "拦沙效率"), ("error", "几何三角洲")]


@pytest.mark.parametrize(
    ("method", "code"),
    [(" V_Shape ", "v_shape"), ("ELONGATED_TAPER", "elongated_taper"), ("v_shape", "v_shape")],
)
def test_shape_methods(payload, method, code):
    payload["distribution"].update(method=method, shape_exponent="")
    distribution = full_case(payload)["distribution"]
    assert list(distribution) == ["status", "message", "method_code", "distribution"]
    assert distribution["status"] == "ok" and distribution["method_code"] == code
    assert distribution["message"] == "计算完成，目标体积、淤积面积和修正库容均通过边界检查。"
    nested = distribution["distribution"]
    assert isinstance(nested["rows"], list) and len(nested["rows"]) == 6
    assert nested["computed_volume_wan_m3"] == pytest.approx(TARGET, rel=1e-9)


def test_shape_function_errors_fail_the_operation(payload):
    payload["distribution"].update(method="v_shape", shape_exponent=-1)
    with pytest.raises(ValueError, match="形态指数"):
        full_case(payload)


@pytest.mark.parametrize("method", [None, "", 0, " Empirical ", "EMPIRICAL"])
def test_empirical_method_names(payload, method):
    payload["distribution"]["method"] = method
    assert full_case(payload)["distribution"]["method_code"] == "empirical"


@pytest.mark.parametrize(("reservoir_type", "expected"), [("auto", 3), ("自动", 3), ("", 3), (None, 3), ("2", 2), (1.7, 1)])
def test_reservoir_type_goes_through_optional_int(payload, reservoir_type, expected):
    payload["distribution"]["reservoir_type"] = reservoir_type
    payload["distribution"]["target_volume_wan_m3"] = 30
    classification = full_case(payload)["distribution"]["classification"]
    assert classification["reservoir_type"] == expected


@pytest.mark.parametrize(
    ("value", "expected"), [("25", 25), (25.9, 25), (-3.5, -3), ("", 0), (None, 0), (0, 0), (DELETE, 0), (True, 1)]
)
def test_sedimentation_years(payload, value, expected):
    replace(["sedimentation_years"], value)(payload)
    years = full_case(payload)["sedimentation_years"]
    assert years == expected and type(years) is int


@pytest.mark.parametrize(
    ("value", "expected"),
    [("水库A", "水库A"), (123, "123"), ("", "未命名水库"), (None, "未命名水库"), (0, "未命名水库"), (DELETE, "未命名水库")],
)
def test_project_name(payload, value, expected):
    replace(["project_name"], value)(payload)
    assert full_case(payload)["project_name"] == expected


@pytest.mark.parametrize(("tz", "offset"), [("CST-8", "+08:00"), ("EST5", "-05:00"), ("IST-5:30", "+05:30"), ("UTC0", "+00:00")])
def test_generated_at_is_local_time_to_whole_seconds(minimal, monkeypatch, tz, offset):
    monkeypatch.setenv("TZ", tz)
    time.tzset()
    try:
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        stamp = full_case(minimal)["generated_at"]
        after = datetime.datetime.now(datetime.timezone.utc)
    finally:
        monkeypatch.undo()
        time.tzset()
    assert re.fullmatch(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2}", stamp)
    assert stamp.endswith(offset)
    assert before <= datetime.datetime.fromisoformat(stamp) <= after


class Recording(collections.abc.Mapping):
    """A read-only mapping that records the keys read from it."""

    def __init__(self, data, log):
        self._data, self._log = data, log

    def __getitem__(self, key):
        self._log.append(key)
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


def test_reading_order(payload):
    log = []
    payload["distribution"]["reservoir_type"] = None
    inner = []
    payload["distribution"] = Recording(payload["distribution"], inner)
    full_case(Recording(payload, log))
    assert log == ["curve", "distribution", "detanor", "delta", "project_name", "sedimentation_years"]
    assert inner == ["method", "normal_level_m", "target_volume_wan_m3", "reservoir_type"]


def test_full_case_does_not_change_its_payload(payload):
    before = copy.deepcopy(payload)
    full_case(payload)
    assert payload == before


# ---- the delta component and issues on their own


def test_delta_component_calculates_when_enabled_is_absent():
    result = _corvane._calculate_delta_component(copy.deepcopy(DELTA))
    assert result["status"] == "ok"
    distances = [row["distance_m"] for row in result["rows"]]
    assert {0.0, 400.0, 1000.0} <= set(distances) and all(type(d) is float for d in distances)


def test_solve_delta_builds_station_records_and_passes_an_absent_foreset_as_none():
    record = _corvane._solve_delta(dict(DELTA, foreset_slope=""))
    assert record.status == "ok" and record.target_volume_m3 == 60000.0
    steep = _corvane._solve_delta(dict(DELTA, foreset_slope="0.5"))
    # A foreset adds a wedge in front of the pivot, so the same volume sits further upstream.
    assert steep.pivot_distance_m < record.pivot_distance_m


@pytest.mark.parametrize(
    ("component", "issue"),
    [
        ({"status": "failed", "message": "坏"}, ("error", "坏")),
        ({"status": "infeasible", "message": "远"}, ("warning", "远")),
        ({"status": "not_configured", "message": "空"}, ("info", "空")),
        ({"status": "failed"}, ("error", "None")),
        ({"status": "failed", "message": 12.5}, ("error", "12.5")),
        ({"status": "ok", "message": "好"}, None),
        ({"status": "unknown", "message": "?"}, None),
        ({"message": "no status"}, None),
        ({}, None),
    ],
)
def test_append_component_issue(component, issue):
    issues = [{"severity": "info", "section": "earlier", "message": "kept"}]
    assert _corvane._append_component_issue(issues, "几何三角洲", component) is None
    expected = [] if issue is None else [{"severity": issue[0], "section": "几何三角洲", "message": issue[1]}]
    assert issues[1:] == expected and issues[0]["section"] == "earlier"


def ordinary_distribution(curve, distribution):
    """The capacity distribution as records and dataclasses.asdict give it."""
    import dataclasses

    from sediment_backend.curve import make_curve
    from sediment_backend.empirical import solve_empirical_area_reduction

    record = make_curve(curve["elevation_m"], curve["area_km2"], curve["capacity_wan_m3"])
    result = solve_empirical_area_reduction(record, float(distribution["normal_level_m"]),
                                            float(distribution["target_volume_wan_m3"]),
                                            distribution.get("reservoir_type"))
    return _corvane._json_compatible(dataclasses.asdict(result))


BOWL = {
    "elevation_m": [300.0 + 0.5 * i for i in range(121)],
    "area_km2": [25.0 * (i / 120) ** 1.6 for i in range(121)],
}
BOWL["capacity_wan_m3"] = [0.0]
for _i in range(1, 121):
    BOWL["capacity_wan_m3"].append(
        BOWL["capacity_wan_m3"][-1] + 0.5 * (BOWL["area_km2"][_i - 1] + BOWL["area_km2"][_i]) * 0.5 * 100.0)


@pytest.mark.parametrize(
    ("curve", "distribution"),
    [
        (None, {"normal_level_m": 108, "target_volume_wan_m3": TARGET}),  # ok
        (None, {"normal_level_m": 108, "target_volume_wan_m3": TARGET, "reservoir_type": 1}),  # another type
        (None, {"normal_level_m": 108, "target_volume_wan_m3": 10}),  # outside the feasible range
        (None, {"normal_level_m": 108, "target_volume_wan_m3": 103.99}),  # no root
        (BOWL, {"normal_level_m": 349.8, "target_volume_wan_m3": 14000}),
        (BOWL, {"normal_level_m": 320.25, "target_volume_wan_m3": 50, "reservoir_type": 4}),
    ],
)
def test_the_distribution_is_the_plain_data_of_the_solver_record(worked_curve_payload, curve, distribution):
    curve = curve or worked_curve_payload
    expected = ordinary_distribution(curve, distribution)
    component = full_case({"curve": curve, "distribution": dict(distribution, method="empirical")})["distribution"]
    assert component == dict(expected, method_code="empirical")
    assert list(component) == [*expected, "method_code"]
    plugin = _corvane.create_module()
    answer = plugin.invoke_secure("distribution.empirical", dict(distribution, curve=curve))
    assert answer == expected and list(answer) == list(expected)
