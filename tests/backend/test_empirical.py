"""The empirical area-reduction solver: trials, root search, distribution
table and the public solver."""

from __future__ import annotations

import math
import threading
from dataclasses import asdict

import numpy as np
import pytest

import worked_example as W
from sediment_backend import curve as C
from sediment_backend import empirical as E
from sediment_backend.models import (
    DistributionResult,
    DistributionRow,
    EmpiricalAreaReductionResult,
    ReservoirClassification,
)

H = W.NORMAL_LEVEL_M
TARGET = W.TARGET_VOLUME_WAN_M3
H0 = W.ZERO_ELEVATION_M
NEGATIVE_TARGET = "目标淤积量不能为负数。"
BAD_TYPE = "经验面积缩减法类型必须为1～4。"
NO_VALID_TRIAL = "原始库容曲线与所选经验曲线没有形成物理有效的交点。"
NO_ROOT = "目标位于扫描范围内，但未找到连续、物理有效的求解区间。"
SOLVED = "计算完成，沉积面积、沉积体积和修正库容均通过边界检查。"
REFUSED = "经验面积缩减法生成了负面积或负库容，结果已拒绝输出。"
FIELDS = (
    "zero_elevation_m",
    "total_volume_wan_m3",
    "levels",
    "original_area",
    "original_capacity",
    "sediment_area",
    "sediment_volume",
    "geometry_violation_km2",
)


@pytest.fixture
def worked(worked_curve_payload):
    p = worked_curve_payload
    return C.make_curve(p["elevation_m"], p["area_km2"], p["capacity_wan_m3"])


def reference_trial(curve, level, h0, reservoir_type):
    """The trial written out with numpy, one vectorised step at a time."""
    e, a, c = (np.asarray(x, dtype=float) for x in (curve.elevation_m, curve.area_km2, curve.capacity_wan_m3))
    zb = e[0]
    levels = np.unique(np.concatenate([e[e <= level], [level], [h0] if zb <= h0 <= level else []]))
    oa, oc = np.interp(levels, e, a), np.interp(levels, e, c)
    cc, m1, m2 = E.TYPE_CURVES[reservoir_type]
    shape = lambda p: cc * np.clip(p, 0, 1) ** m1 * (1 - np.clip(p, 0, 1)) ** m2  # noqa: E731
    a0 = shape((h0 - zb) / (level - zb))
    if a0 <= 1e-15:
        return levels, oa, oc, np.full_like(levels, np.inf), np.full_like(levels, np.inf), math.inf
    sa = np.interp(h0, e, a) / a0 * shape((levels - zb) / (level - zb))
    filled = levels <= h0 + 1e-10
    sa[filled] = oa[filled]
    start = int(np.searchsorted(levels, h0))
    sv = oc.copy()
    for i in range(start + 1, len(levels)):
        added = sv[i - 1] + 0.5 * (sa[i - 1] + sa[i]) * (levels[i] - levels[i - 1]) * 100.0
        sv[i] = min(added, oc[i])
    return levels, oa, oc, sa, sv, float(np.max(sa - oa))


# ---------------------------------------------------------------- trials


def test_worked_example_trial_at_104(worked):
    t = E._evaluate_trial(worked, H, 104.0, 3)
    assert t.zero_elevation_m == 104.0
    assert t.levels.tolist() == [100, 102, 104, 106, 108]
    assert np.round(t.sediment_area, 6).tolist() == [0, 0.05, 0.12, 0.038309, 0]
    assert np.round(t.sediment_volume, 6).tolist() == [0, 5, 22, 37.830863, 41.661726]
    assert t.original_area.tolist() == [0, 0.05, 0.12, 0.2, 0.3]
    assert t.original_capacity.tolist() == [0, 5, 22, 54, 104]
    assert t.total_volume_wan_m3 == t.sediment_volume[-1]
    assert t.geometry_violation_km2 == 0.0 and t.valid


