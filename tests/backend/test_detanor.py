"""Brune and Chen trap efficiency."""

from __future__ import annotations

import math

import pytest

from sediment_backend.detanor import brune_detanor, chen_detanor


def brune_reference(capacity, inflow, a=97.0, b=6.42):
    e = a * (1.0 - 2.0 * math.exp(-b * (capacity / inflow) ** 0.35))
    return min(1.0, max(0.0, e / 100.0))


@pytest.mark.parametrize(
    ("ratio", "approx"),
    [(0.0, 0.0), (0.001, 0.0), (0.002, 0.0344), (0.01, 0.431), (0.1, 0.860), (0.5, 0.9574), (1.0, 0.9668), (100.0, 0.97)],
)
def test_brune_curve_with_default_parameters(ratio, approx):
    value = brune_detanor(ratio * 100.0, 100.0)
    assert value == pytest.approx(approx, abs=6e-4)
    assert value == brune_reference(ratio * 100.0, 100.0)
    assert 0.0 <= value <= 0.97


def test_brune_with_its_own_parameters_and_keywords():
    assert brune_detanor(50, 100, 100, 3.0) == brune_reference(50, 100, 100, 3.0)
    assert brune_detanor(b=3.0, a_percent=100, annual_inflow_volume=100, reservoir_capacity=1e9) <= 1.0
    assert brune_detanor(reservoir_capacity=50.0, annual_inflow_volume=100.0) == brune_detanor(50, 100)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((-1, 100), "水库库容不能为负数。"),
        ((-1, 0), "水库库容不能为负数。"),  # the earliest failing check decides
        ((10, 0), "多年平均年入流量必须大于0。"),
        ((10, -5), "多年平均年入流量必须大于0。"),
        ((10, 100, 0), "Brune参数a应在0～100之间，b必须大于0。"),
        ((10, 100, -3), "Brune参数a应在0～100之间，b必须大于0。"),
        ((10, 100, 100.5), "Brune参数a应在0～100之间，b必须大于0。"),
        ((10, 100, math.nan), "Brune参数a应在0～100之间，b必须大于0。"),
        ((10, 100, 97, 0), "Brune参数a应在0～100之间，b必须大于0。"),
    ],
)
def test_brune_refuses_out_of_range_arguments(args, message):
    with pytest.raises(ValueError) as info:
        brune_detanor(*args)
    assert str(info.value) == message


def test_chen_relation():
    assert chen_detanor(0, 100, 2) == 0.0
    assert chen_detanor(0.0001, 1000, 10) == pytest.approx(1 - math.exp(-1), rel=1e-15)
    assert chen_detanor(1.0, 1.0, 1000.0) == 1.0


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((-0.1, 100, 2), "沉速不能为负数。"),
        ((-0.1, 0, 2), "沉速不能为负数。"),
        ((0.1, 0, 2), "流量和水面面积必须大于0。"),
        ((0.1, 100, 0), "流量和水面面积必须大于0。"),
        ((0.1, -1, -1), "流量和水面面积必须大于0。"),
    ],
)
def test_chen_refuses_out_of_range_arguments(args, message):
    with pytest.raises(ValueError) as info:
        chen_detanor(*args)
    assert str(info.value) == message


def test_chen_loading_that_underflows_to_zero_is_a_zero_division():
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        chen_detanor(0.1, 5e-324, 1e300)


class Real:
    def __float__(self):
        return 50.0


class Index:
    def __index__(self):
        return 100


def test_arguments_convert_like_c_double_parameters():
    assert brune_detanor(Real(), Index()) == brune_detanor(50.0, 100.0)
    assert brune_detanor(True, 100) == brune_detanor(1.0, 100.0)
    assert brune_detanor(50, 100) == brune_detanor(50.0, 100.0)
    # A string is refused before any range check runs.
    with pytest.raises(TypeError):
        brune_detanor("50", 0)
    with pytest.raises(TypeError):
        chen_detanor(-1, None, 2)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: brune_detanor(1), "brune_detanor() missing required argument 'annual_inflow_volume' (pos 2)"),
        (lambda: brune_detanor(1, 2, 3, 4, 5), "brune_detanor() takes at most 4 arguments (5 given)"),
        (lambda: brune_detanor(1, 2, c=3), "'c' is an invalid keyword argument for brune_detanor()"),
        (
            lambda: brune_detanor(1, 2, reservoir_capacity=3),
            "argument for brune_detanor() given by name ('reservoir_capacity') and position (1)",
        ),
        (lambda: chen_detanor(1, 2), "chen_detanor() missing required argument 'surface_area_km2' (pos 3)"),
        (lambda: chen_detanor(1, 2, 3, 4), "chen_detanor() takes at most 3 arguments (4 given)"),
    ],
)
def test_wrong_calls_get_the_hosts_standard_wording(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_docstrings():
    assert brune_detanor.__doc__ == "Return Brune trap efficiency as a fraction in [0, 1]."
    assert chen_detanor.__doc__ == "Return Chen (1975) trap efficiency as a fraction in [0, 1]."


INF = math.inf
NAN = math.nan


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((NAN, 100), "水库库容必须为有限数值。"),
        ((INF, 100), "水库库容必须为有限数值。"),
        ((10, INF), "多年平均年入流量必须为有限数值。"),
        ((10, NAN), "多年平均年入流量必须为有限数值。"),
        ((10, 100, 97, INF), "Brune参数b必须为有限数值。"),
        ((10, 100, 97, NAN), "Brune参数b必须为有限数值。"),
        ((NAN, INF, 97, INF), "水库库容必须为有限数值。"),  # in argument order
        # The range checks still come first and decide.
        ((-INF, 100), "水库库容不能为负数。"),
        ((NAN, 0), "多年平均年入流量必须大于0。"),
        ((10, 100, INF), "Brune参数a应在0～100之间，b必须大于0。"),
        ((10, 100, NAN, INF), "Brune参数a应在0～100之间，b必须大于0。"),
        ((INF, 100, 97, -INF), "Brune参数a应在0～100之间，b必须大于0。"),
    ],
)
def test_brune_refuses_non_finite_arguments(args, message):
    with pytest.raises(ValueError) as info:
        brune_detanor(*args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((NAN, 100, 2), "沉速必须为有限数值。"),
        ((INF, 100, 2), "沉速必须为有限数值。"),
        ((0.1, INF, 2), "流量和水面面积必须为有限数值。"),
        ((0.1, NAN, 2), "流量和水面面积必须为有限数值。"),
        ((0.1, 100, INF), "流量和水面面积必须为有限数值。"),
        ((INF, INF, INF), "沉速必须为有限数值。"),
        # The range checks still come first and decide.
        ((-INF, 100, 2), "沉速不能为负数。"),
        ((NAN, 0, 2), "流量和水面面积必须大于0。"),
        ((0.1, 100, -INF), "流量和水面面积必须大于0。"),
    ],
)
def test_chen_refuses_non_finite_arguments(args, message):
    with pytest.raises(ValueError) as info:
        chen_detanor(*args)
    assert str(info.value) == message


def test_largest_finite_arguments_still_give_a_fraction():
    assert brune_detanor(1.7e308, 1e-300) == pytest.approx(0.97)
    assert brune_detanor(0.0, 1.7e308) == 0.0
    assert chen_detanor(1.7e308, 1.0, 1.0) == 1.0
