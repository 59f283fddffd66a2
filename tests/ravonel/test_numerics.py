"""The numeric building blocks, observed through the export.

Levels show the curve lookup exactly: with dt = 0 the storage of point 1 is
the start storage, and its level is the lookup there. The probe fixture
(a step with dt = 0) shows the relation value a solve converges on.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

STORAGE = [0.1, 0.7, 1.3, 2.9, 3.05]
LEVEL = [10.3, 11.9, 12.1, 15.7, 15.9]


@pytest.fixture
def level_at(run):
    """level_at(storage) -> level the pass reports for that storage."""

    def call(storage):
        outcome = run(inflow=[0.0, 0.0], dt=[0.0, 0.0], start_storage=storage,
                      curve_storage=STORAGE, curve_level=LEVEL, outflow_table=[[0.0] * 5])
        assert outcome.status == 0 and outcome.storage[1] == storage
        return outcome.level[1]

    return call


def chord(x, k):
    """The lookup on segment k in its stated form: slope, times offset, plus left."""
    return (LEVEL[k + 1] - LEVEL[k]) / (STORAGE[k + 1] - STORAGE[k]) * (x - STORAGE[k]) + LEVEL[k]


@pytest.mark.parametrize("k", range(len(STORAGE)))
def test_lookup_at_a_curve_point_is_its_level_exactly(level_at, k):
    assert level_at(STORAGE[k]) == LEVEL[k]


@pytest.mark.parametrize("k", range(len(STORAGE) - 1))
def test_lookup_half_way_is_the_mean(level_at, k):
    mean = (LEVEL[k] + LEVEL[k + 1]) / 2
    assert abs(level_at((STORAGE[k] + STORAGE[k + 1]) / 2) - mean) <= 2 * np.spacing(mean)


def test_lookup_follows_the_stated_arithmetic_to_the_last_bit(level_at):
    # Algebraically equal forms (weights 1 - t and t, or y0 + t * dy) differ
    # from it in the last bit at some of these points.
    rng = np.random.default_rng(20240611)
    points = rng.uniform(STORAGE[0], STORAGE[-1], 200)
    expected = [chord(x, int(np.searchsorted(STORAGE, x)) - 1) for x in points]
    assert [level_at(x) for x in points] == expected


@pytest.mark.parametrize("storage", [3.06, 4.0, 100.0])
def test_lookup_above_the_curve_extrapolates_the_last_segment(level_at, storage):
    assert level_at(storage) == chord(storage, len(STORAGE) - 2)


@pytest.mark.parametrize(("threshold_offset", "regime"), [(0.0, 1), (1.0, 0)])
def test_lookup_below_the_curve_extrapolates_the_first_segment(run, threshold_offset, regime):
    # Only the unbounded end storage K of a solve can lie below the curve; its
    # level decides the regime. Levels fall along this curve, so 1 below the
    # first point lies at 50 minus the first slope: 50.1. No outflow (the
    # table is 0) and E = -1 over dt = 1 put K exactly at -1.
    below = (40.0 - 50.0) / (100.0 - 0.0) * (-1.0 - 0.0) + 50.0
    threshold = below if threshold_offset == 0.0 else np.nextafter(below, math.inf)
    outcome = run(inflow=[-2.0, 0.0], dt=[0.0, 1.0], start_storage=0.0, start_level=50.0,
                  curve_storage=[0.0, 100.0], curve_level=[50.0, 40.0],
                  outflow_table=[[0.0, 0.0], [0.0, 0.0]], regime_levels=[threshold])
    assert outcome.status == 0
    assert outcome.storage[1] == 0.0 and outcome.level[1] == 50.0
    assert outcome.regime[1] == regime


@pytest.mark.parametrize(("start_level", "regime"), [
    (-math.inf, 0), (99.999, 0), (100.0, 1), (104.999, 1), (105.0, 2), (1e9, 2),
])
def test_regime_counts_the_thresholds_at_or_below_the_level(run, start_level, regime):
    outcome = run(start_level=start_level, regime_levels=[100.0, 105.0],
                  outflow_table=[[0.0, 500.0, 1000.0, 1500.0, 2000.0]] * 3)
    assert outcome.status == 0
    assert outcome.regime[0] == regime


def settles_on(outflow, value):
    """A solve converges within 0.001 below the relation value, never above."""
    return value - 0.001 < outflow <= value


CAPACITY = 1e5
BANDS = [
    # (limit_levels, limit_outflows, level, limit)
    ([100.0, 105.0], [500.0, 800.0, 1200.0], 99.0, 500.0),
    ([100.0, 105.0], [500.0, 800.0, 1200.0], 100.0, 800.0),
    ([100.0, 105.0], [500.0, 800.0, 1200.0], 104.999, 800.0),
    ([100.0, 105.0], [500.0, 800.0, 1200.0], 105.0, 1200.0),
    ([100.0, 105.0], [500.0, 800.0, 1200.0], 300.0, 1200.0),
    ([100.0, 105.0], [500.0, 800.0], 105.0, math.inf),   # no band above the last level
    ([100.0, 105.0], [500.0, 800.0], 104.0, 800.0),
    ([100.0, 105.0], [900.0, 300.0, 1200.0], 99.0, 300.0),  # every band above contributes
    ([], [700.0], 42.0, 700.0),                         # one limit for every level
    ([100.0, 105.0], [], 99.0, math.inf),               # no outflows: no limit
    ([100.0, 105.0], [600.0], 102.0, math.inf),         # more levels than outflows
]


@pytest.mark.parametrize(("levels", "outflows", "level", "limit"), BANDS)
def test_band_limit_by_level(probe, levels, outflows, level, limit):
    # A flat level curve puts every trial storage at `level`.
    outflow = probe(2e6, [CAPACITY] * 5, curve_level=[level] * 5, limit_levels=levels or None,
                    limit_outflows=outflows or None)
    assert settles_on(outflow, min(limit, CAPACITY))


TABLE_CAPS = [
    # (cap_table_points, max_outflow, band limit, relation at the mid point)
    (1, 1000.0, None, 500.0),       # chord between the capped points 0 and 1000
    (1, math.inf, 1000.0, 500.0),   # the band limit caps the points the same way
    (1, 800.0, 600.0, 300.0),       # both caps act on each point
    (1, math.inf, None, 1000.0),    # nothing to cap
    (0, math.inf, 1000.0, 1000.0),  # the band limit caps the interpolated value
    (0, 1000.0, None, 1000.0),      # max_outflow alone caps nothing here
]


@pytest.mark.parametrize(("cap_points", "max_outflow", "band", "relation"), TABLE_CAPS)
def test_table_point_caps(probe, cap_points, max_outflow, band, relation):
    outflow = probe(1e6, [0.0, 2000.0], curve_storage=[0.0, 2e6], curve_level=[100.0, 102.0],
                    cap_table_points=cap_points, max_outflow=max_outflow,
                    limit_outflows=None if band is None else [band])
    assert settles_on(outflow, relation)


SOLVERS = {"plain": {"uncapped_after_rise": 0}, "constrained": {"uncapped_after_rise": 1}}


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("capacity", [0.0, 0.0004, 1.0, 333.3, 9999.9999, 123456.7])
def test_constant_relation_is_found_from_below(probe, solver, capacity):
    assert settles_on(probe(2e6, [capacity] * 5, **SOLVERS[solver]), capacity)


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("row", [[-50.0] * 5, [-1e6, -10.0, -5.0, -1.0, -0.5]])
def test_negative_relation_releases_nothing(probe, solver, row):
    assert probe(2e6, row, **SOLVERS[solver]) == 0.0


PEAKED_CURVE = {"curve_storage": [0.0, 1e6, 2e6], "curve_level": [100.0, 101.0, 102.0]}
BRACKETS = [
    # (case, overrides, outflow): the relation is 30000 at the start storage,
    # but the row ends at 100, so the bracket from the row alone is 10000.
    ("plain solver: row only", {"uncapped_after_rise": 0}, 10000.0),
    ("plain solver ignores 2E + H", {"uncapped_after_rise": 0, "inflow": [4e4, 4e4]}, 10000.0),
    ("constrained: row only", {}, 10000.0),
    ("constrained: 2E + H", {"inflow": [4e4, 4e4]}, 30000.0),
    ("constrained: largest band outflow", {"limit_outflows": [1e5]}, 30000.0),
]


@pytest.mark.parametrize(("overrides", "outflow"), [c[1:] for c in BRACKETS],
                         ids=[c[0] for c in BRACKETS])
def test_upper_bracket_of_each_solver(probe, overrides, outflow):
    # A relation above the bracket is never reached: the solve ends at its top.
    assert settles_on(probe(1e6, [0.0, 30000.0, 100.0], **PEAKED_CURVE, **overrides), outflow)
