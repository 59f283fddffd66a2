"""The solver's result records.

(The scan against a scan that runs the trial kernel on every candidate is
checked by the numeric core's own test program.) The records are built
without their __init__ and must still be the models' records, equal to ones
built the ordinary way; the plain-data form must be the mapping that
dataclasses.asdict and _json_compatible make of them.
"""

from __future__ import annotations

import dataclasses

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


# A curve whose trial volumes plateau at the capacity of H.
PLATEAU = C.make_curve([0.0, 1.0, 2.0, 3.0, 4.0], [0.0, 5.0, 5.0, 5.0, 5.0], [0.0, 250.0, 750.0, 1250.0, 1750.0])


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
