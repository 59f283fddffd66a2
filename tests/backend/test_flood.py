"""sediment_backend.flood: the design floods routed through a capacity curve.

Hand-worked routings (a linear reservoir against its analytic solution, the
start outflow and the hold at the start level), agreement with an independent
solve on the true storage–outflow relation on a sedimented curve with and
without control bands, a flood of 30,000 m³/s, a flood that rises beyond the
curve, and the refusals of bad input with the mapping left as it was. The
exact router's own properties (the published linear-reservoir table,
continuity, tabulation, scaling, huge limits, safety answers) are in
test_flood_exact.py.
"""

from __future__ import annotations

import copy
import math

import numpy as np
import pytest

from flood_cases import SEDIMENTED, curve_of
from sediment_backend.flood import regulate_flood
from sediment_backend.models import FloodRegulation, FloodResult



def flood_mapping(**changes):
    flood = {
        "start_level_m": 107.0,
        "time_step_h": 1.0,
        "crest_level_m": 113.0,
        "discharge_curve": {"level_m": [105.0, 107.0, 109.0, 111.0], "discharge_m3_s": [0.0, 30.0, 120.0, 300.0]},
        "floods": [
            {"name": "设计洪水", "inflow_m3_s": [20, 80, 260, 400, 310, 200, 120, 70, 40, 25, 20, 20, 20, 20]},
            {"name": "校核洪水", "inflow_m3_s": [20, 120, 420, 600, 450, 280, 150, 80, 40, 25, 20], "time_step_h": 2},
        ],
    }
    flood.update(changes)
    return flood


def exact_routing(elevation, capacity, flood, hydrograph):
    """The routing written out from its rules: each step's storage equation
    solved by bisection on the outflow read at the level of a storage (the
    discharge curve within the band limits, nothing below the start level);
    where the outflow jumps the bisection ends on the jump and the outflow is
    the one that balances the step. Storage, outflow and level series."""
    elevation = np.asarray(elevation, dtype=float)
    capacity = np.asarray(capacity, dtype=float)
    first = 0
    while first + 1 < len(capacity) and capacity[first + 1] == capacity[0]:
        first += 1
    keep = [first]
    for i in range(first + 1, len(capacity)):
        if capacity[i] > capacity[keep[-1]]:
            keep.append(i)
    level, storage = elevation[keep], capacity[keep] * 1e4
    z = np.asarray(flood["discharge_curve"]["level_m"], dtype=float)
    q = np.asarray(flood["discharge_curve"]["discharge_m3_s"], dtype=float)
    bands = flood.get("control_bands") or {"level_m": [], "max_outflow_m3_s": []}
    band_level, band_limit = list(bands["level_m"]), list(bands["max_outflow_m3_s"])

    def level_of(s):
        if s > storage[-1]:
            return level[-2] + (level[-1] - level[-2]) / (storage[-1] - storage[-2]) * (s - storage[-2])
        return float(np.interp(s, storage, level))

    def outflow_at(s):
        h = level_of(s)
        discharge = q[-2] + (q[-1] - q[-2]) / (z[-1] - z[-2]) * (h - z[-2]) if h > z[-1] else np.interp(h, z, q)
        limits = [m for b, m in zip(band_level, band_limit) if h < b]
        if not limits and len(band_limit) > len(band_level) and h >= band_level[-1]:
            limits = [band_limit[-1]]
        return min([float(discharge), *limits])

    start = float(np.interp(flood["start_level_m"], level, storage))
    inflow = np.asarray(hydrograph["inflow_m3_s"], dtype=float)
    half = hydrograph.get("time_step_h", flood["time_step_h"]) * 1800.0
    s, o = start, min(inflow[0], outflow_at(start))
    out = [[s], [o], [level_of(s)]]
    for i in range(1, len(inflow)):
        c = s + half * (inflow[i - 1] + inflow[i] - o)
        if c < start:
            s, o = c, 0.0
        else:
            lo, hi = start, max(c, start)
            for _ in range(200):
                mid = (lo + hi) / 2
                if mid + half * outflow_at(mid) > c:
                    hi = mid
                else:
                    lo = mid
            s = lo
            o = (c - s) / half
        out[0].append(s)
        out[1].append(o)
        out[2].append(level_of(s))
    return [np.asarray(series) for series in out]


# ---- hand-worked routings


