"""Reservoir curve operations: building, validation, arrays, interpolation,
evaluation levels and trapezoidal volumes."""

from __future__ import annotations

import math
from types import SimpleNamespace

import numpy as np
import pytest

from sediment_backend import curve as C
from sediment_backend.models import ReservoirCurve

LENGTHS = "高程、面积和库容必须为长度相同且不少于3点的数据列。"
NOT_FINITE = "库容曲线不能包含空值或无穷值。"
NOT_RISING = "高程必须严格递增。"
NEGATIVE = "面积和库容不能为负数。"
FALLING = "库容必须随高程单调不减。"
LEVEL_RANGE = "正常蓄水位必须位于最低曲线点以上、最高曲线点以内。"


def columns(elevation, area, capacity):
    return SimpleNamespace(elevation_m=elevation, area_km2=area, capacity_wan_m3=capacity)


@pytest.fixture
def worked(worked_curve_payload):
    p = worked_curve_payload
    return C.make_curve(p["elevation_m"], p["area_km2"], p["capacity_wan_m3"])


def test_make_curve_keeps_the_given_values_as_tuples():
    curve = C.make_curve([100, 101, 102], [0, 1, 2], [0, 0.5, 2])
    assert isinstance(curve, ReservoirCurve)
    assert curve.elevation_m == (100, 101, 102)
    assert curve.area_km2 == (0, 1, 2)
    assert curve.capacity_wan_m3 == (0, 0.5, 2)
    # no conversion at construction: the integers stay integers
    assert all(type(v) is int for v in curve.elevation_m)


def test_make_curve_takes_tuples_unchanged_and_other_iterables_as_tuples():
    elevation = (100.0, 101.0, 102.0)
    curve = C.make_curve(elevation, iter([0, 1, 2]), range(3))
    assert curve.elevation_m is elevation
    assert curve.area_km2 == (0, 1, 2) and curve.capacity_wan_m3 == (0, 1, 2)
    by_keyword = C.make_curve(capacity_wan_m3=[0, 1, 2], area_km2=[0, 1, 2], elevation_m=[1, 2, 3])
    assert by_keyword.elevation_m == (1, 2, 3)


@pytest.mark.parametrize(
    ("elevation", "area", "capacity", "message"),
    [
        ([100, 101], [0, 1], [0, 1], LENGTHS),
        ([100, 101, 102], [0, 1, 2], [0, 1, 2, 3], LENGTHS),
        ([100, 101, 102, 103], [0, 1, 2], [0, 1, 2], LENGTHS),
        ([], [], [], LENGTHS),
        ([100, 101, 102], [[0], [1], [2]], [0, 1, 2], LENGTHS),  # not a flat data column
        ([100, 101, 102], [0, math.nan, 2], [0, 1, 2], NOT_FINITE),
        ([102, 101, 100], [0, math.nan, 2], [0, 1, 2], NOT_FINITE),  # NaN reported before the order
        ([100, 101, 102], [0, 1, 2], [0, 1, math.inf], NOT_FINITE),
        ([100, 101, 102], [0, None, 2], [0, 1, 2], NOT_FINITE),  # None converts to NaN
        ([100, 100, 101], [0, 1, 2], [0, 1, 2], NOT_RISING),
        ([100, 99, 101], [0, 1, 2], [0, 1, 2], NOT_RISING),
        ([100, 101, 102], [0, -1, 2], [0, 1, 2], NEGATIVE),
        ([100, 101, 102], [0, 1, 2], [-1, 0, 2], NEGATIVE),
        ([100, 101, 102], [0, 1, 2], [10, 9.99999999, 12], FALLING),  # a fall of 1e-8
        ([100, 99, 101], [0, -1, 2], [10, 5, 12], NOT_RISING),  # the earlier check decides
        ([100, 101, 102], [0, -1, 2], [10, 5, 12], NEGATIVE),
    ],
)
def test_invalid_curves_are_refused_with_the_first_failing_check(elevation, area, capacity, message):
    with pytest.raises(ValueError) as info:
        C.make_curve(elevation, area, capacity)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        C.validate_curve(columns(elevation, area, capacity))
    assert str(info.value) == message


@pytest.mark.parametrize(
    "capacity",
    [[10, 9.9999999999, 12], [10, 10, 10], [0, 0, 0]],
)
def test_equal_and_barely_falling_capacities_pass(capacity):
    assert C.validate_curve(columns([100, 101, 102], [0, 1, 2], capacity)) is None


