"""The projection operations on a case with resurveys ("surveys"): the
calibration under projection["calibration"] with its documented keys, the
warnings beside the projection, the weighted spread, and refusals that leave
the payload as it was."""

from __future__ import annotations

import copy

import numpy as np
import pytest

from sediment_backend.curve import make_curve
from sediment_backend.empirical import solve_empirical_area_reduction
from sediment_backend.projection import project_sedimentation

CALIBRATION_KEYS = {"parameter", "factor", "calibrated_annual_sediment_load_wan_t", "error_cv", "start_year",
                    "best_fit", "hindcast_error_percent", "surveys"}
SURVEY_KEYS = {"year", "measured_capacity_wan_m3", "measured_deposit_wan_m3", "projected_deposit_wan_m3",
               "residual_percent", "density_t_m3", "used", "type_fit", "best_fit", "dead_storage_left_wan_m3",
               "active_storage_left_wan_m3", "flood_storage_left_wan_m3", "dead_storage_loss_percent",
               "active_storage_loss_percent", "flood_storage_loss_percent"}
FIT_KEYS = ["method", "status", "rms_percent", "max_percent", "zero_elevation_error_m"]


@pytest.fixture
def case(worked_curve_payload):
    """A case with a projection and two surveys: a capacity at year 10 and a curve at year 20."""
    reference = project_sedimentation(make_curve(**worked_curve_payload), 108.0, 2.0, 520.0, 20,
                                      dry_density_t_m3=1.3, report_every_years=20)
    # The year-20 survey: the reference's deposit of that year placed by the type-3 curve alone (the
    # projection's own placement of it lies in its hand-over from the area-increment method).
    deposit = reference.rows[19].deposit_volume_wan_m3
    placed = solve_empirical_area_reduction(make_curve(**worked_curve_payload), 108.0, deposit, reservoir_type=3)
    rows = np.array([[r.elevation_m, r.original_area_km2, r.original_capacity_wan_m3, r.sediment_area_km2,
                      r.sediment_volume_wan_m3, r.revised_area_km2, r.revised_capacity_wan_m3]
                     for r in placed.distribution.rows])
    return {
        "project_name": "示例水库",
        "curve": worked_curve_payload,
        "distribution": {"normal_level_m": 108.0, "target_volume_wan_m3": 40.0, "reservoir_type": None},
        "projection": {"annual_sediment_load_wan_t": 3.0, "annual_inflow_wan_m3": 520.0, "dry_density_t_m3": 1.3,
                       "years": 50, "report_every_years": 10, "dead_storage_level_m": 104.0},
        "surveys": [
            {"year": 10, "capacity_wan_m3": 104.0 - reference.rows[9].deposit_volume_wan_m3},
            {"year": 20, "curve": {"elevation_m": rows[:, 0].tolist(), "area_km2": rows[:, 5].tolist(),
                                   "capacity_wan_m3": rows[:, 6].tolist()}, "density_t_m3": 1.3},
        ],
    }


def test_a_case_with_surveys_answers_the_calibrated_projection(plugin, case):
    kept = copy.deepcopy(case)
    result = plugin.invoke_secure("sedimentation.projection", case)
    assert case == kept
    assert list(result) == ["module_version", "generated_at", "project_name", "projection", "warnings"]
    assert result["warnings"] == []
    projection = result["projection"]
    calibration = projection["calibration"]
    assert CALIBRATION_KEYS <= set(calibration)
    assert calibration["parameter"] == "load" and calibration["error_cv"] == 0.05
    assert calibration["calibrated_annual_sediment_load_wan_t"] == pytest.approx(2.0, rel=1e-4)
    assert projection["annual_sediment_load_wan_t"] == calibration["calibrated_annual_sediment_load_wan_t"]
    assert calibration["start_year"] == 20 and calibration["best_fit"] == "type-3"
    assert calibration["hindcast_error_percent"] == pytest.approx(0.0, abs=0.01)
    first, second = calibration["surveys"]
    assert SURVEY_KEYS <= set(first) and SURVEY_KEYS <= set(second)
    assert first["type_fit"] == [] and first["best_fit"] is None
    assert [list(fit) for fit in second["type_fit"]] == [FIT_KEYS] * 5
    assert second["dead_storage_left_wan_m3"] is not None
    # The projection continues from the surveyed curve: the same years and keys as ever.
    assert len(projection["rows"]) == 50 and projection["rows"][20]["remaining_capacity_wan_m3"] < \
        second["measured_capacity_wan_m3"]


def test_the_calibration_options_come_from_the_projection(plugin, case):
    case["projection"]["calibration"] = {"parameter": "trap_efficiency", "error_cv": 0.1}
    calibration = plugin.invoke_secure("sedimentation.projection", case)["projection"]["calibration"]
    assert (calibration["parameter"], calibration["error_cv"]) == ("trap_efficiency", 0.1)
    assert calibration["calibrated_annual_sediment_load_wan_t"] == 3.0


def test_the_spread_of_a_case_with_surveys_is_weighted(plugin, case):
    case["uncertainty"] = {"samples": 200, "seed": 3}
    result = plugin.invoke_secure("sedimentation.projection-uncertainty", case)
    spread = result["uncertainty"]
    assert len(spread["weights"]) == 200 and sum(spread["weights"]) == pytest.approx(1.0)
    assert 1.0 <= spread["effective_sample_size"] <= 200.0
    assert result["warnings"] == spread["warnings"]
    assert spread["calibration"]["start_year"] == 20


@pytest.mark.parametrize(("change", "message"), [
    (lambda c: c.update(surveys=[]), "复测资料（surveys）至少需要一次复测。"),
    (lambda c: c["surveys"][1].update(year=9), "第2次复测（surveys[1]）的年份（year）必须大于前一次复测的年份。"),
    (lambda c: c["surveys"][1].update(year=51), "第2次复测（surveys[1]）的年份（year）不能超过预测年限（years）。"),
    (lambda c: c["surveys"][1].update(density_t_m3=0), "第2次复测（surveys[1]）的实测干密度（density_t_m3）必须大于0。"),
    (lambda c: c["surveys"][1]["curve"]["elevation_m"].reverse(),
     "第2次复测（surveys[1]）的库容曲线（curve）：高程必须严格递增。"),
])
@pytest.mark.parametrize("operation", ["sedimentation.projection", "sedimentation.projection-uncertainty"])
def test_bad_surveys_are_refused_and_the_payload_kept(plugin, case, change, message, operation):
    change(case)
    kept = copy.deepcopy(case)
    with pytest.raises(ValueError) as raised:
        plugin.invoke_secure(operation, case)
    assert str(raised.value) == message
    assert case == kept
