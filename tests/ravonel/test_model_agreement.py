"""The native pass agrees to the last bit with a plain-Python pass written
from the same rules (tests/ravonel/reference_pass.py), over generated
reservoirs that exercise every rule: several regimes, band limits, table
caps, rise steps, steps with dt <= 0 and starts off the curve."""

from __future__ import annotations

import numpy as np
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