def test_linear_reservoir_with_constant_inflow_follows_the_analytic_solution():
    # Storage above the start level 1e6 m³ per m, outflow 50 m³/s per m: a
    # linear reservoir O = S'/K with K = 2e4 s; from rest under a constant
    # inflow I, O(t) = I (1 − exp(−t/K)) and the level rises by O/50.
    elevation = [99.0 + k for k in range(22)]
    curve = curve_of(elevation, [100.0 * k for k in range(22)])
    inflow = 100.0
    flood = flood_mapping(start_level_m=100.0, time_step_h=0.5, crest_level_m=None,
                          discharge_curve={"level_m": [100.0, 120.0], "discharge_m3_s": [0.0, 1000.0]},
                          floods=[{"name": "恒定来流", "inflow_m3_s": [inflow] * 121}])
    result = regulate_flood(curve, flood).floods[0]
    t = result.time_h * 3600.0
    exact = inflow * (1.0 - np.exp(-t / 2e4))
    assert np.max(np.abs(result.outflow_m3_s - exact)) < 0.05
    assert np.max(np.abs(result.level_m - (100.0 + exact / 50.0))) < 0.002
    assert result.peak_outflow_m3_s == pytest.approx(inflow * (1.0 - math.exp(-60 * 3600.0 / 2e4)), abs=0.05)
    assert result.freeboard_m is None and result.status == "ok" and not result.beyond_curve


@pytest.mark.parametrize(
    ("elevation", "capacity"),
    [
        # Two routing points: the filled bottom collapses onto 100 m.
        ([98.0, 99.0, 100.0, 104.0], [0.0, 0.0, 0.0, 400.0]),
        ([100.0, 101.0, 102.0, 103.0, 104.0], [0.0, 100.0, 200.0, 300.0, 400.0]),
    ],
    ids=["two-point", "five-point"],
)
@pytest.mark.parametrize("inflow", [300.0, 800.0], ids=["below the start release", "above it"])
def test_worked_routing_step(elevation, capacity, inflow):
    # Storage 1e6 m³ per m above 100 m, outflow 500 m³/s per m: at 101 m the
    # outlets release 500 m³/s. Under 300 m³/s the level holds there and the
    # outflow is the inflow from the first time point on. Under 800 m³/s the
    # first outflow is the start release, and each hour's storage equation
    # S₂ + O₂·1800 = S₁ + (I₁ + I₂ − O₁)·1800 with O = (S − 1e8)/2000 is linear:
    # O₂ = (O₁·(2000 − 1800) + 2·1800·I) / (2000 + 1800).
    flood = flood_mapping(start_level_m=101.0, crest_level_m=102.0,
                          discharge_curve={"level_m": [100.0, 104.0], "discharge_m3_s": [0.0, 2000.0]},
                          floods=[{"name": "F", "inflow_m3_s": [inflow] * 6}])
    result = regulate_flood(curve_of(elevation, capacity), flood).floods[0]
    if inflow < 500.0:
        expected, level = np.full(6, inflow), np.full(6, 101.0)
    else:
        expected = [500.0]
        for _ in range(5):
            expected.append((expected[-1] * 200.0 + 3600.0 * inflow) / 3800.0)
        expected = np.asarray(expected)
        level = 100.0 + expected / 500.0
    np.testing.assert_allclose(result.outflow_m3_s, expected, rtol=1e-12)
    np.testing.assert_allclose(result.level_m, level, rtol=1e-14)
    np.testing.assert_allclose(result.storage_wan_m3, (level - 100.0) * 100.0, rtol=1e-12)
    np.testing.assert_array_equal(result.time_h, [0, 1, 2, 3, 4, 5])
    assert result.peak_level_m == pytest.approx(level.max(), rel=1e-14)
    assert result.peak_time_h == float(np.argmax(level))
    assert result.flood_storage_used_wan_m3 == pytest.approx((level.max() - 101.0) * 100.0, abs=1e-9)
    assert result.freeboard_m == pytest.approx(102.0 - level.max(), abs=1e-12)
    assert result.peak_inflow_m3_s == inflow


# ---- agreement with an independent solve on the true relation