@pytest.mark.parametrize("h0", [100.0001, 100.3, 101.1, 102.0, 103.7, 105.25, 107.9, 107.99999])
@pytest.mark.parametrize("reservoir_type", [1, 2, 3, 4])
def test_trial_matches_the_written_out_method(worked, h0, reservoir_type):
    t = E._evaluate_trial(worked, H, h0, reservoir_type)
    levels, oa, oc, sa, sv, violation = reference_trial(worked, H, h0, reservoir_type)
    assert t.levels.tolist() == levels.tolist()
    np.testing.assert_allclose(t.original_area, oa, rtol=1e-13)
    np.testing.assert_allclose(t.original_capacity, oc, rtol=1e-13)
    np.testing.assert_allclose(t.sediment_area, sa, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(t.sediment_volume, sv, rtol=1e-12, atol=1e-12)
    assert t.geometry_violation_km2 == pytest.approx(violation, rel=1e-12, abs=1e-15)
    assert t.valid == (t.geometry_violation_km2 <= 1e-8)


def test_cumulative_volume_is_capped_at_the_original_capacity(worked):
    # From 101.1 the trapezoids alone would reach about 5.77 at 102, above the 5 the reservoir holds there.
    t = E._evaluate_trial(worked, H, 101.1, 3)
    unbounded = t.sediment_volume[1] + 0.5 * (t.sediment_area[1] + t.sediment_area[2]) * 0.9 * 100.0
    assert unbounded > 5.0
    assert t.levels[2] == 102.0 and t.sediment_volume[2] == 5.0
    assert np.all(t.sediment_volume <= t.original_capacity)
    assert t.valid


@pytest.mark.parametrize("h0", [100.0, 108.0, 109.0])
def test_degenerate_trials(worked, h0):
    t = E._evaluate_trial(worked, H, h0, 3)
    assert t.total_volume_wan_m3 == math.inf and t.geometry_violation_km2 == math.inf and not t.valid
    n = len(t.levels)
    assert t.sediment_area.tolist() == [math.inf] * n and t.sediment_volume.tolist() == [math.inf] * n
    assert t.original_capacity.tolist() == np.interp(t.levels, worked.elevation_m, worked.capacity_wan_m3).tolist()


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        ((120.0, 104.0, 3), ValueError, "正常蓄水位必须位于最低曲线点以上、最高曲线点以内。"),
        ((H, 104.0, 5), ValueError, BAD_TYPE),
        ((H, 95.0, 3), ValueError, "高程95 m超出库容曲线范围100～110 m。"),
        ((120.0, 95.0, 5), ValueError, "正常蓄水位必须位于最低曲线点以上、最高曲线点以内。"),
        ((H, 95.0, 5), ValueError, BAD_TYPE),
        ((H, 104.0, "3"), TypeError, None),
    ],
)
def test_trial_errors_in_order(worked, args, error, message):
    with pytest.raises(error) as info:
        E._evaluate_trial(worked, *args)
    if message is not None:
        assert str(info.value) == message


def test_trial_record_is_immutable_with_read_only_arrays(worked):
    t = E._evaluate_trial(worked, H, 104.0, 3)
    assert E._Trial.__match_args__ == FIELDS
    for name in FIELDS[2:7]:
        array = getattr(t, name)
        assert isinstance(array, np.ndarray) and array.dtype == np.float64 and not array.flags.writeable
        with pytest.raises(ValueError):
            array[0] = 1.0
    for name in FIELDS + ("valid",):
        with pytest.raises(AttributeError):
            setattr(t, name, 1.0)
    assert E._evaluate_trial(worked, H, 104.0, 3).sediment_volume.tolist() == t.sediment_volume.tolist()


@pytest.mark.parametrize(("violation", "valid"), [(0.0, True), (1e-8, True), (1.0000001e-8, False), (math.inf, False)])
def test_valid_allows_1e_8_km2(violation, valid):
    t = E._Trial(104.0, 41.0, [100, 104], [0, 1], [0, 1], [0, 1], [0, 1], violation)
    assert t.valid is valid


# ---------------------------------------------------------------- root search


def made(h0, volume, valid=True):
    return E._Trial(
        zero_elevation_m=h0,
        total_volume_wan_m3=volume,
        levels=[100.0, h0],
        original_area=[0.0, 1.0],
        original_capacity=[0.0, 1.0],
        sediment_area=[0.0, 1.0],
        sediment_volume=[0.0, volume],
        geometry_violation_km2=0.0 if valid else 1.0,
    )


