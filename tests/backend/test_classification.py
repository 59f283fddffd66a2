"""Reservoir types, automatic classification and the type curves a(p)."""

from __future__ import annotations

import math
import warnings

import numpy as np
import pytest

from sediment_backend import curve as C
from sediment_backend import empirical as E
from sediment_backend.models import ReservoirClassification, ReservoirCurve

TOO_FEW = "正常蓄水位以下至少需要两个正库容点才能自动分型。"
BAD_TYPE = "经验面积缩减法类型必须为1～4。"


@pytest.fixture
def worked(worked_curve_payload):
    p = worked_curve_payload
    return C.make_curve(p["elevation_m"], p["area_km2"], p["capacity_wan_m3"])


def power_curve(exponent, bottom=200.0, points=8, k=3.0):
    """Capacity k·depth^exponent above the bottom point."""
    z = [bottom + i for i in range(points)]
    v = [k * (zi - bottom) ** exponent for zi in z]
    return C.make_curve(z, [1.0] * points, v)


def polyfit_slope(curve, level):
    z = np.asarray(curve.elevation_m, dtype=float)
    v = np.asarray(curve.capacity_wan_m3, dtype=float)
    keep = (z <= level + 1e-9) & (z > z[0]) & (v > 0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return np.polyfit(np.log(v[keep]), np.log(z[keep] - z[0]), 1)[0]


def test_type_tables():
    assert E.TYPE_NAMES == {1: "湖泊型", 2: "山麓型", 3: "山地型", 4: "峡谷/近似常空型"}
    assert E.TYPE_CURVES == {
        1: (5.074, 1.85, 0.35),
        2: (2.487, 0.57, 0.41),
        3: (16.967, 1.15, 2.32),
        4: (1.486, 0.25, 1.34),
    }


def test_worked_example_classification(worked):
    c = E.classify_reservoir(worked, 108)
    assert isinstance(c, ReservoirClassification)
    assert (c.reservoir_type, c.name) == (3, "山地型")
    assert type(c.reservoir_type) is int
    assert all(type(x) is float for x in (c.regression_slope_b, c.shape_exponent_m, c.r_squared))
    assert round(c.regression_slope_b, 6) == 0.457489
    assert round(c.r_squared, 6) == 0.999810
    assert c.shape_exponent_m == 1.0 / c.regression_slope_b
    assert c.regression_slope_b == pytest.approx(polyfit_slope(worked, 108), rel=1e-12)


@pytest.mark.parametrize(
    ("exponent", "slope", "reservoir_type", "name"),
    [
        (4.0, 0.25, 1, "湖泊型"),
        (3.0, 1 / 3, 2, "山麓型"),
        (2.0, 0.5, 3, "山地型"),
        (1.2, 1 / 1.2, 4, "峡谷/近似常空型"),
    ],
)
def test_power_law_curves(exponent, slope, reservoir_type, name):
    c = E.classify_reservoir(power_curve(exponent), normal_level_m=207.0)
    assert c.regression_slope_b == pytest.approx(slope, rel=1e-12)
    assert c.shape_exponent_m == pytest.approx(exponent, rel=1e-12)
    assert c.r_squared == pytest.approx(1.0, abs=1e-12)
    assert (c.reservoir_type, c.name) == (reservoir_type, name)


def two_point_curve(depth, capacity):
    """Bottom at 0, selected points (1, 1) and (depth, capacity): slope ln(depth) / ln(capacity)."""
    return C.make_curve([0.0, 1.0, depth, depth + 1.0], [0.0, 1.0, 1.0, 1.0], [0.0, 1.0, capacity, capacity + 1.0])


def curve_with_slope(target, want_below=False):
    """A two-point curve whose fitted slope is exactly `target` (or just below it)."""
    for depth in (2.0, 3.0, 5.0, 7.5, 11.0, 13.25):
        capacity = depth ** (1.0 / target)
        for _ in range(400):
            curve = two_point_curve(depth, capacity)
            b = E.classify_reservoir(curve, depth).regression_slope_b
            if (b < target) if want_below else (b == target):
                return curve, b
            # the slope falls as the capacity grows
            capacity = np.nextafter(capacity, math.inf if b >= target else 0.0)
    raise AssertionError(f"no curve with slope {target}")


@pytest.mark.parametrize(("threshold", "at", "below"), [(0.28, 2, 1), (0.4, 3, 2), (0.67, 4, 3)])
def test_thresholds_are_strict(threshold, at, below):
    curve, b = curve_with_slope(threshold)
    assert b == threshold
    assert E.classify_reservoir(curve, curve.elevation_m[2]).reservoir_type == at
    curve, b = curve_with_slope(threshold, want_below=True)
    assert threshold - 1e-12 < b < threshold
    assert E.classify_reservoir(curve, curve.elevation_m[2]).reservoir_type == below


def test_two_selected_points_fit_exactly():
    c = E.classify_reservoir(two_point_curve(4.0, 10.0), 4.0)
    assert c.regression_slope_b == pytest.approx(math.log(4.0) / math.log(10.0), rel=1e-14)
    assert c.r_squared == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize(
    ("elevation", "capacity", "level"),
    [
        ([10, 11, 12, 13], [0, 0, 5, 9], 12),  # zero capacity does not count
        ([10, 11, 12, 13], [3, 4, 5, 9], 11),  # the bottom point never counts
        ([10, 11, 12, 13], [0, 4, 5, 9], 11.999999),  # above the level beyond the allowance
        ([10, 11, 12, 13], [0, 0, 0, 9], 13),
    ],
)
def test_too_few_usable_points(elevation, capacity, level):
    curve = C.make_curve(elevation, [0, 1, 2, 3], capacity)
    with pytest.raises(ValueError) as info:
        E.classify_reservoir(curve, level)
    assert str(info.value) == TOO_FEW


def test_point_within_the_allowance_above_the_level_counts():
    curve = C.make_curve([10, 11, 12, 13], [0, 1, 2, 3], [0, 4, 5, 9])
    c = E.classify_reservoir(curve, 12 - 5e-10)
    assert c.regression_slope_b == pytest.approx(polyfit_slope(curve, 12.0), rel=1e-12)


def test_points_above_the_level_do_not_change_the_fit(worked):
    steeper = C.make_curve(worked.elevation_m, worked.area_km2, worked.capacity_wan_m3[:-1] + (10_000.0,))
    assert E.classify_reservoir(steeper, 108) == E.classify_reservoir(worked, 108)


def test_equal_capacities_give_the_minimum_norm_fit():
    curve = C.make_curve([0, 1, 2, 3], [0, 1, 1, 1], [0, 5, 5, 10])
    c = E.classify_reservoir(curve, 2)
    assert c.regression_slope_b == pytest.approx(polyfit_slope(curve, 2), rel=1e-12)
    assert c.reservoir_type == 1


def test_classification_checks_the_curve_and_arguments(worked):
    with pytest.raises(ValueError, match="高程必须严格递增。"):
        E.classify_reservoir(ReservoirCurve((3, 2, 1), (0, 1, 2), (0, 1, 2)), 2)
    with pytest.raises(TypeError):
        E.classify_reservoir(worked, "108")
    with pytest.raises(TypeError, match=r"classify_reservoir\(\) takes at most 2 arguments \(3 given\)"):
        E.classify_reservoir(worked, 108, 3)
    with pytest.raises(ValueError, match=TOO_FEW):
        E.classify_reservoir(worked, math.nan)


# a(p) to six decimals
SAMPLES = {
    0.1: (0.069077, 0.641084, 0.940693, 0.725611),
    0.5: (1.104293, 1.260859, 1.531197, 0.493607),
    0.9: (1.865087, 0.911159, 0.071942, 0.066158),
}


@pytest.mark.parametrize("p", sorted(SAMPLES))
@pytest.mark.parametrize("reservoir_type", [1, 2, 3, 4])
def test_sample_values(p, reservoir_type):
    value = E.relative_sediment_area(p, reservoir_type)
    assert type(value) is float
    assert round(value, 6) == SAMPLES[p][reservoir_type - 1]
    c, m1, m2 = E.TYPE_CURVES[reservoir_type]
    assert value == pytest.approx(c * p**m1 * (1 - p) ** m2, rel=1e-14)


@pytest.mark.parametrize("reservoir_type", [1, 2, 3, 4])
def test_ends_are_zero_and_depths_are_clipped(reservoir_type):
    values = E.relative_sediment_area([0.0, 1.0, -0.2, 1.3, 0.5], reservoir_type)
    assert values[:4].tolist() == [0.0, 0.0, 0.0, 0.0]
    assert values[4] > 0.0


def test_shapes_follow_the_input():
    assert type(E.relative_sediment_area(0.5, 2)) is float
    assert type(E.relative_sediment_area(np.float64(0.5), 2)) is float
    assert type(E.relative_sediment_area(np.array(0.5), 2)) is float
    assert type(E.relative_sediment_area(1, 2)) is float
    grid = np.array([[0.1, 0.5], [0.9, 0.0]])
    out = E.relative_sediment_area(grid, 3)
    assert isinstance(out, np.ndarray) and out.shape == (2, 2) and out.dtype == np.float64
    assert round(out[1, 0], 6) == SAMPLES[0.9][2]
    assert E.relative_sediment_area((0.1, 0.5), 1).shape == (2,)
    assert E.relative_sediment_area([], 1).shape == (0,)
    strided = np.linspace(0.0, 1.0, 11)[::5]
    assert E.relative_sediment_area(strided, 1).tolist() == pytest.approx([0.0, 1.104293, 0.0], abs=1e-6)
    assert grid.tolist() == [[0.1, 0.5], [0.9, 0.0]]  # the input is left alone


@pytest.mark.parametrize(("given", "used"), [(2.9, 2), (1.0, 1), (np.int64(4), 4), (True, 1), (-0.5, None)])
def test_type_is_truncated_like_int(given, used):
    if used is None:  # int(-0.5) == 0
        with pytest.raises(ValueError, match=BAD_TYPE):
            E.relative_sediment_area(0.5, given)
    else:
        assert E.relative_sediment_area(0.5, given) == E.relative_sediment_area(0.5, used)


@pytest.mark.parametrize("reservoir_type", [0, 5, -1, 10**40])
def test_type_outside_one_to_four(reservoir_type):
    with pytest.raises(ValueError) as info:
        E.relative_sediment_area(0.5, reservoir_type)
    assert str(info.value) == BAD_TYPE


@pytest.mark.parametrize(
    ("depth", "reservoir_type"),
    [(0.5, "2"), (0.5, None), (0.5, [2]), (object(), 2)],
)
def test_non_numbers_are_type_errors(depth, reservoir_type):
    with pytest.raises(TypeError):
        E.relative_sediment_area(depth, reservoir_type)


def test_relative_area_arguments():
    assert E.relative_sediment_area(reservoir_type=3, relative_depth=0.5) == E.relative_sediment_area(0.5, 3)
    with pytest.raises(TypeError, match=r"missing required argument 'reservoir_type' \(pos 2\)"):
        E.relative_sediment_area(0.5)