@pytest.mark.parametrize(
    "bands",
    [None, {"level_m": [108.0], "max_outflow_m3_s": [40.0]}, {"level_m": [107.5, 109.0], "max_outflow_m3_s": [35.0, 90.0, 150.0]}],
    ids=["no bands", "one band", "bands and a last limit"],
)
def test_agrees_with_an_independent_solve_on_the_true_relation(bands):
    flood = flood_mapping(control_bands=bands)
    flood["floods"].append({"name": "超标洪水", "inflow_m3_s": [20, 2000, 5000, 5000, 3000, 1000, 200]})
    result = regulate_flood(SEDIMENTED, flood)
    assert isinstance(result, FloodRegulation) and all(isinstance(f, FloodResult) for f in result.floods)
    for routed, hydrograph in zip(result.floods, flood["floods"], strict=True):
        storage, outflow, level = exact_routing(SEDIMENTED.elevation_m, SEDIMENTED.capacity_wan_m3, flood, hydrograph)
        np.testing.assert_allclose(routed.storage_wan_m3, storage / 1e4, rtol=1e-12)
        np.testing.assert_allclose(routed.outflow_m3_s, outflow, rtol=1e-9, atol=1e-9)
        np.testing.assert_allclose(routed.level_m, level, rtol=1e-13)
        assert routed.peak_storage_wan_m3 == pytest.approx(storage.max() / 1e4, rel=1e-13)
        assert routed.peak_time_h == hydrograph.get("time_step_h", 1.0) * int(np.argmax(level))


def test_bands_hold_the_outflow_below_their_levels():
    free = regulate_flood(SEDIMENTED, flood_mapping()).floods[0]
    held = regulate_flood(SEDIMENTED, flood_mapping(control_bands={"level_m": [109.0], "max_outflow_m3_s": [40.0]})).floods[0]
    below = held.level_m < 109.0
    assert below[1:].any() and np.all(held.outflow_m3_s[below] <= 40.0 + 0.001)
    assert held.peak_level_m > free.peak_level_m
    # Above the band level the discharge curve alone limits the outflow again.
    assert held.peak_level_m > 109.0 and held.peak_outflow_m3_s > 40.0


def test_a_flood_of_30000_m3_s_is_routed_beyond_the_smallest_bracket():
    # A large river: 1e9 m³ of storage over 40 m, spillways for 40,000 m³/s.
    elevation = [200.0 + 2.0 * k for k in range(21)]
    capacity = [1000.0 * k * k / 4.0 for k in range(21)]
    curve = curve_of(elevation, capacity)
    hours = np.arange(61)
    inflow = 2000.0 + 28000.0 * np.exp(-(((hours - 20) / 8.0) ** 2))
    flood = flood_mapping(start_level_m=220.0, time_step_h=1.0, crest_level_m=245.0,
                          discharge_curve={"level_m": [210.0, 220.0, 240.0], "discharge_m3_s": [0.0, 2000.0, 40000.0]},
                          floods=[{"name": "万年一遇", "inflow_m3_s": inflow.tolist()}])
    result = regulate_flood(curve, flood).floods[0]
    assert result.peak_inflow_m3_s == pytest.approx(30000.0)
    assert 20000.0 < result.peak_outflow_m3_s < 30000.0
    storage, outflow, _ = exact_routing(elevation, capacity, flood, flood["floods"][0])
    np.testing.assert_allclose(result.outflow_m3_s, outflow, rtol=1e-9)
    # Every step keeps the water balance of its end outflow.
    outflow, storage = result.outflow_m3_s, result.storage_wan_m3 * 1e4
    balance = ((inflow[1:] + inflow[:-1]) / 2 - (outflow[1:] + outflow[:-1]) / 2) * 3600.0
    np.testing.assert_allclose(np.diff(storage), balance, rtol=1e-9, atol=1e-6 * storage.max())
    assert result.status == "ok"


def test_a_flood_beyond_the_curve_is_an_extrapolated_level():
    flood = flood_mapping(floods=[{"name": "超标洪水", "inflow_m3_s": [20, 2000, 5000, 5000, 3000, 1000, 200]}])
    result = regulate_flood(SEDIMENTED, flood).floods[0]
    assert result.beyond_curve is True and result.status == "beyond_curve"
    assert result.peak_storage_wan_m3 > 230.0 and result.peak_level_m > 112.0
    assert "外延" in result.message and "112 m" in result.message
    assert result.freeboard_m == pytest.approx(113.0 - result.peak_level_m)
    inside = regulate_flood(SEDIMENTED, flood_mapping()).floods[0]
    assert inside.beyond_curve is False and inside.message == "调洪计算完成。"


def test_series_are_read_only_arrays_and_strings_of_numbers_are_accepted():
    flood = flood_mapping(start_level_m="107", time_step_h="1",
                          floods=[{"name": "设计洪水", "inflow_m3_s": ["20", 80.0, 260, 40]}])
    result = regulate_flood(SEDIMENTED, flood).floods[0]
    assert result.time_h.dtype == np.float64 and not result.level_m.flags.writeable
    assert list(result.inflow_m3_s) == [20.0, 80.0, 260.0, 40.0]