def test_columns_convert_like_numpy():
    curve = C.make_curve(["100", "101.5", 103], [0, "1", 2.0], np.array([0, 1, 2], dtype=np.int32))
    elevation, area, capacity = C.curve_arrays(curve)
    assert elevation.tolist() == [100.0, 101.5, 103.0]
    assert area.tolist() == [0.0, 1.0, 2.0] and capacity.tolist() == [0.0, 1.0, 2.0]
    with pytest.raises(ValueError, match="could not convert string to float"):
        C.make_curve([100, 101, 102], [0, "one", 2], [0, 1, 2])
    with pytest.raises(TypeError):
        C.validate_curve(columns(5, 5, 5))  # no length
    with pytest.raises(AttributeError):
        C.validate_curve(SimpleNamespace(elevation_m=[1, 2, 3]))


@pytest.mark.parametrize(
    "elevation",
    [
        [100.0, 101.5, 103.0],
        (100.0, 101.5, 103.0),
        [100.0, 101.5, "103"],  # floats first, then a kind numpy converts
        [100.0, np.float64(101.5), 103.0],  # a float subclass
        [100.0, 101.5, 103],
    ],
    ids=["floats", "tuple", "then text", "float subclass", "then int"],
)
def test_a_column_of_floats_and_then_another_kind_converts_like_numpy(elevation):
    curve = C.make_curve(elevation, [0.0, 1.0, 2.0], [0.0, 1.0, 2.0])
    assert C.curve_arrays(curve)[0].tolist() == [100.0, 101.5, 103.0]
    with pytest.raises(ValueError, match="could not convert string to float"):
        C.make_curve(elevation, [0.0, 1.0, "one"], [0.0, 1.0, 2.0])


def test_curve_arrays_are_fresh_float64_arrays(worked):
    arrays = C.curve_arrays(worked)
    assert isinstance(arrays, tuple) and len(arrays) == 3
    for array, column in zip(arrays, (worked.elevation_m, worked.area_km2, worked.capacity_wan_m3)):
        assert isinstance(array, np.ndarray) and array.dtype == np.float64 and array.ndim == 1
        assert array.tolist() == list(column)
    source = np.array([100.0, 101.0, 102.0])
    elevation, _, _ = C.curve_arrays(columns(source, [0, 1, 2], [0, 1, 2]))
    elevation[0] = -5.0
    assert source[0] == 100.0  # the caller's column is never written through
    with pytest.raises(ValueError, match=NOT_RISING):
        C.curve_arrays(columns([3, 2, 1], [0, 1, 2], [0, 1, 2]))


@pytest.mark.parametrize(
    ("elevation", "expected"),
    [
        (100.0, (0.0, 0.0)),
        (110.0, (0.42, 176.0)),
        (104.0, (0.12, 22.0)),
        (103.0, (0.085, 13.5)),
        (109.5, (0.39, 158.0)),
    ],
)
def test_interpolate_curve(worked, elevation, expected):
    area, capacity = C.interpolate_curve(worked, elevation)
    assert type(area) is float and type(capacity) is float
    assert (area, capacity) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize(
    ("elevation", "message"),
    [
        (99.5, "高程99.5 m超出库容曲线范围100～110 m。"),
        (95, "高程95 m超出库容曲线范围100～110 m。"),
        (110.000001, "高程110 m超出库容曲线范围100～110 m。"),  # %g keeps six significant digits
        (1234567.0, "高程1.23457e+06 m超出库容曲线范围100～110 m。"),
        (-math.inf, "高程-inf m超出库容曲线范围100～110 m。"),
    ],
)
def test_interpolate_curve_range_message(worked, elevation, message):
    with pytest.raises(ValueError) as info:
        C.interpolate_curve(worked, elevation)
    assert str(info.value) == message


def test_range_message_formats_the_curve_ends_with_g():
    curve = C.make_curve([101.25, 120.5, 150.125], [0, 1, 2], [0, 1, 2])
    with pytest.raises(ValueError) as info:
        C.interpolate_curve(curve, 200)
    assert str(info.value) == "高程200 m超出库容曲线范围101.25～150.125 m。"


def test_interpolate_curve_validates_first_and_converts_its_elevation(worked):
    with pytest.raises(ValueError, match=NOT_RISING):
        C.interpolate_curve(columns([3, 2, 1], [0, 1, 2], [0, 1, 2]), 1000)
    with pytest.raises(TypeError):
        C.interpolate_curve(worked, "104")
    assert C.interpolate_curve(curve=worked, elevation_m=np.float32(104)) == pytest.approx((0.12, 22.0))


