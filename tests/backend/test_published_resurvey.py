"""The worked calibration of the README on a published resurvey (Pueblo
Reservoir, 1993; examples/pueblo_resurvey.py holds the data and its sources):
the figures the README gives are the ones the tool computes."""

from __future__ import annotations

import runpy
from pathlib import Path
from types import SimpleNamespace

import pytest

from sediment_backend.curve import make_curve
from sediment_backend.empirical import solve_empirical_area_reduction
from sediment_backend.projection import project_with_surveys

# The example's data and sources, read as the script defines them.
pueblo = SimpleNamespace(**runpy.run_path(str(Path(__file__).resolve().parents[2] / "examples" / "pueblo_resurvey.py")))


@pytest.fixture(scope="module")
def result():
    c = pueblo.case()
    return project_with_surveys(make_curve(**c["curve"]), c["normal_level_m"], c["annual_sediment_load_wan_t"],
                                c["annual_inflow_wan_m3"], c["years"], c["surveys"],
                                dry_density_t_m3=c["dry_density_t_m3"])


def test_the_published_survey_fits_type_2_although_the_curve_classifies_as_type_1(result):
    cal = result.calibration
    assert result.reservoir_type == 1 and cal["best_fit"] == "type-2" and cal["best_fit_differs_from_type"]
    fits = {f["method"]: f for f in cal["surveys"][0]["type_fit"]}
    assert fits["type-1"]["status"] == "infeasible"
    assert [round(fits[m]["rms_percent"], 1) for m in ("type-2", "type-3", "type-4", "area-increment")] == \
        [2.9, 15.4, 15.6, 3.9]
    # Type 1 cannot hold so small a volume: its smallest placeable volume is 1.7 times the measured one.
    c = pueblo.case()
    measured = cal["surveys"][0]["measured_deposit_wan_m3"]
    solved = solve_empirical_area_reduction(make_curve(**c["curve"]), c["normal_level_m"], measured, reservoir_type=1)
    assert solved.status == "infeasible" and round(solved.feasible_min_wan_m3 / measured, 1) == 1.7


def test_the_published_calibration(result):
    cal = result.calibration
    assert round(cal["surveys"][0]["measured_deposit_wan_m3"], 1) == round(8181 * pueblo.ACRE_FOOT, 1)
    assert round(cal["factor"], 3) == 0.489
    assert round(cal["calibrated_annual_sediment_load_wan_t"], 1) == 72.3
    assert [round(s["residual_percent"], 1) for s in cal["surveys"]] == [10.7, -9.7]
    assert round(cal["hindcast_error_percent"], 1) == -18.4
    assert cal["start_year"] == 0  # the latest survey (2012) gives only a capacity