# ---- bad input


def change(path, value):
    """A flood mapping with the value at `path` (keys and indices) replaced, or deleted for DELETE."""
    flood = flood_mapping()
    target = flood
    for key in path[:-1]:
        target = target[key]
    if value is DELETE:
        del target[path[-1]]
    else:
        target[path[-1]] = value
    return flood


DELETE = object()

BAD_INPUTS = [
    (("start_level_m",), DELETE, ValueError, "调洪计算缺少起调水位（start_level_m）。"),
    (("start_level_m",), "高", ValueError, "起调水位（start_level_m）必须填写数字。"),
    (("start_level_m",), math.nan, ValueError, "起调水位（start_level_m）必须为有限数值。"),
    (("start_level_m",), 113.0, ValueError, "起调水位（start_level_m）113 m超出库容曲线范围100～112 m。"),
    (("start_level_m",), 99.0, ValueError, "起调水位（start_level_m）99 m超出库容曲线范围100～112 m。"),
    (("start_level_m",), 103.0, ValueError, "起调水位（start_level_m）103 m不高于库容曲线的零库容高程104 m。"),
    (("time_step_h",), 0, ValueError, "时段长（time_step_h）必须为大于0的有限数值。"),
    (("time_step_h",), -1, ValueError, "时段长（time_step_h）必须为大于0的有限数值。"),
    (("time_step_h",), math.inf, ValueError, "时段长（time_step_h）必须为大于0的有限数值。"),
    (("time_step_h",), [1], ValueError, "时段长（time_step_h）必须填写数字。"),
    (("crest_level_m",), math.inf, ValueError, "坝顶高程（crest_level_m）必须为有限数值。"),
    (("discharge_curve",), DELETE, ValueError, "调洪计算缺少泄流能力曲线（discharge_curve）。"),
    (("discharge_curve",), [1, 2], ValueError, "泄流能力曲线（discharge_curve）必须为对象（映射）。"),
    (("discharge_curve", "level_m"), [105.0], ValueError, "必须为长度相同且不少于2点的数据列"),
    (("discharge_curve", "level_m"), [105.0, 107.0, 109.0], ValueError, "必须为长度相同且不少于2点的数据列"),
    (("discharge_curve", "level_m"), [105.0, 109.0, 107.0, 111.0], ValueError,
     "泄流能力曲线（discharge_curve）的水位（level_m）必须严格递增。"),
    (("discharge_curve", "level_m"), "105,107", ValueError, "泄流能力曲线（discharge_curve）的水位（level_m）必须为数值列表。"),
    (("discharge_curve", "discharge_m3_s"), [0.0, -30.0, 120.0, 300.0], ValueError,
     "泄流能力曲线（discharge_curve）的泄量（discharge_m3_s）不能为负数。"),
    (("discharge_curve", "discharge_m3_s"), [0.0, 130.0, 120.0, 300.0], ValueError,
     "泄流能力曲线（discharge_curve）的泄量（discharge_m3_s）必须随水位单调不减。"),
    (("discharge_curve", "discharge_m3_s"), [0.0, math.nan, 120.0, 300.0], ValueError,
     "泄流能力曲线（discharge_curve）不能包含空值或无穷值。"),
    (("discharge_curve", "discharge_m3_s"), [0.0, "多", 120.0, 300.0], ValueError,
     "泄流能力曲线（discharge_curve）的泄量（discharge_m3_s）第2个值必须填写数字。"),
    (("control_bands",), {"level_m": [108.0, 107.0], "max_outflow_m3_s": [10.0, 20.0]}, ValueError,
     "控泄（control_bands）的水位（level_m）必须严格递增。"),
    (("control_bands",), {"level_m": [108.0], "max_outflow_m3_s": [10.0, 20.0, 30.0]}, ValueError,
     "控泄（control_bands）的最大下泄（max_outflow_m3_s）个数必须等于水位（level_m）个数"),
    (("control_bands",), {"level_m": [108.0], "max_outflow_m3_s": [-1.0]}, ValueError,
     "控泄（control_bands）的最大下泄（max_outflow_m3_s）不能为负数。"),
    (("control_bands",), {"level_m": [math.inf], "max_outflow_m3_s": [1.0]}, ValueError,
     "控泄（control_bands）不能包含空值或无穷值。"),
    (("floods",), [], ValueError, "调洪计算的洪水过程（floods）不能为空。"),
    (("floods",), DELETE, ValueError, "调洪计算缺少洪水过程（floods）。"),
    (("floods",), {"name": "x"}, ValueError, "洪水过程（floods）必须为列表。"),
    (("floods", 0), [1, 2, 3], ValueError, "第1场洪水（floods）必须为包含名称（name）与入库流量过程（inflow_m3_s）的对象。"),
    (("floods", 0, "inflow_m3_s"), [100.0], ValueError, "洪水“设计洪水”的入库流量过程（inflow_m3_s）至少需要2个时刻的数值。"),
    (("floods", 0, "inflow_m3_s"), DELETE, ValueError, "洪水“设计洪水”的入库流量过程（inflow_m3_s）至少需要2个时刻的数值。"),
    (("floods", 1, "inflow_m3_s"), [1.0, math.inf], ValueError, "洪水“校核洪水”的入库流量过程（inflow_m3_s）不能包含空值或无穷值。"),
    (("floods", 1, "inflow_m3_s"), [1.0, -2.0], ValueError, "洪水“校核洪水”的入库流量过程（inflow_m3_s）不能为负数。"),
    (("floods", 1, "inflow_m3_s"), [1.0, None], ValueError, "洪水“校核洪水”的入库流量过程（inflow_m3_s）第2个值必须填写数字。"),
    (("floods", 1, "time_step_h"), 0.0, ValueError, "洪水“校核洪水”的时段长（time_step_h）必须为大于0的有限数值。"),
    (("floods", 1, "name"), "设计洪水", ValueError, "洪水名称（name）“设计洪水”重复。"),
    (("floods", 1, "name"), DELETE, ValueError, "第2场洪水的名称（name）不能为空。"),
    # Names that C text would cut at a NUL ("a\x00b" and "a\x00c" both read "a"), that UTF-8
    # cannot encode, or that no sheet can hold are refused where they come in.
    (("floods", 1, "name"), "a\x00c", ValueError, "第2场洪水的名称（name）含有控制字符，请删除后再计算。"),
    (("floods", 0, "name"), "\x00", ValueError, "第1场洪水的名称（name）含有控制字符，请删除后再计算。"),
    (("floods", 0, "name"), "设计\x1f洪水", ValueError, "第1场洪水的名称（name）含有控制字符，请删除后再计算。"),
    (("floods", 0, "name"), "设计洪水\n", ValueError, "第1场洪水的名称（name）含有控制字符，请删除后再计算。"),
    (("floods", 0, "name"), "设计\x85洪水", ValueError, "第1场洪水的名称（name）含有控制字符，请删除后再计算。"),
    (("floods", 0, "name"), "设计\ud800洪水", ValueError,
     "第1场洪水的名称（name）含有无效字符（孤立的代理项或U+FFFE、U+FFFF），请删除后再计算。"),
    (("floods", 1, "name"), "\udfff", ValueError,
     "第2场洪水的名称（name）含有无效字符（孤立的代理项或U+FFFE、U+FFFF），请删除后再计算。"),
    (("floods", 1, "name"), "校核\uffff", ValueError,
     "第2场洪水的名称（name）含有无效字符（孤立的代理项或U+FFFE、U+FFFF），请删除后再计算。"),
]


@pytest.mark.parametrize(("path", "value", "error", "message"), BAD_INPUTS,
                         ids=[f"{'.'.join(map(str, p))}={v!r}"[:60] for p, v, _, _ in BAD_INPUTS])
def test_bad_input_is_refused_naming_the_field_and_the_mapping_stays(path, value, error, message):
    flood = change(path, value)
    before = copy.deepcopy(flood)
    with pytest.raises(error) as caught:
        regulate_flood(SEDIMENTED, flood)
    assert message in str(caught.value)
    assert repr(flood) == repr(before)


def test_a_name_without_a_text_form_is_refused_naming_the_flood():
    # An integer of more digits than the host writes as text: its English ValueError reached the user.
    flood = change(("floods", 1, "name"), 10**5000)
    with pytest.raises(ValueError) as caught:
        regulate_flood(SEDIMENTED, flood)
    assert str(caught.value) == "第2场洪水的名称（name）是位数过多的整数，请改为文字。"
    assert type(caught.value.__cause__) is ValueError


def test_a_flood_that_is_not_a_mapping_is_a_type_error():
    with pytest.raises(TypeError, match="调洪计算参数（flood）必须为对象（映射）。"):
        regulate_flood(SEDIMENTED, [1, 2])
