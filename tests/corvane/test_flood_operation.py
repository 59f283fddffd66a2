"""The operation "flood.regulation" and the floods of "sedimentation.projection":
the answer's keys, agreement with the backend, each projection year routed as a
regulation on that year's revised curve, years that cannot be routed, and the
refusals with the payload left as it was."""

from __future__ import annotations

import copy
import re

import pytest

from sediment_backend.curve import make_curve
from sediment_backend.flood import regulate_flood

FLOOD = {
    "start_level_m": 107.0,
    "time_step_h": 1.0,
    "crest_level_m": 111.5,
    "discharge_curve": {"level_m": [104.0, 106.0, 108.0, 110.0], "discharge_m3_s": [0.0, 20.0, 80.0, 200.0]},
    "control_bands": {"level_m": [108.0], "max_outflow_m3_s": [60.0]},
    "floods": [
        {"name": "设计洪水", "inflow_m3_s": [10, 60, 180, 240, 170, 100, 60, 30, 15, 10]},
        {"name": "校核洪水", "inflow_m3_s": [10, 90, 260, 330, 240, 140, 80, 40, 15, 10]},
    ],
}
RESULT_KEYS = ["name", "peak_inflow_m3_s", "peak_outflow_m3_s", "peak_level_m", "peak_storage_wan_m3",
               "flood_storage_used_wan_m3", "peak_time_h", "freeboard_m", "beyond_curve", "status", "message",
               "time_h", "inflow_m3_s", "outflow_m3_s", "level_m",
               "storage_wan_m3", "overtopping", "required_freeboard_m", "freeboard_ok"]
YEAR_KEYS = ["name", "peak_level_m", "rise_m", "peak_outflow_m3_s", "freeboard_m", "status", "message",
             "overtopping", "freeboard_ok"]


@pytest.fixture
def regulation_case(worked_curve_payload):
    return {"project_name": "示例水库", "curve": worked_curve_payload, "flood": copy.deepcopy(FLOOD)}


@pytest.fixture
def projection_case(worked_curve_payload):
    return {
        "project_name": "示例水库",
        "curve": worked_curve_payload,
        "distribution": {"normal_level_m": 108.0, "target_volume_wan_m3": 40.0, "reservoir_type": None},
        "projection": {"annual_sediment_load_wan_t": 3.0, "dry_density_t_m3": 1.3, "annual_inflow_wan_m3": 520.0,
                       "years": 30, "report_every_years": 10},
        "flood": copy.deepcopy(FLOOD),
    }


def test_regulation_answers_the_backend_routing_as_plain_data(plugin, regulation_case, worked_curve_payload):
    result = plugin.invoke_secure("flood.regulation", regulation_case)
    assert list(result) == ["module_version", "generated_at", "project_name", "flood", "warnings"]
    assert result["module_version"] == "1.1.0" and result["project_name"] == "示例水库"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d", result["generated_at"])
    flood = result["flood"]
    assert list(flood) == ["start_level_m", "time_step_h", "crest_level_m", "floods"]
    assert (flood["start_level_m"], flood["time_step_h"], flood["crest_level_m"]) == (107.0, 1.0, 111.5)
    curve = make_curve(**worked_curve_payload)
    expected = regulate_flood(curve, FLOOD).floods
    assert [f["name"] for f in flood["floods"]] == ["设计洪水", "校核洪水"]
    for got, want in zip(flood["floods"], expected, strict=True):
        assert list(got) == RESULT_KEYS
        for key in RESULT_KEYS:
            value = getattr(want, key)
            assert got[key] == (value.tolist() if hasattr(value, "tolist") else value), key
        assert isinstance(got["level_m"], list) and type(got["level_m"][0]) is float
    assert regulation_case["flood"] == FLOOD


def test_an_unnamed_case_and_no_crest(plugin, regulation_case):
    del regulation_case["project_name"]
    regulation_case["flood"]["crest_level_m"] = ""
    result = plugin.invoke_secure("flood.regulation", regulation_case)
    assert result["project_name"] == "未命名水库"
    assert result["flood"]["crest_level_m"] is None
    assert all(f["freeboard_m"] is None for f in result["flood"]["floods"])


def revised_curve(report):
    rows = report["distribution_rows"]
    return {"elevation_m": [r["elevation_m"] for r in rows], "area_km2": [r["revised_area_km2"] for r in rows],
            "capacity_wan_m3": [r["revised_capacity_wan_m3"] for r in rows]}


def test_projection_routes_year_0_and_every_reporting_year_as_a_regulation(plugin, projection_case):
    projection = plugin.invoke_secure("sedimentation.projection", projection_case)["projection"]
    floods = projection["flood"]
    assert [entry["year"] for entry in floods] == [0] + [r["year"] for r in projection["reports"]] == [0, 10, 20, 30]
    curves = [projection_case["curve"]] + [revised_curve(r) for r in projection["reports"]]
    today = None
    for entry, curve in zip(floods, curves, strict=True):
        alone = plugin.invoke_secure("flood.regulation", {"curve": curve, "flood": FLOOD})["flood"]["floods"]
        if today is None:
            today = alone
        for got, want, first in zip(entry["floods"], alone, today, strict=True):
            assert list(got) == YEAR_KEYS
            assert got["name"] == want["name"]
            assert got["peak_level_m"] == want["peak_level_m"]
            assert got["peak_outflow_m3_s"] == want["peak_outflow_m3_s"]
            assert got["freeboard_m"] == want["freeboard_m"]
            assert (got["status"], got["message"]) == (want["status"], want["message"])
            assert got["rise_m"] == pytest.approx(want["peak_level_m"] - first["peak_level_m"], abs=1e-12)
    assert floods[0]["floods"][0]["rise_m"] == 0.0
    assert {f["status"] for entry in floods for f in entry["floods"]} == {"ok", "beyond_curve"}


