"""The native pass agrees to the last bit with a plain-Python pass written
from the same rules (tests/ravonel/reference_pass.py), over generated
reservoirs that exercise every rule: several regimes, band limits, table
caps, rise steps, steps with dt <= 0 and starts off the curve."""

from __future__ import annotations

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

flows = st.floats(-50.0, 6000.0, allow_nan=False)


@st.composite
def reservoirs(draw):
    n_curve = draw(st.integers(2, 7))
    steps = draw(st.lists(st.floats(1e3, 2e6), min_size=n_curve - 1, max_size=n_curve - 1))
    storage = np.concatenate([[draw(st.floats(0.0, 1e5))], steps]).cumsum()
    rises = draw(st.lists(st.floats(0.01, 5.0), min_size=n_curve - 1, max_size=n_curve - 1))
    level = np.concatenate([[100.0], rises]).cumsum()
    n_regimes = draw(st.integers(1, 3))
    table = [np.concatenate([[draw(st.floats(-10.0, 50.0))],
                             draw(st.lists(st.floats(0.0, 2000.0), min_size=n_curve - 1,
                                           max_size=n_curve - 1))]).cumsum()
             for _ in range(n_regimes)]
    in_range = st.floats(float(level[0]) - 1.0, float(level[-1]) + 1.0)
    regime_levels = sorted(draw(st.lists(in_range, min_size=n_regimes - 1,
                                         max_size=n_regimes - 1)))
    limit_levels = sorted(draw(st.lists(in_range, max_size=3)))
    limit_outflows = draw(st.lists(st.floats(0.0, 5000.0), max_size=4))
    n_steps = draw(st.integers(2, 40))
    inflow = draw(st.lists(flows, min_size=n_steps, max_size=n_steps))
    dt = draw(st.lists(st.one_of(st.just(3600.0), st.just(0.0), st.floats(-900.0, 90000.0)),
                       min_size=n_steps, max_size=n_steps))
    return {
        "inflow": inflow, "dt": dt, "curve_storage": storage, "curve_level": level,
        "outflow_table": table, "regime_levels": regime_levels or None,
        "start_storage": draw(st.floats(float(storage[0]) - 1e5, float(storage[-1]))),
        "start_level": draw(in_range),
        "limit_levels": limit_levels or None, "limit_outflows": limit_outflows or None,
        "rise_steps": draw(st.integers(0, n_steps + 1)),
        "max_outflow": draw(st.one_of(st.just(1e12), st.floats(0.0, 5000.0))),
        "uncapped_after_rise": draw(st.sampled_from([0, 1])),
        "cap_table_points": draw(st.sampled_from([0, 1])),
    }


def assert_same_pass(native, python):
    assert native.status == python.status == 0
    for name in ("outflow", "storage", "level", "regime"):
        got, want = getattr(native, name), getattr(python, name)
        assert np.array_equal(got, want), f"{name} differs at {np.flatnonzero(got != want)}"


@settings(max_examples=300, deadline=None)
@given(reservoirs())
def test_native_pass_matches_the_python_pass_bit_for_bit(run, model, arguments):
    assert_same_pass(run(**arguments), model(**arguments))


def test_worked_case_matches_the_python_pass(run, model):
    assert_same_pass(run(), model())


def long_pass(seed, n_curve, n_regimes, bands, cap_points, curve="increasing"):
    """Hundreds of steps of floods that carry the storage across many curve
    segments, up past the top of the curve and down to the start storage,
    which lies on a curve point; a few steps have dt <= 0."""
    rng = np.random.default_rng(seed)
    storage = np.cumsum(rng.uniform(0.2, 1.8, n_curve)) * (1e8 / n_curve)
    if curve == "plateaus":  # repeated storages: not strictly increasing
        storage[1::7] = storage[0::7][: len(storage[1::7])]
    elif curve == "reversed":  # a run of points in falling order
        run = slice(n_curve // 5, n_curve // 5 + n_curve // 4)
        storage[run] = storage[run][::-1]
    level = 100.0 + np.cumsum(rng.uniform(0.1, 1.9, n_curve)) * (50.0 / n_curve)
    table = [np.cumsum(rng.uniform(0.0, 2.0, n_curve)) * (6000.0 / n_curve) * (1.0 + 0.5 * r)
             for r in range(n_regimes)]
    n_steps = 300
    t = np.arange(n_steps)
    inflow = (700.0 + 9000.0 * np.sin(2.0 * np.pi * t / 120.0).clip(0.0) ** 2
              + rng.normal(0.0, 50.0, n_steps))
    dt = np.where(rng.random(n_steps) < 0.03, rng.choice([0.0, -900.0, 90000.0], n_steps), 3600.0)
    return {
        "inflow": inflow, "dt": dt, "curve_storage": storage, "curve_level": level,
        "outflow_table": table,
        "regime_levels": np.sort(rng.uniform(level[0], level[-1], n_regimes - 1)) if n_regimes > 1
        else None,
        "start_storage": float(storage[n_curve // 5]), "start_level": float(level[n_curve // 5]),
        "limit_levels": np.sort(rng.uniform(level[0], level[-1], 3)) if bands else None,
        "limit_outflows": rng.uniform(2000.0, 9000.0, 4) if bands else None,
        "rise_steps": 10,
        "max_outflow": float(rng.choice([4000.0, 1e5])),
        "uncapped_after_rise": int(rng.integers(0, 2)),
        "cap_table_points": cap_points,
    }


@pytest.mark.parametrize(("n_curve", "n_regimes", "bands", "cap_points", "curve"), [
    (2, 1, False, 0, "increasing"),
    (50, 1, False, 0, "increasing"),
    (50, 3, True, 0, "increasing"),
    (50, 3, True, 1, "increasing"),
    (997, 2, True, 0, "increasing"),
    (5000, 1, False, 0, "increasing"),
    (5000, 3, True, 1, "increasing"),
    (400, 2, True, 0, "plateaus"),
    (400, 2, True, 1, "reversed"),
])
@pytest.mark.parametrize("seed", [1, 2])
def test_long_passes_over_large_curves_match_the_python_pass(run, model, seed, n_curve,
                                                             n_regimes, bands, cap_points, curve):
    # The native pass reuses each lookup's curve segment for the next ones,
    # across the bisection and from step to step; the Python pass searches
    # the whole curve every time.
    arguments = long_pass(seed, n_curve, n_regimes, bands, cap_points, curve)
    native, python = run(**arguments), model(**arguments)
    assert_same_pass(native, python)
    # The pass did travel: many distinct levels, and the top of the curve was left.
    assert len(np.unique(native.level)) > 100
    assert native.storage.max() > arguments["curve_storage"][-1] or n_curve >= 997