def test_close_trial_is_returned_without_bisection_and_ties_go_lower():
    low, high, far = made(103.0, 49.5), made(105.0, 50.5), made(104.0, 60.0)  # both 0.5 away
    # no curve is needed when a given trial is within the tolerance
    assert E._find_root(None, H, 50.0, 3, [high, far, low], 0.5) is low
    assert E._find_root(None, H, 50.0, 3, [far, high], 0.5) is high
    assert E._find_root(None, H, 50.0, 3, [far], 0.5) is None  # no bracket either


def test_exact_tolerance_counts_as_close():
    t = made(104.0, 50.25)
    assert E._find_root(None, H, 50.0, 3, [t], 0.25) is t


def test_zero_product_is_no_bracket():
    # With a negative tolerance even an exact trial is not close; its zero products
    # with the neighbours form no bracket, so nothing is bisected and no curve is read.
    trials = [made(103.0, 49.0), made(104.0, 50.0), made(105.0, 51.0)]
    assert E._find_root(None, H, 50.0, 3, trials, -1.0) is None
    with pytest.raises(AttributeError):  # a strictly negative product does bisect
        E._find_root(None, H, 50.0, 3, [made(103.0, 49.0), made(105.0, 51.0)], -1.0)


def test_bisection_refines_the_highest_bracket(worked):
    trials = [E._evaluate_trial(worked, H, h, 3) for h in (100.1, 100.4, 100.8, 101.5)]
    volumes = [t.total_volume_wan_m3 for t in trials]
    assert volumes[0] > 17.0 > volumes[1] and volumes[2] > 17.0  # two crossings of 17
    root = E._find_root(worked, H, 17.0, 3, trials, 0.0017)
    assert 100.4 < root.zero_elevation_m < 100.8
    assert abs(root.total_volume_wan_m3 - 17.0) <= 0.0017 and root.valid
    lower = E._find_root(worked, H, 17.0, 3, trials[:2], 0.0017)
    assert 100.1 < lower.zero_elevation_m < 100.4


def test_find_root_requires_a_list_of_trials(worked):
    t = E._evaluate_trial(worked, H, 104.0, 3)
    for trials in ((t,), {t}, t, None):
        with pytest.raises(TypeError, match="list of _Trial"):
            E._find_root(worked, H, 41.0, 3, trials, 0.01)
    with pytest.raises(TypeError, match="list of _Trial"):
        E._find_root(worked, H, 41.0, 3, [t, 41.0], 0.01)
    assert E._find_root(worked, H, 41.0, 3, [], 0.01) is None


# ---------------------------------------------------------------- distribution table


def test_distribution_rows_of_the_worked_example(worked):
    d = E._build_distribution(worked, H, TARGET, 3, E._evaluate_trial(worked, H, H0, 3))
    assert isinstance(d, DistributionResult) and isinstance(d.rows, tuple)
    assert d.method == "经验面积缩减法-类型3"
    assert d.target_volume_wan_m3 == TARGET and round(d.computed_volume_wan_m3, 6) == W.COMPUTED_VOLUME_WAN_M3
    for row, (z, sa, sv, ra, rc), a, v in zip(d.rows, W.DISTRIBUTION_ROWS, worked.area_km2, worked.capacity_wan_m3):
        assert isinstance(row, DistributionRow)
        assert (row.elevation_m, row.original_area_km2, row.original_capacity_wan_m3) == (z, a, v)
        got = (row.sediment_area_km2, row.sediment_volume_wan_m3, row.revised_area_km2, row.revised_capacity_wan_m3)
        assert tuple(round(x, 6) for x in got) == (sa, sv, ra, rc)
    above = d.rows[-1]
    assert above.sediment_volume_wan_m3 == d.computed_volume_wan_m3
    assert above.revised_capacity_wan_m3 == 176.0 - d.computed_volume_wan_m3


def excess_trial(area_excess=0.0, volume_excess=0.0):
    """A trial over the worked curve up to 108 that deposits a little more than the reservoir holds at 106."""
    levels = [100.0, 102.0, 104.0, 106.0, 108.0]
    area = [0.0, 0.05, 0.12, 0.2 + area_excess, 0.0]
    volume = [0.0, 5.0, 22.0, 54.0 + volume_excess, 60.0]
    return E._Trial(104.0, 60.0, levels, [0.0] * 5, [0.0] * 5, area, volume, 0.0)


