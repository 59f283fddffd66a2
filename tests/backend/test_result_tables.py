"""The projection's and the uncertainty analysis's results are built from
their tables (RECORDS): every record and mapping has its table's keys in its
table's order, with resurveys too, and the analysis's plain data nests the
tables of its reporting years and its histogram bins."""

from __future__ import annotations

import dataclasses

import pytest

from sediment_backend import models
from sediment_backend.curve import make_curve
from sediment_backend.projection import (
    RECORDS,
    project_sedimentation,
    project_uncertainty,
    project_uncertainty_with_surveys,
    project_with_surveys,
)

WORKED = dict(elevation_m=[100.0, 102.0, 104.0, 106.0, 108.0, 110.0], area_km2=[0.0, 0.05, 0.12, 0.2, 0.3, 0.42],
              capacity_wan_m3=[0.0, 5.0, 22.0, 54.0, 104.0, 176.0])
ARGS = (108.0, 2.0, 500.0, 30)
INPUTS = dict(report_every_years=10, dry_density_t_m3=1.3, dead_storage_level_m=104.0)
SURVEYS = [{"year": 10, "capacity_wan_m3": 100.0}, {"year": 20, "capacity_wan_m3": 97.0}]


def keys(record: str) -> list[str]:
    return [field[0] for field in RECORDS[record]]


@pytest.fixture(scope="module")
def curve():
    return make_curve(**WORKED)


@pytest.mark.parametrize("surveyed", [False, True], ids=["single", "surveyed"])
def test_a_projection_record_has_its_tables_fields_and_values(curve, surveyed):
    if surveyed:
        projection = project_with_surveys(curve, *ARGS, SURVEYS, **INPUTS)
        record = "SurveyedProjection"
    else:
        projection = project_sedimentation(curve, *ARGS, **INPUTS)
        record = "SedimentProjection"
    assert type(projection) is getattr(models, record)
    assert list(dataclasses.asdict(projection)) == keys(record)
    # The fields the table takes from the projection's input carry the input's values.
    assert (projection.normal_level_m, projection.years, projection.dry_density_t_m3) == (108.0, 30, 1.3)
    assert projection.dead_storage_level_m == 104.0 and projection.density_method == "constant"
    assert [type(row) for row in projection.rows] == [models.ProjectionYear] * 30
    assert [row.year for row in projection.rows] == list(range(1, 31))
    assert [report.year for report in projection.reports] == [10, 20, 30]
    assert all(report.dead_storage_left_wan_m3 is not None for report in projection.reports)
    if surveyed:
        assert isinstance(projection.calibration, dict) and isinstance(projection.warnings, list)


@pytest.mark.parametrize("surveyed", [False, True], ids=["single", "surveyed"])
def test_the_uncertainty_mapping_has_its_tables_keys_in_order(curve, surveyed):
    if surveyed:
        spread = project_uncertainty_with_surveys(curve, *ARGS, SURVEYS, samples=20, seed=3, **INPUTS)
        record = "weighted_uncertainty_result"
    else:
        spread = project_uncertainty(curve, *ARGS, samples=20, seed=3, **INPUTS)
        record = "uncertainty_result"
    assert list(spread) == keys(record)
    assert keys("weighted_uncertainty_result")[: len(keys("uncertainty_result"))] == keys("uncertainty_result")
    assert [list(report) for report in spread["reports"]] == [keys("uncertainty_report")] * 3
    assert spread["half_life_histogram"]
    assert all(list(b) == keys("uncertainty_bin") for b in spread["half_life_histogram"])
    assert (spread["samples"], spread["seed"]) == (20, 3)
    if not surveyed:
        assert all(b["share"] == b["count"] / 20 for b in spread["half_life_histogram"])
