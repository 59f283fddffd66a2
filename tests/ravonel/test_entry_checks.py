"""Entry checks of rvl_route_pass_bound_v1: their codes, their order, and that
a refused call writes nothing."""

from __future__ import annotations

import pytest

REQUIRED_POINTERS = ("inflow", "curve_level", "curve_storage", "outflow_table", "dt",
                     "out_outflow", "out_storage", "out_level", "out_regime")


@pytest.mark.parametrize("name", REQUIRED_POINTERS)
def test_null_required_pointer_is_refused(run, name):
    # Keep the counts of the worked case so only the pointer is wrong.
    outcome = run(**{name: None}, n_steps=6, n_curve=5, n_regimes=1, n_dt=6)
    assert outcome.status == -1
    assert outcome.untouched


REFUSED = [
    # (case, overrides, status)
    ("one time point", {"inflow": [300.0], "dt": [3600.0]}, -2),
    ("no time point", {"n_steps": 0, "n_dt": 0}, -2),
    ("one curve point", {"n_curve": 1}, -2),
    ("n_dt one short", {"dt": [3600.0] * 5}, -2),
    ("n_dt one long", {"n_dt": 7}, -2),
    ("n_steps past any array", {"n_steps": 2**62, "n_dt": 2**62}, -2),
    ("n_curve past any array", {"n_curve": 2**62}, -2),
    ("no regime", {"n_regimes": 0}, -3),
    ("two regimes, no threshold", {"n_regimes": 2}, -3),
    ("one regime, one threshold", {"regime_levels": [102.0]}, -3),
    ("n_regime_levels + 1 wraps to 0", {"n_regime_levels": 2**64 - 1}, -3),
    ("table past any array", {"n_curve": 2**40, "n_regimes": 2**21, "n_regime_levels": 2**21 - 1},
     -3),
    ("more regimes than int32 can number",
     {"n_curve": 2, "n_regimes": 2**31 + 1, "n_regime_levels": 2**31}, -3),
    ("thresholds counted but absent", {"n_regimes": 2, "n_regime_levels": 1}, -4),
    ("band levels counted but absent", {"n_limit_levels": 1}, -5),
    ("band levels past any array", {"limit_levels": [101.0], "n_limit_levels": 2**62}, -5),
    ("band outflows counted but absent", {"limit_levels": [101.0], "n_limit_outflows": 2}, -6),
    ("band outflows past any array", {"limit_outflows": [1.0], "n_limit_outflows": 2**62}, -6),
    # Order: the first failing check decides.
    ("null pointer before counts", {"dt": None, "n_dt": 6, "n_steps": 0, "n_regimes": 0}, -1),
    ("point counts before regimes", {"n_curve": 0, "n_regimes": 0}, -2),
    ("regime count before thresholds", {"n_regimes": 3, "n_regime_levels": 1}, -3),
    ("thresholds before band levels",
     {"n_regimes": 2, "n_regime_levels": 1, "n_limit_levels": 1, "n_limit_outflows": 1}, -4),
    ("band levels before band outflows", {"n_limit_levels": 1, "n_limit_outflows": 1}, -5),
]


@pytest.mark.parametrize(("overrides", "status"), [c[1:] for c in REFUSED],
                         ids=[c[0] for c in REFUSED])
def test_refused_call_returns_its_code_and_writes_nothing(run, overrides, status):
    outcome = run(**overrides)
    assert outcome.status == status
    assert outcome.untouched


ACCEPTED = [
    ("absent thresholds with one regime", {"regime_levels": None}),
    ("absent band arrays with zero counts", {"limit_levels": None, "limit_outflows": None}),
    ("band levels without band outflows", {"limit_levels": [101.0]}),
    ("band outflows without band levels", {"limit_outflows": [1e9]}),
    ("two time points", {"inflow": [300.0, 300.0], "dt": [3600.0, 3600.0]}),
    ("two curve points",
     {"curve_storage": [0.0, 4e6], "curve_level": [100.0, 104.0],
      "outflow_table": [[0.0, 2000.0]]}),
]


@pytest.mark.parametrize("overrides", [c[1] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_minimal_valid_arguments_are_accepted(run, overrides):
    outcome = run(**overrides)
    assert outcome.status == 0
    assert outcome.outflow[0] == 0.0
    assert list(outcome.regime) == [0] * len(outcome.regime)