@pytest.mark.parametrize(
    ("area_excess", "volume_excess", "accepted"),
    [(5e-8, 0.0, True), (2e-7, 0.0, False), (0.0, 5e-6, True), (0.0, 2e-5, False)],
)
def test_negative_revised_values_within_the_allowances(worked, area_excess, volume_excess, accepted):
    trial = excess_trial(area_excess, volume_excess)
    if accepted:
        row = E._build_distribution(worked, H, 60.0, 3, trial).rows[3]
        assert (row.revised_area_km2, row.revised_capacity_wan_m3) == (0.0, 0.0)
    else:
        with pytest.raises(RuntimeError) as info:
            E._build_distribution(worked, H, 60.0, 3, trial)
        assert str(info.value) == REFUSED


def test_distribution_checks_its_trial(worked):
    with pytest.raises(TypeError, match="_Trial"):
        E._build_distribution(worked, H, 41.0, 3, None)
    short = E._Trial(104.0, 41.0, [100.0, 108.0], [0, 0], [0, 0], [0.0], [0.0, 41.0], 0.0)
    with pytest.raises(ValueError, match="same length"):
        E._build_distribution(worked, H, 41.0, 3, short)
    empty = E._Trial(104.0, 41.0, [], [], [], [], [], 0.0)
    with pytest.raises(ValueError, match="empty"):
        E._build_distribution(worked, H, 41.0, 3, empty)


# ---------------------------------------------------------------- the solver


def test_worked_example_solution(worked):
    r = E.solve_empirical_area_reduction(worked, H, TARGET)
    assert isinstance(r, EmpiricalAreaReductionResult)
    assert (r.status, r.message) == ("ok", SOLVED)
    assert r.zero_capacity_elevation_m == H0
    assert (round(r.feasible_min_wan_m3, 3), r.feasible_max_wan_m3) == (16.786, 104.0)
    c = r.classification
    assert (c.reservoir_type, c.name, round(c.regression_slope_b, 6), round(c.r_squared, 6)) == (
        3, "山地型", 0.457489, 0.999810,
    )
    assert r.distribution == E._build_distribution(worked, H, TARGET, 3, E._evaluate_trial(worked, H, H0, 3))
    assert asdict(r)["distribution"]["rows"][3]["elevation_m"] == 106.0


def test_worked_example_feasible_range_comes_from_the_valid_scan(worked):
    bottom, eps = 100.0, 8.0 * 1e-7
    candidates = np.unique(np.concatenate([np.linspace(bottom + eps, H - eps, 4000), [102.0, 104.0, 106.0]]))
    trials = [E._evaluate_trial(worked, H, h, 3) for h in candidates]
    valid = [t.valid for t in trials]
    assert valid[:13] == [False] * 13 and valid[13] and not valid[-1] and all(valid[13:-1])
    volumes = [t.total_volume_wan_m3 for t in trials if t.valid]
    r = E.solve_empirical_area_reduction(worked, H, 50.0)
    assert r.feasible_min_wan_m3 == min(volumes)
    assert max(volumes) < r.feasible_max_wan_m3 == 104.0


def test_target_outside_the_feasible_range(worked):
    r = E.solve_empirical_area_reduction(worked, H, 10)
    assert r.status == "infeasible"
    assert r.message == "目标淤积量10.000万m³不在类型3的物理可行范围16.786～104.000万m³内。"
    assert (r.zero_capacity_elevation_m, r.distribution) == (None, None)
    assert r.classification.reservoir_type == 3
    assert round(r.feasible_min_wan_m3, 3) == 16.786 and r.feasible_max_wan_m3 == 104.0


def test_every_target_from_17_to_103_5_is_distributed(worked):
    for target in np.arange(17.0, 103.5 + 0.25, 0.5):
        r = E.solve_empirical_area_reduction(worked, H, float(target))
        assert (r.status, r.message) == ("ok", SOLVED), target
        d = r.distribution
        assert abs(d.computed_volume_wan_m3 - target) <= max(1.0, target) * 1e-4
        for row in d.rows:
            assert row.revised_area_km2 >= 0.0 and row.revised_capacity_wan_m3 >= 0.0
            assert row.sediment_volume_wan_m3 <= row.original_capacity_wan_m3 + 1e-9


