"""The lognormal multipliers the projection's uncertainty draws, seen through
the analysis itself: mean 1 and the asked spread. The generators behind them
(SplitMix64, xoshiro256** and its jump, the polar method) are checked against
their published outputs by the numeric core's own test program
(sediment_backend/numerics/tests/test_random.cpp)."""

from __future__ import annotations

import math

import numpy as np
import pytest

from sediment_backend.curve import make_curve
from sediment_backend.projection import project_uncertainty


def _tiny_curve():
    return make_curve(elevation_m=[100.0, 102.0, 104.0, 106.0, 108.0, 110.0],
                      area_km2=[0.0, 0.05, 0.12, 0.2, 0.3, 0.42],
                      capacity_wan_m3=[0.0, 5.0, 22.0, 54.0, 104.0, 176.0])


def _multipliers(seed, samples, **cvs):
    result = project_uncertainty(_tiny_curve(), 108.0, 3.0, 520.0, 1, dry_density_t_m3=1.3, samples=samples,
                                 seed=seed, **cvs)
    return result["multipliers"]


def test_lognormal_multipliers_have_mean_one_and_the_asked_spread():
    drawn = _multipliers(3, 100_000, load_cv=0.3, inflow_cv=0.0, density_cv=1.0)
    load = drawn["load"]
    assert load.mean() == pytest.approx(1.0, abs=0.005)  # standard error 0.00095
    assert load.std() / load.mean() == pytest.approx(0.3, rel=0.03)
    assert np.log(load).mean() == pytest.approx(-0.5 * math.log1p(0.09), abs=0.003)
    assert (drawn["inflow"] == 1.0).all()  # a CV of 0: exactly 1
    assert drawn["density"].mean() == pytest.approx(1.0, abs=0.03)
    assert (drawn["density"] > 0).all()