@pytest.mark.parametrize(
    ("level", "extra", "expected"),
    [
        (110, None, [100, 102, 104, 106, 108, 110]),
        (107, None, [100, 102, 104, 106, 107]),
        (108, None, [100, 102, 104, 106, 108]),
        (108, 103.5, [100, 102, 103.5, 104, 106, 108]),
        (108, 104, [100, 102, 104, 106, 108]),  # a curve elevation occurs once
        (108, 108, [100, 102, 104, 106, 108]),
        (108, 100, [100, 102, 104, 106, 108]),
        (108, 99.9, [100, 102, 104, 106, 108]),  # outside [bottom, level]: ignored
        (108, 108.5, [100, 102, 104, 106, 108]),
        (108, math.nan, [100, 102, 104, 106, 108]),
        (100.5, 100.25, [100, 100.25, 100.5]),
        (108, 105, [100, 102, 104, 105, 106, 108]),
        (108, True, [100, 102, 104, 106, 108]),  # True is 1.0, below the bottom
    ],
)
def test_evaluation_levels(worked, level, extra, expected):
    levels = C.evaluation_levels(worked, level, extra)
    assert isinstance(levels, np.ndarray) and levels.dtype == np.float64
    assert levels.tolist() == expected


def test_evaluation_levels_extra_accepts_integers_and_real_numbers(worked):
    class Real:
        def __float__(self):
            return 103.0

    assert C.evaluation_levels(worked, 108, 103).tolist() == [100, 102, 103, 104, 106, 108]
    assert C.evaluation_levels(worked, 108, Real()).tolist() == [100, 102, 103, 104, 106, 108]
    assert C.evaluation_levels(worked, normal_level_m=108, extra=np.float64(107)).tolist() == [
        100, 102, 104, 106, 107, 108
    ]
    assert C.evaluation_levels(worked, 108).tolist() == C.evaluation_levels(worked, 108, None).tolist()


@pytest.mark.parametrize("extra", ["103", [103], object()])
def test_evaluation_levels_extra_of_another_kind_is_a_type_error(worked, extra):
    with pytest.raises(TypeError) as info:
        C.evaluation_levels(worked, 108, extra)
    assert "extra" in str(info.value) and "float" in str(info.value)


@pytest.mark.parametrize("level", [100, 99, 110.5, -math.inf, math.inf])
def test_evaluation_levels_normal_level_range(worked, level):
    with pytest.raises(ValueError) as info:
        C.evaluation_levels(worked, level)
    assert str(info.value) == LEVEL_RANGE


@pytest.mark.parametrize(
    ("levels", "areas", "expected"),
    [
        ([100, 101], np.array([1.0, 3.0]), [0.0, 200.0]),
        ([100, 102, 103], np.array([0.0, 1.0, 1.0]), [0.0, 100.0, 200.0]),
        ((100.0, 100.5, 101.5), np.array([2.0, 2.0, 4.0]), [0.0, 100.0, 400.0]),
        ([100], np.array([5.0]), [0.0]),
        ([], np.array([]), []),
    ],
)
def test_cumulative_trapezoid(levels, areas, expected):
    result = C.cumulative_trapezoid_wan_m3(levels, areas)
    assert isinstance(result, np.ndarray) and result.dtype == np.float64
    assert result.tolist() == pytest.approx(expected, rel=1e-12)