@pytest.mark.parametrize("target", [17.0, 18.0, 18.7])
def test_several_crossings_refine_the_highest(worked, target):
    # With 200 scan values no scanned volume is within the tolerance, so the
    # volume curve, which falls to its minimum near 100.33 m and rises again,
    # is bisected in one of its two brackets.
    grid = np.linspace(100.0 + 8e-7, H - 8e-7, 200)
    volumes = [E._evaluate_trial(worked, H, h, 3) for h in grid]
    crossings = [
        (a.zero_elevation_m, b.zero_elevation_m)
        for a, b in zip(volumes, volumes[1:])
        if a.valid and b.valid and (a.total_volume_wan_m3 - target) * (b.total_volume_wan_m3 - target) < 0
    ]
    assert len(crossings) == 2
    r = E.solve_empirical_area_reduction(worked, H, target, scan_points=200)
    low, high = crossings[-1]
    assert r.status == "ok" and low < r.zero_capacity_elevation_m < high


@pytest.mark.parametrize(
    ("target", "relative_tolerance", "message"),
    [
        (104.0 + 0.9 * 0.0104, 0.0001, NO_ROOT),  # within the tolerance of the range: searched
        (104.0 + 1.1 * 0.0104, 0.0001, "目标淤积量104.011万m³不在类型3的物理可行范围16.786～104.000万m³内。"),
        (104.0 + 0.9e-6, 1e-9, NO_ROOT),  # floor of 1e-6
        (104.0 + 1.1e-6, 1e-9, "目标淤积量104.000万m³不在类型3的物理可行范围16.786～104.000万m³内。"),
        (0.5, 15.0, "目标淤积量0.500万m³不在类型3的物理可行范围16.786～104.000万m³内。"),
        (0.5, 20.0, SOLVED),  # a target below 1 gets the tolerance of 1: 20 here
        (0.0, 0.0001, "目标淤积量0.000万m³不在类型3的物理可行范围16.786～104.000万m³内。"),
        (104.0, 0.0001, NO_ROOT),
    ],
)
def test_tolerance(worked, target, relative_tolerance, message):
    r = E.solve_empirical_area_reduction(worked, H, target, relative_tolerance=relative_tolerance)
    assert r.message == message


def test_target_at_a_scanned_volume_returns_that_trial(worked):
    grid = np.linspace(100.0 + 8e-7, H - 8e-7, 4000)
    volume = E._evaluate_trial(worked, H, grid[2500], 3).total_volume_wan_m3
    assert E.solve_empirical_area_reduction(worked, H, volume).zero_capacity_elevation_m == grid[2500]
    # a wide tolerance takes the closest scanned trial as it is, without bisection
    wide = E.solve_empirical_area_reduction(worked, H, volume + 0.3, None, 0.05)
    assert wide.zero_capacity_elevation_m in set(grid.tolist())
    assert abs(wide.distribution.computed_volume_wan_m3 - (volume + 0.3)) < 0.05


@pytest.mark.parametrize("target", [math.inf, math.nan])
def test_non_finite_target_lies_in_no_range(worked, target):
    r = E.solve_empirical_area_reduction(worked, H, target)
    assert r.status == "infeasible" and r.distribution is None
    assert r.message == f"目标淤积量{target}万m³不在类型3的物理可行范围16.786～104.000万m³内。"


def test_scan_points(worked):
    interior = [E._evaluate_trial(worked, H, h, 3) for h in (102.0, 104.0, 106.0)]
    r = E.solve_empirical_area_reduction(worked, H, 50.0, scan_points=0)
    assert r.status == "ok" and 104.0 < r.zero_capacity_elevation_m < 106.0
    assert r.feasible_min_wan_m3 == min(t.total_volume_wan_m3 for t in interior)
    exact = E.solve_empirical_area_reduction(worked, H, interior[0].total_volume_wan_m3, scan_points=0)
    assert exact.zero_capacity_elevation_m == 102.0
    one = E.solve_empirical_area_reduction(worked, H, 50.0, scan_points=1)
    assert one.feasible_min_wan_m3 == r.feasible_min_wan_m3  # the only scan value, near the bottom, is invalid
    with pytest.raises(ValueError):
        E.solve_empirical_area_reduction(worked, H, 50.0, scan_points=-1)


