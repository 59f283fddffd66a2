"""Behaviour of the routing pass: the worked reservoir, the start point, the
lower storage bound, flow caps, regime switching and steps with dt <= 0."""

from __future__ import annotations

import numpy as np
import pytest

WORKED_ROW = [0.0, 500.0, 1000.0, 1500.0, 2000.0]


def test_worked_case_to_the_printed_digits(run):
    outcome = run()
    assert outcome.status == 0
    # Step 1 settles on O = 0.0005 * (1e6 + (300 - O / 2) * 3600), O = 1040 / 1.9.
    assert abs(outcome.outflow[1] - 1040 / 1.9) < 0.001
    assert [round(v, 3) for v in outcome.outflow] == [0.0, 547.368, 300.0, 300.0, 300.0, 300.0]
    assert [round(v / 1e6, 6) for v in outcome.storage] == [1.0, 1.094737, 1.0, 1.0, 1.0, 1.0]
    assert [round(v, 4) for v in outcome.level] == [101.0, 101.0947, 101.0, 101.0, 101.0, 101.0]
    assert list(outcome.regime) == [0] * 6
    # The end storage of step 1 is the storage the released outflow leaves.
    assert outcome.storage[1] == (300.0 - (outcome.outflow[1] + 0.0) * 0.5) * 3600.0 + 1e6
    # From step 2 on the reservoir passes the inflow exactly at the bound.
    assert np.all(outcome.outflow[2:] == 300.0)
    assert np.all(outcome.storage[2:] == 1e6)
    assert np.all(outcome.level[2:] == 101.0)


@pytest.mark.parametrize(("first_inflow", "start_storage", "start_level", "regime"), [
    (5000.0, 1e6, 101.0, 0),     # inflow at point 0 releases nothing
    (300.0, 1.5e6, 90.0, 0),     # start level far from the curve's 101.5
    (300.0, 2.5e6, 103.7, 2),    # regime from the start level, not the storage
    (300.0, 1e6, 102.0, 1),      # a level on a threshold counts it
])
def test_point_zero_is_the_start_state_as_given(run, first_inflow, start_storage, start_level,
                                                regime):
    outcome = run(inflow=[first_inflow] + [300.0] * 3, dt=[3600.0] * 4,
                  outflow_table=[WORKED_ROW] * 3, regime_levels=[102.0, 103.0],
                  start_storage=start_storage, start_level=start_level)
    assert outcome.status == 0
    assert (outcome.outflow[0], outcome.storage[0], outcome.level[0], outcome.regime[0]) == \
        (0.0, start_storage, start_level, regime)


@pytest.mark.parametrize("inflow", [260.0, 300.0, 450.0])
def test_constant_inflow_settles_on_the_bound(run, inflow):
    # Capacity at the start storage (500) lies between Q and 2Q.
    outcome = run(inflow=[inflow] * 8, dt=[3600.0] * 8)
    assert outcome.status == 0
    assert outcome.outflow[1] > inflow and outcome.storage[1] > 1e6  # O[0] = 0 fills first
    assert np.all(outcome.outflow[2:] == inflow)                      # cut back to Q ...
    assert np.all(outcome.storage[2:] == 1e6)                         # ... at the bound


@pytest.mark.parametrize(("curve", "start_storage", "held_at", "held_level"), [
    # No inflow: the bound holds the storage at start_storage ...
    ({}, 1e6, 1e6, 101.0),
    # ... and a start below the curve is raised to its first point.
    ({"curve_storage": [1e6, 2e6, 3e6], "curve_level": [100.0, 101.0, 102.0],
      "outflow_table": [[500.0, 1000.0, 1500.0]]}, 0.0, 1e6, 100.0),
])
def test_storage_is_held_at_its_lower_bound(run, curve, start_storage, held_at, held_level):
    outcome = run(inflow=[0.0] * 4, dt=[3600.0] * 4, start_storage=start_storage, **curve)
    assert outcome.status == 0
    assert outcome.outflow[1] == 0.0  # at the bound with no inflow: nothing released
    assert np.all(outcome.storage[1:] == held_at)
    assert np.all(outcome.level[1:] == held_level)


def test_drawdown_above_the_bound_releases_down_to_it(run):
    # Rise steps keep the outflow small while the reservoir fills to 8.2e6; the
    # long step 3 would then drain below the bound, so its outflow is the one
    # that lands exactly on it: M = 2 * (E - (bound - F) / dt) - H, above Q = 0.
    outcome = run(inflow=[0.0, 4000.0, 10.0, 0.0], dt=[0.0, 3600.0, 3600.0, 36000.0],
                  rise_steps=2)
    assert outcome.status == 0
    h, f = outcome.outflow[2], outcome.storage[2]
    m = max(0.0, 2.0 * ((10.0 + 0.0) * 0.5 - (1e6 - f) / 36000.0) - h)
    assert abs(m - 400.0) < 0.01
    assert outcome.outflow[3] == m
    assert outcome.storage[3] == pytest.approx(1e6, rel=1e-12)
    assert outcome.storage[3] >= 1e6


