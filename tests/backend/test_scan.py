"""The solver's scan against its reference, and the result records.

The scan estimates every candidate from precomputed sums and envelopes and
runs the trial kernel only where a decision is close; the reference runs the
kernel on every candidate. Both must give the same result on any curve: the
same status and message, the same h₀, and the feasible range and rows within
1e-12 relative (they are in fact the same numbers). The records are built
without their __init__ and must still be the models' records, equal to ones
built the ordinary way; the plain-data form must be the mapping that
dataclasses.asdict and _json_compatible make of them.
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np
import pytest

from sediment_backend import curve as C
from sediment_backend import empirical as E
from sediment_backend.models import (
    DistributionResult,
    DistributionRow,
    EmpiricalAreaReductionResult,
    ReservoirClassification,
)

WORKED = C.make_curve([100, 102, 104, 106, 108, 110], [0, 0.05, 0.12, 0.2, 0.3, 0.42], [0, 5, 22, 54, 104, 176])


def solve(curve, level, target, reservoir_type, scan, scan_points=4000):
    return E._solve_with_scan(curve, level, target, reservoir_type, 1e-4, scan_points, scan)


def close(a, b):
    if a is None or b is None:
        return a is b
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return abs(a - b) <= 1e-12 * max(abs(a), abs(b))


def assert_same_result(reference, other):
    assert other.status == reference.status
    assert other.message == reference.message
    assert other.classification == reference.classification
    assert other.zero_capacity_elevation_m == reference.zero_capacity_elevation_m
    assert close(other.feasible_min_wan_m3, reference.feasible_min_wan_m3)
    assert close(other.feasible_max_wan_m3, reference.feasible_max_wan_m3)
    if reference.distribution is None:
        assert other.distribution is None
        return
    assert close(other.distribution.computed_volume_wan_m3, reference.distribution.computed_volume_wan_m3)
    assert len(other.distribution.rows) == len(reference.distribution.rows)
    for mine, theirs in zip(other.distribution.rows, reference.distribution.rows):
        for a, b in zip(dataclasses.astuple(mine), dataclasses.astuple(theirs)):
            assert close(a, b)


def random_reservoir(rng, points):
    """A curve of `points` points (capacities integrated from the areas) and a normal level inside it."""
    rises = rng.uniform(0.005, 4.0, points - 1)
    if rng.random() < 0.3:  # now and then a cluster of very close points
        rises[rng.integers(0, points - 1, max(1, points // 10))] = rng.uniform(1e-6, 1e-3)
    z = np.concatenate([[rng.uniform(-20.0, 2000.0)], rises]).cumsum()
    depth = (z - z[0]) / (z[-1] - z[0])
    area = rng.uniform(0.05, 80.0) * depth ** rng.uniform(0.3, 3.5)
    if rng.random() < 0.4:  # bumps: areas that also shrink upwards
        area = area * (1.0 + 0.6 * np.sin(rng.uniform(2, 40) * depth) ** 2)
    if rng.random() < 0.3:  # dry stretches
        area[rng.random(points) < 0.15] = 0.0
    start = rng.choice([0.0, rng.uniform(0.0, 30.0)])
    cap = np.concatenate([[start], start + np.cumsum(0.5 * (area[1:] + area[:-1]) * np.diff(z) * 100.0)])
    curve = C.make_curve(z.tolist(), area.tolist(), cap.tolist())
    if points == 3:
        level = float(z[1] + 0.5 * (z[2] - z[1]))  # two levels: the bottom and H
    elif rng.random() < 0.3:
        level = float(z[rng.integers(2, points)])
    else:
        level = float(rng.uniform(z[2], z[-1]))
    return curve, level


def targets_for(reference):
    """Targets below, at, across and above the feasible range."""
    low, high = reference.feasible_min_wan_m3, reference.feasible_max_wan_m3
    if math.isnan(low):
        return [0.0, 0.5 * high, high]
    span = high - low
    return [0.5 * low, low, low + 1e-9 * span, low + 0.137 * span, low + 0.5 * span, low + 0.93 * span, high,
            high * 1.01 + 1.0]


@pytest.mark.parametrize("points", [3, 4, 7, 25, 200, 1000, 5000])
@pytest.mark.parametrize("reservoir_type", [1, 2, 3, 4])
def test_the_scan_gives_the_reference_result_on_random_curves(points, reservoir_type):
    rng = np.random.default_rng(1000 * points + reservoir_type)
    curve, level = random_reservoir(rng, points)
    try:
        first = solve(curve, level, 0.0, reservoir_type, "reference")
    except ValueError as error:  # too few positive points to classify
        with pytest.raises(ValueError, match=str(error)):
            solve(curve, level, 0.0, reservoir_type, "envelope")
        return
    for target in targets_for(first):
        reference = solve(curve, level, target, reservoir_type, "reference")
        assert_same_result(reference, solve(curve, level, target, reservoir_type, "envelope"))


@pytest.mark.parametrize("scan_points", [0, 1, 2, 3, 57])
@pytest.mark.parametrize("target", [0.0, 16.0, 16.785905798, 41.6617257, 60.0, 103.98, 104.0, 150.0])
def test_the_scan_gives_the_reference_result_on_the_worked_example(scan_points, target):
    reference = solve(WORKED, 108.0, target, None, "reference", scan_points)
    assert_same_result(reference, solve(WORKED, 108.0, target, None, "envelope", scan_points))


# Curves where the decisions are close: volumes that plateau at the capacity
# of H, ties between scanned trials, candidates a hair's breadth from a point.
PLATEAU = C.make_curve([0.0, 1.0, 2.0, 3.0, 4.0], [0.0, 5.0, 5.0, 5.0, 5.0], [0.0, 250.0, 750.0, 1250.0, 1750.0])
STEEP = C.make_curve([0.0, 1.0, 1.0 + 1e-11, 2.0, 9.0], [0.0, 1e-9, 40.0, 40.0, 41.0],
                     [0.0, 1e-7, 2e-7, 4000.0, 32500.0])


@pytest.mark.parametrize(
    ("curve", "level", "reservoir_type"),
    [(PLATEAU, 4.0, 1), (PLATEAU, 3.5, 4), (STEEP, 8.0, 2), (STEEP, 1.5, 3), (WORKED, 106.0, 1)],
)
def test_the_scan_gives_the_reference_result_where_decisions_are_close(curve, level, reservoir_type):
    first = solve(curve, level, 0.0, reservoir_type, "reference")
    trials = [E._evaluate_trial(curve, level, h0, reservoir_type) for h0 in np.linspace(curve.elevation_m[0], level, 23)]
    volumes = [t.total_volume_wan_m3 for t in trials if t.valid]
    for target in targets_for(first) + volumes:
        reference = solve(curve, level, target, reservoir_type, "reference")
        assert_same_result(reference, solve(curve, level, target, reservoir_type, "envelope"))


def test_the_public_solver_is_the_reference_scan():
    curve, level = random_reservoir(np.random.default_rng(7), 300)
    first = solve(curve, level, 0.0, 3, "reference")
    target = 0.5 * (first.feasible_min_wan_m3 + first.feasible_max_wan_m3)
    assert E.solve_empirical_area_reduction(curve, level, target, 3) == solve(curve, level, target, 3, "reference")


def test_an_unknown_scan_is_refused():
    with pytest.raises(ValueError, match="scan must be"):
        solve(WORKED, 108.0, 41.6617257, None, "fast")


# ------------------------------------------------------------------ records


def ordinary(record):
    """The same record built through its keyword __init__, nested records included."""
    if isinstance(record, tuple):
        return tuple(ordinary(item) for item in record)
    if not dataclasses.is_dataclass(record):
        return record
    return type(record)(**{f.name: ordinary(getattr(record, f.name)) for f in dataclasses.fields(record)})


CASES = [
    (WORKED, 108.0, 41.6617257, None),  # ok
    (WORKED, 108.0, 41.6617257, 2),  # a type other than the classified one
    (WORKED, 108.0, 10.0, None),  # outside the feasible range
    (WORKED, 108.0, 103.99, None),  # in the range, no root
    (PLATEAU, 4.0, 1000.0, 1),
]


@pytest.mark.parametrize(("curve", "level", "target", "reservoir_type"), CASES)
def test_records_are_the_models_records_equal_to_ordinary_ones(curve, level, target, reservoir_type):
    result = E.solve_empirical_area_reduction(curve, level, target, reservoir_type)
    assert type(result) is EmpiricalAreaReductionResult
    assert type(result.classification) is ReservoirClassification
    again = ordinary(result)
    assert result == again and hash(result.classification) == hash(again.classification)
    assert repr(result) == repr(again)
    if result.distribution is not None:
        assert type(result.distribution) is DistributionResult
        assert all(type(row) is DistributionRow for row in result.distribution.rows)
        assert isinstance(result.distribution.rows, tuple)
        row = result.distribution.rows[-1]
        assert vars(row) == vars(again.distribution.rows[-1])
        with pytest.raises(dataclasses.FrozenInstanceError):
            row.elevation_m = 0.0


def test_built_distribution_rows_equal_ordinary_ones():
    trial = E._evaluate_trial(WORKED, 108.0, 104.0, 3)
    distribution = E._build_distribution(WORKED, 108.0, 41.6617257, 3, trial)
    assert distribution == ordinary(distribution)
    assert [row.revised_capacity_wan_m3 for row in distribution.rows] == pytest.approx(
        [0, 0, 0, 16.169137, 62.338274, 134.338274], abs=1e-6)


@pytest.mark.parametrize(("curve", "level", "target", "reservoir_type"), CASES)
def test_the_plain_form_is_the_mapping_of_the_record(curve, level, target, reservoir_type):
    import _corvane

    expected = _corvane._json_compatible(
        dataclasses.asdict(E.solve_empirical_area_reduction(curve, level, target, reservoir_type)))
    mapping = E._solve_mapping(curve, level, target, reservoir_type)
    assert mapping == expected
    assert list(mapping) == list(expected)
    if expected["distribution"] is not None:
        assert type(mapping["distribution"]["rows"]) is list
        assert list(mapping["distribution"]["rows"][0]) == list(expected["distribution"]["rows"][0])
    assert list(mapping["classification"]) == list(expected["classification"])


def test_the_plain_form_fails_as_the_solver_does():
    with pytest.raises(ValueError, match="目标淤积量不能为负数。"):
        E._solve_mapping(WORKED, 108.0, -1.0)
    with pytest.raises(ValueError, match="经验面积缩减法类型必须为1～4。"):
        E._solve_mapping(WORKED, 108.0, 41.6, 5)


def test_more_scan_points_than_the_scan_stores_are_evaluated_as_they_come():
    many = (1 << 22) + 1  # past the largest scan that is stored
    result = E.solve_empirical_area_reduction(WORKED, 108.0, 60.0, scan_points=many)
    usual = E.solve_empirical_area_reduction(WORKED, 108.0, 60.0)
    assert result.status == usual.status == "ok"
    assert result.distribution.computed_volume_wan_m3 == pytest.approx(60.0, abs=0.006)
    assert result.zero_capacity_elevation_m == pytest.approx(usual.zero_capacity_elevation_m, abs=1e-3)
    assert result.feasible_min_wan_m3 == pytest.approx(usual.feasible_min_wan_m3, rel=1e-4)
    assert result.feasible_max_wan_m3 == usual.feasible_max_wan_m3