def test_no_valid_trial():
    # the only candidate lies a billionth of the depth above the bottom, where the type-1 curve is ~0
    curve = C.make_curve([0.0, 1e-9, 1.0, 2.0], [0, 1, 1, 1], [0, 1, 2, 3])
    r = E.solve_empirical_area_reduction(curve, 1.0, 1.5, reservoir_type=1, scan_points=0)
    assert (r.status, r.message) == ("infeasible", NO_VALID_TRIAL)
    assert math.isnan(r.feasible_min_wan_m3) and r.feasible_max_wan_m3 == 2.0
    assert (r.zero_capacity_elevation_m, r.distribution) == (None, None)
    assert r.classification.reservoir_type == 1


def test_given_type(worked):
    auto = E.solve_empirical_area_reduction(worked, H, 50.0)
    assert E.solve_empirical_area_reduction(worked, H, 50.0, 0) == auto
    assert E.solve_empirical_area_reduction(worked, H, 50.0, 3) == auto
    other = E.solve_empirical_area_reduction(worked, H, 50.0, reservoir_type=2.7)
    assert other.classification == ReservoirClassification(
        reservoir_type=2,
        name="山麓型",
        regression_slope_b=auto.classification.regression_slope_b,
        shape_exponent_m=auto.classification.shape_exponent_m,
        r_squared=auto.classification.r_squared,
    )
    assert other.distribution.method == "经验面积缩减法-类型2"
    assert other.zero_capacity_elevation_m != auto.zero_capacity_elevation_m


@pytest.mark.parametrize(
    ("curve", "level", "target", "kwargs", "error", "message"),
    [
        (None, H, -1.0, {}, ValueError, NEGATIVE_TARGET),  # before the curve is read
        ("worked", H, 50.0, {"reservoir_type": 5}, ValueError, BAD_TYPE),
        ("worked", H, 50.0, {"reservoir_type": -2}, ValueError, BAD_TYPE),
        ("worked", 101.0, 5.0, {"reservoir_type": 3}, ValueError, "正常蓄水位以下至少需要两个正库容点才能自动分型。"),
        ("worked", 120.0, 50.0, {}, ValueError, "正常蓄水位必须位于最低曲线点以上、最高曲线点以内。"),
        ("worked", H, 50.0, {"reservoir_type": "3"}, TypeError, None),
        ("worked", H, 50.0, {"scan_points": "100"}, TypeError, None),
        ("worked", H, 50.0, {"scan_points": None}, TypeError, None),
        ("worked", H, "50", {}, TypeError, None),
        ("worked", H, 50.0, {"tolerance": 1.0}, TypeError, None),
    ],
)
def test_solver_errors(worked, curve, level, target, kwargs, error, message):
    with pytest.raises(error) as info:
        E.solve_empirical_area_reduction(worked if curve == "worked" else curve, level, target, **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_solver_arguments_by_keyword(worked):
    by_keyword = E.solve_empirical_area_reduction(
        scan_points=500, relative_tolerance=0.001, reservoir_type=None,
        target_volume_wan_m3=30, normal_level_m=108, curve=worked,
    )
    assert by_keyword == E.solve_empirical_area_reduction(worked, 108, 30, None, 0.001, 500)
    with pytest.raises(TypeError, match=r"takes at most 6 arguments \(7 given\)"):
        E.solve_empirical_area_reduction(worked, H, 30, None, 0.001, 500, 1)


def test_threads_solve_concurrently_with_identical_results(worked):
    targets = [20.0, TARGET, 63.5, 90.0]
    expected = {t: E.solve_empirical_area_reduction(worked, H, t) for t in targets}
    bigger = C.make_curve(
        np.linspace(100, 150, 400).tolist(),
        np.linspace(0, 20, 400).tolist(),
        (np.linspace(0, 50, 400) ** 2 * 0.4).tolist(),
    )
    expected_big = E.solve_empirical_area_reduction(bigger, 140.0, 580.0)
    failures = []
    barrier = threading.Barrier(8)

    def work(k):
        try:
            barrier.wait()
            for _ in range(5):
                for t in targets[k % 2 :: 2]:
                    if E.solve_empirical_area_reduction(worked, H, t) != expected[t]:
                        failures.append(t)
                if E.solve_empirical_area_reduction(bigger, 140.0, 580.0) != expected_big:
                    failures.append("big")
        except BaseException as exc:  # noqa: BLE001 - reported below
            failures.append(exc)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert expected_big.status == "ok"