FLOW_CAPS = [
    # (uncapped_after_rise, limit_outflows, cap_table_points, outflow after the rise steps)
    (1, None, 0, 1500.0),    # no cap after the rise
    (0, None, 0, 1500.0),    # plain solver: max_outflow does not cap
    (0, None, 1, 1500.0),    # plain solver ignores the table caps as well
    (0, [1e9], 0, 700.0),    # band limits given: capped at max_outflow
    (1, [1e9], 0, 1500.0),   # band limits, but uncapped after the rise
    (1, None, 1, 700.0),     # table points capped at max_outflow
]


@pytest.mark.parametrize(("uncapped", "limits", "cap_points", "after"), FLOW_CAPS)
def test_flow_cap_by_step_and_switches(run, uncapped, limits, cap_points, after):
    # dt = 0 keeps the storage at 2e6, so each step settles on its relation.
    outcome = run(inflow=[400.0] * 5, dt=[0.0] * 5, start_storage=2e6,
                  outflow_table=[[1500.0] * 5], rise_steps=2, max_outflow=700.0,
                  uncapped_after_rise=uncapped, limit_outflows=limits,
                  cap_table_points=cap_points)
    assert outcome.status == 0
    expected = np.array([0.0, 400.0, 400.0, after, after])
    assert np.all(outcome.outflow[1:] <= expected[1:])
    assert np.all(outcome.outflow[1:] > expected[1:] - 0.001)


@pytest.mark.parametrize("rise_steps", [11, 12, 2**64 - 1])
def test_rise_steps_to_the_end_cap_every_step_at_its_end_inflow(run, rise_steps):
    inflow = np.linspace(100.0, 3000.0, 12)
    outcome = run(inflow=inflow, dt=[3600.0] * 12, rise_steps=rise_steps,
                  outflow_table=[[0.0, 5000.0, 10000.0, 15000.0, 20000.0]])
    assert outcome.status == 0
    # Capacity far above the inflow: each step releases its end inflow.
    assert np.all(outcome.outflow[1:] <= inflow[1:])
    assert np.all(outcome.outflow[1:] > inflow[1:] - 0.001)


def test_regime_rises_within_a_step_and_solves_again(run):
    # The start level says regime 0, but the storage sits at level 102: the
    # step's end level reaches the threshold, so it is solved again in row 1.
    outcome = run(inflow=[0.0, 0.0], dt=[0.0, 0.0], start_storage=2e6, start_level=100.0,
                  outflow_table=[[500.0] * 5, [1500.0] * 5], regime_levels=[101.5])
    assert outcome.status == 0
    assert outcome.regime[0] == 0 and outcome.regime[1] == 1
    assert 1500.0 - 0.001 < outcome.outflow[1] <= 1500.0


def test_regime_never_switches_back(run):
    inflow = np.concatenate([np.full(10, 2000.0), np.zeros(30)])
    thresholds = [101.5, 102.5]
    outcome = run(inflow=inflow, dt=[3600.0] * 40, regime_levels=thresholds,
                  outflow_table=[WORKED_ROW, [2 * v for v in WORKED_ROW],
                                 [3 * v for v in WORKED_ROW]])
    assert outcome.status == 0
    regime = outcome.regime
    assert np.all(np.diff(regime) >= 0)
    # Never below the regime of the highest level reached so far ...
    peak = np.maximum.accumulate(outcome.level)
    assert np.all(regime >= np.searchsorted(thresholds, peak, side="right"))
    # ... and the flood reached the top regime, then fell back below both levels.
    assert regime[-1] == 2 and outcome.level[-1] < thresholds[0]


@pytest.mark.parametrize(("step", "outflow"), [
    # dt = 0: the storage stays at 1e6, so the step releases the capacity there.
    (0.0, 500.0),
    # dt = -1000: the relation is O = 0.0005 * (1e6 - 1000 * (300 - O / 2)),
    # O = 350 / 0.75. At the bound the storage rule would have cut it to 300.
    (-1000.0, 350.0 / 0.75),
])
def test_step_without_positive_length_skips_the_storage_rule(run, step, outflow):
    outcome = run(inflow=[300.0, 300.0], dt=[3600.0, step])
    assert outcome.status == 0
    assert abs(outcome.outflow[1] - outflow) < 0.001
    assert outcome.storage[1] == 1e6  # still raised to start_storage