def test_without_bands_the_lost_flood_storage_raises_every_flood(plugin, projection_case):
    # (With the band below 108 m the smaller storage under the band level can
    # bring the release above it sooner, and the design flood then peaks lower.)
    del projection_case["flood"]["control_bands"]
    floods = plugin.invoke_secure("sedimentation.projection", projection_case)["projection"]["flood"]
    for k in range(2):
        rises = [entry["floods"][k]["rise_m"] for entry in floods]
        # (Years 10 and 20 lie in the band where the area-reduction deposit above each level is held
        # at the last area-increment one: their rise is the same.)
        assert rises[0] == 0.0 and all(b >= a for a, b in zip(rises, rises[1:])) and rises[-1] > rises[1], rises


def test_without_flood_the_projection_has_no_flood_key(plugin, projection_case):
    del projection_case["flood"]
    assert "flood" not in plugin.invoke_secure("sedimentation.projection", projection_case)["projection"]
    projection_case["flood"] = None
    assert "flood" not in plugin.invoke_secure("sedimentation.projection", projection_case)["projection"]


@pytest.mark.parametrize(
    ("start_level_m", "projection", "routed_years", "reason"),
    [
        # A heavy load buries the start level of 105 m after year 10.
        (105.0, {"annual_sediment_load_wan_t": 8.0, "years": 40}, {0, 10}, "不高于库容曲线的零库容高程106 m"),
        # A load that fills the reservoir in the third year.
        (107.0, {"annual_sediment_load_wan_t": 60.0, "years": 3, "report_every_years": 1}, {0, 1, 2},
         "该年没有淤积分布（不可行或已淤满）。"),
    ],
    ids=["start level buried", "full"],
)
def test_years_whose_curve_cannot_be_routed_are_not_routed(plugin, projection_case, start_level_m, projection,
                                                           routed_years, reason):
    projection_case["flood"]["start_level_m"] = start_level_m
    projection_case["projection"].update(projection)
    result = plugin.invoke_secure("sedimentation.projection", projection_case)["projection"]
    for entry in result["flood"]:
        year = entry["year"]
        for f in entry["floods"]:
            if year in routed_years:
                assert f["status"] in ("ok", "beyond_curve") and f["peak_level_m"] is not None
                continue
            assert f["status"] == "not_routed"
            assert (f["peak_level_m"], f["rise_m"], f["peak_outflow_m3_s"], f["freeboard_m"]) == (None,) * 4
            assert f["message"].startswith(f"第{year}年未调洪：") and reason in f["message"]
    assert len(result["flood"]) == len(result["reports"]) + 1 > len(routed_years)


@pytest.mark.parametrize(
    ("operation", "change", "error", "message"),
    [
        ("flood.regulation", {"flood": None}, TypeError, "flood 必须是对象"),
        ("flood.regulation", {"flood": {**FLOOD, "start_level_m": 120.0}}, ValueError, "超出库容曲线范围"),
        ("flood.regulation", {"flood": {**FLOOD, "floods": []}}, ValueError, "洪水过程（floods）不能为空"),
        ("sedimentation.projection", {"flood": {**FLOOD, "time_step_h": "一小时"}}, ValueError,
         "时段长（time_step_h）必须填写数字。"),
        ("sedimentation.projection", {"flood": {**FLOOD, "start_level_m": 99.0}}, ValueError, "超出库容曲线范围"),
        ("sedimentation.projection", {"flood": {**FLOOD, "start_level_m": 109.0, "crest_level_m": 108.5}}, ValueError,
         "起调水位（start_level_m）109 m高于坝顶高程（crest_level_m）108.5 m。"),
        # A step infinite in seconds made every year's rise NaN.
        ("sedimentation.projection", {"flood": {**FLOOD, "time_step_h": 1e305}}, ValueError,
         "时段长（time_step_h）过大：按秒计的时段长或其与时段数之积超出数值范围。"),
        ("sedimentation.projection", {"flood": [1]}, TypeError, "调洪计算参数（flood）必须为对象（映射）。"),
        # Two names that differ only after a NUL, and a lone surrogate: refused in Chinese,
        # not routed as "a" and "a" nor refused by the UTF-8 codec in English.
        ("flood.regulation", {"flood": {**FLOOD, "floods": [{**FLOOD["floods"][0], "name": "a\x00b"},
                                                            {**FLOOD["floods"][1], "name": "a\x00c"}]}},
         ValueError, "第1场洪水的名称（name）含有控制字符，请删除后再计算。"),
        ("sedimentation.projection", {"flood": {**FLOOD, "floods": [FLOOD["floods"][0],
                                                                    {**FLOOD["floods"][1], "name": "校核\ud83d"}]}},
         ValueError, "第2场洪水的名称（name）含有无效字符（孤立的代理项或U+FFFE、U+FFFF），请删除后再计算。"),
    ],
)
def test_bad_flood_input_is_refused_and_the_payload_stays(plugin, projection_case, operation, change, error, message):
    payload = {**projection_case, **change}
    before = copy.deepcopy(payload)
    with pytest.raises(error, match=re.escape(message)):
        plugin.invoke_secure(operation, payload)
    assert payload == before