def test_cumulative_trapezoid_refuses_areas_of_another_length():
    with pytest.raises(ValueError, match="broadcast"):
        C.cumulative_trapezoid_wan_m3([100, 101, 102, 103], np.array([1.0, 2.0, 3.0]))
    with pytest.raises(TypeError):
        C.cumulative_trapezoid_wan_m3(5, np.array([1.0]))


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: C.make_curve([1, 2, 3], [0, 1, 2]), "make_curve() missing required argument 'capacity_wan_m3' (pos 3)"),
        (lambda: C.validate_curve(), "validate_curve() missing required argument 'curve' (pos 1)"),
        (lambda: C.curve_arrays(None, None), "curve_arrays() takes at most 1 argument (2 given)"),
        (
            lambda: C.evaluation_levels(curve=None, normal_level_m=1, level=3),
            "'level' is an invalid keyword argument for evaluation_levels()",
        ),
        (
            lambda: C.evaluation_levels(None, 1, 2, 3),
            "evaluation_levels() takes at most 3 arguments (4 given)",
        ),
        (
            lambda: C.cumulative_trapezoid_wan_m3([1], areas_km2=[1], levels=[2]),
            "cumulative_trapezoid_wan_m3() takes at most 2 arguments (3 given)",
        ),
    ],
)
def test_argument_parser_errors_use_the_host_wording(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_area_depth_factor():
    assert C.AREA_DEPTH_TO_WAN_M3 == 100.0 and type(C.AREA_DEPTH_TO_WAN_M3) is float


# ---- do the capacities agree with the areas? -------------------------------


def surveyed_curve(points=25):
    """A curve as surveys give it: areas growing with depth, capacities by the
    frustum rule (not the trapezoid the check compares with), in km² and 万m³."""
    elevation = [200.0 + 2.0 * i for i in range(points)]
    area = [0.02 * (z - 200.0) ** 1.5 for z in elevation]
    capacity = [0.0]
    for i in range(1, points):
        a0, a1, h = area[i - 1], area[i], elevation[i] - elevation[i - 1]
        capacity.append(capacity[-1] + h / 3.0 * (a0 + a1 + math.sqrt(a0 * a1)) * 100.0)
    return elevation, area, capacity


def scaled(values, factor, indices=None):
    return [v * factor if indices is None or i in indices else v for i, v in enumerate(values)]


def right_units(e, a, v):
    return e, a, v


def capacity_in_m3(e, a, v):
    return e, a, scaled(v, 1e4)


def capacity_in_yi_m3(e, a, v):
    return e, a, scaled(v, 1e-4)


def area_in_m2(e, a, v):
    return e, scaled(a, 1e6), v


def area_in_m2_above_the_ninth_point(e, a, v):
    return e, scaled(a, 1e6, range(9, len(a))), v


def three_area_typos(e, a, v):
    return e, scaled(a, 10.0, {5, 12, 20}), v


@pytest.mark.parametrize(
    ("units", "factor", "disagreeing", "cause"),
    [
        (right_units, None, 0, None),
        (capacity_in_m3, 1e4, 24, "库容可能按m³填写"),
        (capacity_in_yi_m3, 1e-4, 24, "库容可能按亿m³填写"),
        (area_in_m2, 1e-6, 24, "面积可能按m²填写"),
        (area_in_m2_above_the_ninth_point, 1e-6, 16, "面积可能按m²填写"),
        (three_area_typos, None, 6, None),  # a few bad points are no unit slip
    ],
)
def test_capacity_unit_check(units, factor, disagreeing, cause):
    curve = C.make_curve(*units(*surveyed_curve()))
    findings = C.check_capacity_units(curve)
    if factor is None:
        assert findings == []
        return
    (finding,) = findings
    assert finding["code"] == "capacity_area_units" and finding["severity"] == "warning"
    assert finding["likely_factor"] == pytest.approx(factor, rel=1e-12)
    assert finding["median_ratio"] == pytest.approx(factor, rel=0.2)
    assert (finding["intervals_compared"], finding["intervals_disagreeing"]) == (24, disagreeing)
    exponent = round(math.log10(factor))
    superscript = str(abs(exponent)).translate(str.maketrans("0123456789", "⁰¹²³⁴⁵⁶⁷⁸⁹"))
    power = "10" + ("⁻" if exponent < 0 else "") + superscript
    assert finding["message"] == (
        f"库容与面积不符：24段曲线中有{disagreeing}段的库容增量与“平均面积×高差×100”相差3倍以上，"
        f"约为其{power}倍（{cause}）。请确认面积单位为km²、库容单位为万m³。"
    )


@pytest.mark.parametrize(
    ("area", "capacity", "expected"),
    [
        # Two intervals are enough to judge; both off by 10²: a factor without a known cause.
        ([0.0, 1.0, 1.0], [0.0, 1e4, 3e4], (2, 2, 100.0)),
        # Half of the intervals is not most of them.
        ([0.0, 1.0, 1.0, 1.0, 1.0], [0.0, 1e4, 3e4, 3.01e4, 3.02e4], None),
        # Off by factors that round to 10⁰ in the middle: a finding without a factor.
        ([1.0, 1.0, 1.0], [0.0, 20.0, 1020.0], (2, 2, None)),
        # Areas of zero leave nothing to compare.
        ([0.0, 0.0, 0.0], [0.0, 5.0, 9.0], None),
        # Flat capacities over a positive area disagree, but give no factor.
        ([1.0, 1.0, 1.0], [7.0, 7.0, 7.0], (2, 2, None)),
    ],
)
def test_capacity_unit_check_edges(area, capacity, expected):
    elevation = [100.0, 101.0, 102.0, 103.0, 104.0][: len(area)]
    findings = C.check_capacity_units(C.make_curve(elevation, area, capacity))
    if expected is None:
        assert findings == []
        return
    (finding,) = findings
    compared, disagreeing, factor = expected
    assert (finding["intervals_compared"], finding["intervals_disagreeing"]) == (compared, disagreeing)
    assert finding["likely_factor"] == (None if factor is None else pytest.approx(factor))
    assert ("约为其" in finding["message"]) == (factor is not None)


def test_capacity_unit_check_validates_the_curve_first():
    with pytest.raises(ValueError) as info:
        C.check_capacity_units(ReservoirCurve((100, 101, 100), (0, 1, 2), (0, 1, 2)))
    assert str(info.value) == NOT_RISING
    with pytest.raises(TypeError):
        C.check_capacity_units()
