"""Properties of the curve operations and the area-reduction solver on random reservoirs.

Valid reservoirs are drawn with strictly increasing elevations, non-negative
areas and capacities integrated from those areas (trapezoids, from a
non-negative start), a normal level inside the curve and a random target.
The solver's answer must then be a physically sound distribution that meets
the target within its tolerance, or an infeasible result with one of its
three messages. Random columns of any kind must make the curve operations
either succeed or fail with exactly the error their validation rules give.
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np
import pytest
from hypothesis import assume, event, example, given, strategies as st

import worked_example as W
from sediment_backend import curve as C
from sediment_backend import empirical as E

LENGTH = "高程、面积和库容必须为长度相同且不少于3点的数据列。"
NOT_FINITE = "库容曲线不能包含空值或无穷值。"
NOT_INCREASING = "高程必须严格递增。"
NEGATIVE = "面积和库容不能为负数。"
FALLING = "库容必须随高程单调不减。"
TOO_FEW_POINTS = "正常蓄水位以下至少需要两个正库容点才能自动分型。"
REJECTED = "经验面积缩减法生成了负面积或负库容，结果已拒绝输出。"
NO_INTERSECTION = "原始库容曲线与所选经验曲线没有形成物理有效的交点。"
NO_INTERVAL = "目标位于扫描范围内，但未找到连续、物理有效的求解区间。"
DONE = "计算完成，沉积面积、沉积体积和修正库容均通过边界检查。"


@st.composite
def reservoirs(draw, min_points=3, max_points=10):
    """(elevations, areas, capacities) of a valid curve: capacities integrated from the areas."""
    n = draw(st.integers(min_points, max_points))
    bottom = draw(st.floats(-50.0, 3000.0))
    rises = draw(st.lists(st.floats(0.01, 60.0), min_size=n - 1, max_size=n - 1))
    elevations = [bottom]
    for rise in rises:
        elevations.append(elevations[-1] + rise)
    assume(all(b > a for a, b in zip(elevations, elevations[1:])))
    # Mostly wet above the bottom; now and then a dry point.
    wet = st.floats(0.001, 200.0)
    areas = draw(st.lists(st.one_of(wet, wet, wet, wet, st.just(0.0)), min_size=n, max_size=n))
    if draw(st.booleans()):  # most reservoirs widen upwards
        areas.sort()
    capacities = [draw(st.sampled_from([0.0, 0.0, 0.5]) | st.floats(0.0, 50.0))]
    for i in range(1, n):
        slice_volume = 0.5 * (areas[i - 1] + areas[i]) * (elevations[i] - elevations[i - 1]) * C.AREA_DEPTH_TO_WAN_M3
        capacities.append(capacities[-1] + slice_volume)
    return elevations, areas, capacities


@st.composite
def cases(draw):
    """A valid curve, a normal level inside it, a target and a reservoir type (None: classified)."""
    elevations, areas, capacities = draw(reservoirs(min_points=3))
    curve = C.make_curve(elevations, areas, capacities)
    # Mostly with at least two curve points above the bottom up to the level, as classification needs.
    normal_level = draw(st.one_of(
        st.sampled_from(elevations[2:]),
        st.floats(elevations[2], elevations[-1]),
        st.floats(elevations[0], elevations[-1], exclude_min=True),
    ))
    capacity_at_level = C.interpolate_curve(curve, normal_level)[1]
    target = draw(st.one_of(
        st.floats(0.0, 1.2).map(lambda f: f * capacity_at_level),
        st.floats(0.0, 1e6),
        st.sampled_from([0.0, 1e-9, 0.5, capacity_at_level]),
    ))
    reservoir_type = draw(st.sampled_from([None, 0, 1, 2, 3, 4]))
    scan_points = draw(st.sampled_from([4000, 4000, 4000, 0, 1, 2, 50]))
    return curve, normal_level, target, reservoir_type, scan_points


def tolerance_of(target: float) -> float:
    return max(1e-6, max(1.0, target) * 1e-4)


ROW_FIELDS = ("elevation_m", "original_area_km2", "original_capacity_wan_m3", "sediment_area_km2",
              "sediment_volume_wan_m3", "revised_area_km2", "revised_capacity_wan_m3")

WORKED = C.make_curve(W.ELEVATION_M, W.AREA_KM2, W.CAPACITY_WAN_M3)


@given(cases())
@example((WORKED, W.NORMAL_LEVEL_M, W.TARGET_VOLUME_WAN_M3, None, 4000))
@example((WORKED, 108.0, 10.0, 3, 4000))
@example((WORKED, 108.0, 0.0, 4, 0))
def test_solver_answers_are_sound(case):
    curve, normal_level, target, reservoir_type, scan_points = case
    try:
        result = E.solve_empirical_area_reduction(curve, normal_level, target, reservoir_type,
                                                  scan_points=scan_points)
    except ValueError as error:
        assert str(error) == TOO_FEW_POINTS
        event("too few points")
        return
    except RuntimeError as error:
        assert str(error) == REJECTED
        event("rejected")
        return

    event(f"status {result.status}")
    elevations, areas, capacities = (list(column) for column in (curve.elevation_m, curve.area_km2,
                                                                 curve.capacity_wan_m3))
    automatic = E.classify_reservoir(curve, normal_level).reservoir_type
    used = reservoir_type or automatic
    assert result.classification.reservoir_type == used
    assert result.classification.name == E.TYPE_NAMES[used]
    capacity_at_level = C.interpolate_curve(curve, normal_level)[1]
    assert result.feasible_max_wan_m3 >= capacity_at_level

    if result.status == "infeasible":
        assert result.distribution is None and result.zero_capacity_elevation_m is None
        out_of_range = (f"目标淤积量{target:.3f}万m³不在类型{used}的物理可行范围"
                        f"{result.feasible_min_wan_m3:.3f}～{result.feasible_max_wan_m3:.3f}万m³内。")
        assert result.message in (NO_INTERSECTION, NO_INTERVAL, out_of_range)
        if result.message == NO_INTERSECTION:
            assert math.isnan(result.feasible_min_wan_m3) and result.feasible_max_wan_m3 == capacity_at_level
        return

    assert result.status == "ok" and result.message == DONE
    distribution = result.distribution
    assert abs(distribution.computed_volume_wan_m3 - target) <= tolerance_of(target)
    assert distribution.target_volume_wan_m3 == target
    assert distribution.method == f"经验面积缩减法-类型{used}"
    assert elevations[0] < result.zero_capacity_elevation_m < normal_level
    assert (result.feasible_min_wan_m3 - tolerance_of(target) <= target
            <= result.feasible_max_wan_m3 + tolerance_of(target))
    rows = distribution.rows
    assert [row.elevation_m for row in rows] == elevations
    assert [row.original_area_km2 for row in rows] == areas
    assert [row.original_capacity_wan_m3 for row in rows] == capacities
    for row in rows:
        values = [getattr(row, field) for field in ROW_FIELDS[1:]]
        assert all(math.isfinite(v) and v >= 0.0 for v in values), row
        assert row.revised_capacity_wan_m3 == max(row.original_capacity_wan_m3 - row.sediment_volume_wan_m3, 0.0)
        assert row.revised_area_km2 == max(row.original_area_km2 - row.sediment_area_km2, 0.0)
        if row.elevation_m <= result.zero_capacity_elevation_m:
            assert row.revised_capacity_wan_m3 == row.revised_area_km2 == 0.0  # the fully filled part
        if row.elevation_m > normal_level + 1e-10:
            assert row.sediment_area_km2 == 0.0
            assert row.sediment_volume_wan_m3 == distribution.computed_volume_wan_m3
    deposited = [row.sediment_volume_wan_m3 for row in rows]
    assert deposited == sorted(deposited), "the deposit cannot shrink upwards"


# ---- curve operations


def expected_validation(columns):
    """The validation rules in their order: the message, an exception type, or None for a valid curve."""
    if len({len(column) for column in columns}) != 1 or len(columns[0]) < 3:
        return LENGTH
    arrays = []
    for column in columns:
        try:
            array = np.asarray(column, dtype=np.float64)
        except Exception as error:  # numpy's own conversion error passes through
            return type(error)
        if array.shape != (len(column),):
            return LENGTH
        arrays.append(array)
    elevation, area, capacity = arrays
    if not all(np.all(np.isfinite(a)) for a in arrays):
        return NOT_FINITE
    with np.errstate(over="ignore"):  # a difference of two huge finite values overflows to ±inf
        rising, falling = np.diff(elevation), np.diff(capacity)
    if np.any(rising <= 0):
        return NOT_INCREASING
    if np.any(area < 0) or np.any(capacity < 0):
        return NEGATIVE
    if np.any(falling < -1e-9):
        return FALLING
    return None


entries = st.one_of(
    st.floats(-10.0, 200.0), st.floats(allow_nan=True, allow_infinity=True), st.integers(-5, 300),
    st.sampled_from([0, 0.0, -0.0, -1e-10, 1e308, None, True, "1.5", " 7 ", "x", "", 10**400, [1.0], [], "nan"]),
)


@st.composite
def columns(draw):
    """Three random columns, often starting from a valid curve with a few entries changed."""
    if draw(st.booleans()):
        cols = [list(c) for c in draw(reservoirs(min_points=1, max_points=6))]
        for _ in range(draw(st.integers(0, 3))):
            col = draw(st.integers(0, 2))
            if cols[col]:
                cols[col][draw(st.integers(0, len(cols[col]) - 1))] = draw(entries)
        if draw(st.integers(0, 5)) == 0:
            cols[draw(st.integers(0, 2))].append(draw(entries))
        return cols
    n = draw(st.integers(0, 6))
    return [draw(st.lists(entries, min_size=n, max_size=n)) for _ in range(3)]


@given(columns())
@example([[100, 101, 102], [0, 1, 2], [10, 9.9999999999, 12]])  # a fall of 1e-10 passes
@example([[100, 101, 102], [0, 1, 2], [10, 9.99999999, 12]])  # a fall of 1e-8 does not
@example([[100, 100, float("nan")], [0, 1, 2], [0, 1, 2]])  # NaN before the order
def test_make_curve_accepts_or_refuses_by_its_rules(cols):
    expected = expected_validation(cols)
    try:
        curve = C.make_curve(*cols)
    except ValueError as error:
        if isinstance(expected, type):
            assert issubclass(expected, ValueError), (expected, error)
        else:
            assert str(error) == expected
        return
    except (TypeError, OverflowError) as error:
        assert isinstance(expected, type) and isinstance(error, expected), (expected, error)
        return
    assert expected is None
    assert (curve.elevation_m, curve.area_km2, curve.capacity_wan_m3) == tuple(tuple(c) for c in cols)
    arrays = C.curve_arrays(curve)
    assert all(a.dtype == np.float64 and a.shape == (len(cols[0]),) for a in arrays)


def g6(value: float) -> str:
    return "%g" % value


@given(reservoirs(), st.floats(-1e4, 1e4) | st.floats(allow_nan=True, allow_infinity=True))
@example(([100.0, 101.0, 102.0], [0.0, 1.0, 2.0], [0.0, 50.0, 200.0]), math.nan)
@example(([100.0, 101.0, 102.0], [0.0, 1.0, 2.0], [0.0, 50.0, 200.0]), 99.5)
def test_interpolation_stays_between_its_neighbours_or_names_the_range(columns_, elevation):
    elevations, areas, capacities = columns_
    curve = C.make_curve(*columns_)
    if elevation < elevations[0] or elevation > elevations[-1]:
        with pytest.raises(ValueError) as caught:
            C.interpolate_curve(curve, elevation)
        assert str(caught.value) == (f"高程{g6(elevation)} m超出库容曲线范围{g6(elevations[0])}～"
                                     f"{g6(elevations[-1])} m。")
        return
    area, capacity = C.interpolate_curve(curve, elevation)
    if math.isnan(elevation):  # below nor above the range: interpolated, to NaN
        assert math.isnan(area) and math.isnan(capacity)
        return
    k = int(np.searchsorted(elevations, elevation))
    if elevations[k] == elevation:
        assert (area, capacity) == (areas[k], capacities[k])
    else:
        assert min(areas[k - 1], areas[k]) - 1e-9 <= area <= max(areas[k - 1], areas[k]) + 1e-9
        assert capacities[k - 1] - 1e-9 <= capacity <= capacities[k] + 1e-9


@given(reservoirs(), st.data())
def test_evaluation_levels_are_the_curve_below_the_level_plus_the_level_and_extra(columns_, data):
    elevations = columns_[0]
    curve = C.make_curve(*columns_)
    normal_level = data.draw(st.floats(elevations[0] - 5, elevations[-1] + 5) | st.sampled_from(elevations))
    extra = data.draw(st.none() | st.floats(elevations[0] - 5, elevations[-1] + 5) | st.sampled_from(elevations))
    if not elevations[0] < normal_level <= elevations[-1]:
        with pytest.raises(ValueError, match="^正常蓄水位必须位于最低曲线点以上、最高曲线点以内。$"):
            C.evaluation_levels(curve, normal_level, extra)
        return
    levels = C.evaluation_levels(curve, normal_level, extra)
    expected = {z for z in elevations if z <= normal_level} | {normal_level}
    if extra is not None and elevations[0] <= extra <= normal_level:
        expected.add(extra)
    assert levels.dtype == np.float64 and list(levels) == sorted(expected)


@given(st.lists(st.floats(-1e6, 1e6), max_size=12), st.data())
def test_cumulative_trapezoid_adds_the_slices(levels, data):
    areas = np.asarray(data.draw(st.lists(st.floats(0, 1e3), min_size=len(levels), max_size=len(levels))))
    result = C.cumulative_trapezoid_wan_m3(levels, areas)
    assert result.dtype == np.float64 and result.shape == (len(levels),)
    if levels:
        assert result[0] == 0.0
    for i in range(1, len(levels)):
        slice_volume = 0.5 * (areas[i - 1] + areas[i]) * (levels[i] - levels[i - 1]) * 100.0
        assert result[i] == pytest.approx(result[i - 1] + slice_volume, rel=1e-9, abs=1e-6)


@given(st.floats(allow_nan=True, allow_infinity=True) | st.lists(st.floats(-2, 3), max_size=5),
       st.sampled_from([1, 2, 3, 4, 2.9, 0, 5, -1]))
def test_type_curves_are_finite_and_never_negative(depth, reservoir_type):
    if int(reservoir_type) not in (1, 2, 3, 4):
        with pytest.raises(ValueError, match="^经验面积缩减法类型必须为1～4。$"):
            E.relative_sediment_area(depth, reservoir_type)
        return
    values = np.atleast_1d(E.relative_sediment_area(depth, reservoir_type))
    finite_depths = np.isfinite(np.atleast_1d(np.asarray(depth, dtype=np.float64)))
    assert np.all(np.isfinite(values[finite_depths])) and np.all(values[finite_depths] >= 0.0)
