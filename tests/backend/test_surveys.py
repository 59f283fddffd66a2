"""Resurveys of an existing reservoir (project_with_surveys and
project_uncertainty_with_surveys): surveys taken from a projection of a known
load give that load back; a surveyed distribution made by one placement is
recognised as that placement; the projection goes on from the latest surveyed
curve and never above it; the weighted spread is the direct weighted
computation on its own samples; bad surveys are refused naming the survey and
the field."""

from __future__ import annotations

import copy
import math

import numpy as np
import pytest

from sediment_backend.curve import make_curve
from sediment_backend.empirical import solve_empirical_area_reduction
from sediment_backend.projection import (
    project_sedimentation,
    project_uncertainty,
    project_uncertainty_with_surveys,
    project_with_surveys,
)

WORKED = dict(elevation_m=[100.0, 102.0, 104.0, 106.0, 108.0, 110.0], area_km2=[0.0, 0.05, 0.12, 0.2, 0.3, 0.42],
              capacity_wan_m3=[0.0, 5.0, 22.0, 54.0, 104.0, 176.0])
LEVEL = 108.0
C0 = 104.0
TRUE_LOAD = 2.0
INFLOW = 500.0
YEARS = 60
CONSTANT = dict(dry_density_t_m3=1.3)
MIXTURE = dict(clay_fraction=0.3, silt_fraction=0.5, sand_fraction=0.2, operation_type=2)


@pytest.fixture(scope="module")
def curve():
    return make_curve(**WORKED)


def deposit_at(rows, year):
    """The deposit at a fractional year, linear between the whole years (0 at year 0)."""
    whole = math.ceil(year)
    after = rows[whole - 1].deposit_volume_wan_m3
    before = rows[whole - 2].deposit_volume_wan_m3 if whole >= 2 else 0.0
    return before + (year - (whole - 1)) * (after - before)


def truth(curve, density=CONSTANT, load=TRUE_LOAD, **extra):
    return project_sedimentation(curve, LEVEL, load, INFLOW, YEARS, report_every_years=5, **density, **extra)


def capacity_surveys(projection, years, noise=None):
    noise = noise or [0.0] * len(years)
    return [{"year": y, "capacity_wan_m3": C0 - deposit_at(projection.rows, y) * (1.0 + e)}
            for y, e in zip(years, noise)]


@pytest.mark.parametrize("density", [CONSTANT, MIXTURE], ids=["constant", "lara-pemberton"])
@pytest.mark.parametrize("years", [(12,), (7.5,), (10, 20), (5, 12.4, 30)], ids=str)
def test_surveys_of_a_known_load_give_it_back(curve, density, years):
    surveys = capacity_surveys(truth(curve, density), years)
    result = project_with_surveys(curve, LEVEL, 0.5, INFLOW, YEARS, surveys, report_every_years=5, **density)
    calibration = result.calibration
    assert calibration["parameter"] == "load"
    assert calibration["factor"] == pytest.approx(TRUE_LOAD / 0.5, rel=1e-9)
    assert calibration["calibrated_annual_sediment_load_wan_t"] == pytest.approx(TRUE_LOAD, rel=1e-9)
    assert result.annual_sediment_load_wan_t == pytest.approx(TRUE_LOAD, rel=1e-9)
    for survey in calibration["surveys"]:
        assert survey["used"] is True
        assert survey["projected_deposit_wan_m3"] == pytest.approx(survey["measured_deposit_wan_m3"], rel=1e-9)
        assert abs(survey["residual_percent"]) < 1e-7
    if len(years) == 1:
        assert calibration["hindcast_error_percent"] is None
    else:
        assert abs(calibration["hindcast_error_percent"]) < 1e-7
    # Without a surveyed curve the projection is the calibrated one from the original curve.
    assert calibration["start_year"] == 0
    expected = truth(curve, density)
    for got, want in zip(result.rows, expected.rows):
        assert got.deposit_volume_wan_m3 == pytest.approx(want.deposit_volume_wan_m3, rel=1e-9)


def test_the_trap_efficiency_factor_is_calibrated_instead_of_the_load(curve):
    # Brune's a multiplies the fitted curve: a = 97 % against a = 60 % is a factor of 97/60.
    surveys = capacity_surveys(truth(curve), (8, 25))
    result = project_with_surveys(curve, LEVEL, TRUE_LOAD, INFLOW, YEARS, surveys, brune_a_percent=60.0,
                                  report_every_years=5, calibration={"parameter": "trap_efficiency"}, **CONSTANT)
    calibration = result.calibration
    assert calibration["parameter"] == "trap_efficiency"
    assert calibration["factor"] == pytest.approx(97.0 / 60.0, rel=1e-9)
    assert calibration["calibrated_annual_sediment_load_wan_t"] == TRUE_LOAD
    assert all(row.trap_efficiency <= 1.0 for row in result.rows)


def test_the_trap_efficiency_factor_is_capped_at_one(curve):
    # A deposit that needs more than the whole load is out of reach: the factor stops at its bound.
    surveys = [{"year": 5, "capacity_wan_m3": C0 - 5 * TRUE_LOAD / 1.3 * 1.5}]
    result = project_with_surveys(curve, LEVEL, TRUE_LOAD, INFLOW, YEARS, surveys, report_every_years=5,
                                  calibration={"parameter": "trap_efficiency"}, **CONSTANT)
    assert [w["code"] for w in result.warnings] == ["calibration_bound"]
    assert all(row.trap_efficiency <= 1.0 for row in result.rows)
    assert result.rows[0].trap_efficiency == 1.0


NOISE = [0.03, -0.02, 0.01]


def test_noisy_surveys_give_the_load_within_the_noise(curve):
    surveys = capacity_surveys(truth(curve), (10, 20, 35), NOISE)
    result = project_with_surveys(curve, LEVEL, 1.0, INFLOW, YEARS, surveys, report_every_years=5, **CONSTANT)
    factor = result.calibration["factor"]
    bound = max(abs(math.log(1 + e)) for e in NOISE)
    assert abs(math.log(factor / TRUE_LOAD)) <= bound
    # The least-squares factor: no nearby factor has a smaller sum of squared log residuals.
    def sum_of_squares(f):
        p = truth(curve, load=f)
        return sum((math.log(deposit_at(p.rows, s["year"])) - math.log(C0 - s["capacity_wan_m3"])) ** 2
                   for s in surveys)
    best = sum_of_squares(factor)
    assert best <= sum_of_squares(factor * (1 + 1e-4)) and best <= sum_of_squares(factor * (1 - 1e-4))


def test_the_hindcast_is_the_error_on_the_last_survey_of_a_fit_on_the_others(curve):
    surveys = capacity_surveys(truth(curve), (10, 20, 35), NOISE)
    full = project_with_surveys(curve, LEVEL, 1.0, INFLOW, YEARS, surveys, report_every_years=5, **CONSTANT)
    earlier = project_with_surveys(curve, LEVEL, 1.0, INFLOW, YEARS, surveys[:-1], report_every_years=5, **CONSTANT)
    hindcast = project_sedimentation(curve, LEVEL, earlier.calibration["calibrated_annual_sediment_load_wan_t"],
                                     INFLOW, YEARS, **CONSTANT)
    measured = C0 - surveys[-1]["capacity_wan_m3"]
    expected = 100.0 * (deposit_at(hindcast.rows, 35) / measured - 1.0)
    assert full.calibration["hindcast_error_percent"] == pytest.approx(expected, rel=1e-6, abs=1e-9)
    assert earlier.calibration["hindcast_error_percent"] is not None


def test_a_survey_with_more_capacity_than_the_one_before_is_kept_but_not_used(curve):
    good = capacity_surveys(truth(curve), (10, 30))
    odd = {"year": 20, "capacity_wan_m3": good[0]["capacity_wan_m3"] + 1.0}
    result = project_with_surveys(curve, LEVEL, 1.0, INFLOW, YEARS, [good[0], odd, good[1]], report_every_years=5,
                                  **CONSTANT)
    used = [s["used"] for s in result.calibration["surveys"]]
    assert used == [True, False, True]
    assert [w["code"] for w in result.warnings] == ["survey_capacity_rises"]
    assert "第2次复测（surveys[1]）" in result.warnings[0]["message"]
    assert result.calibration["factor"] == pytest.approx(TRUE_LOAD, rel=1e-9)


def test_measures_per_survey_interval_and_zone(curve):
    reference = truth(curve, dead_storage_level_m=104.0)
    report = next(r for r in reference.reports if r.year == 20)
    rows = report.distribution_rows
    surveyed = {"elevation_m": rows[:, 0].tolist(), "area_km2": rows[:, 5].tolist(),
                "capacity_wan_m3": rows[:, 6].tolist()}
    surveys = [{"year": 10, "capacity_wan_m3": 90.0, "density_t_m3": 1.1}, {"year": 20, "curve": surveyed}]
    result = project_with_surveys(curve, LEVEL, 1.0, INFLOW, YEARS, surveys, report_every_years=5,
                                  dead_storage_level_m=104.0, flood_level_m=110.0, **CONSTANT)
    first, second = result.calibration["surveys"]
    assert first["measured_deposit_wan_m3"] == pytest.approx(14.0)
    assert first["measured_loss_percent"] == pytest.approx(100 * 14.0 / C0)
    assert first["density_t_m3"] == 1.1 and first["measured_mass_wan_t"] == pytest.approx(14.0 * 1.1)
    assert first["type_fit"] == [] and first["best_fit"] is None and first["dead_storage_left_wan_m3"] is None
    # The measured density of the earlier survey scales nothing at the latest, which has none: the
    # latest measured density wins, and the model gives the rest.
    assert result.calibration["density_scale"] == pytest.approx(1.1 / 1.3)
    assert second["density_t_m3"] == pytest.approx(1.1)
    deposit = C0 - rows[4, 6]
    assert second["measured_deposit_wan_m3"] == pytest.approx(deposit)
    # Zones of the surveyed curve against the original zones (dead 22, active 82, flood 72).
    assert second["dead_storage_left_wan_m3"] == pytest.approx(rows[2, 6])
    assert second["active_storage_left_wan_m3"] == pytest.approx(rows[4, 6] - rows[2, 6])
    assert second["dead_storage_loss_percent"] == pytest.approx(100 * (22.0 - rows[2, 6]) / 22.0)
    assert second["flood_storage_left_wan_m3"] == pytest.approx(72.0)
    assert second["flood_storage_loss_percent"] == pytest.approx(0.0)
    assert second["zero_elevation_m"] == max(z for z, c in zip(rows[:, 0], rows[:, 6]) if c <= 1e-9)
    first_interval, second_interval = result.calibration["intervals"]
    assert first_interval["deposit_per_year_wan_m3"] == pytest.approx(14.0 / 10)
    assert second_interval["deposit_per_year_wan_m3"] == pytest.approx((deposit - 14.0) / 10)
    assert second_interval["mass_per_year_wan_t"] == pytest.approx((deposit * 1.1 - 14.0 * 1.1) / 10)


def surveyed_curve_of(rows, zero_elevation):
    """A surveyed curve from a distribution table, with a point at its zero-capacity elevation."""
    points = [(z, a, c) for z, a, c in zip(rows[:, 0], rows[:, 5], rows[:, 6])]
    if zero_elevation not in rows[:, 0]:
        points.append((zero_elevation, 0.0, 0.0))
    points.sort()
    # Below h₀ the deposit fills everything: no area, no capacity.
    points = [(z, 0.0, 0.0) if z <= zero_elevation else (z, a, c) for z, a, c in points]
    return {"elevation_m": [p[0] for p in points], "area_km2": [p[1] for p in points],
            "capacity_wan_m3": [p[2] for p in points]}


@pytest.mark.parametrize(("method", "volume"), [("type-2", 40.0), ("type-3", 40.0), ("type-4", 60.0),
                                                ("area-increment", 12.0)])
def test_the_type_fit_recognises_the_placement_that_made_the_survey(curve, method, volume):
    if method == "area-increment":
        # A deposit below the type curves' smallest volume, placed by the area-increment method.
        one_year = project_sedimentation(curve, LEVEL, volume * 1.3 / 0.95, INFLOW, 1, dry_density_t_m3=1.3)
        assert one_year.rows[0].method == "area-increment"
        rows = one_year.reports[0].distribution_rows
        zero = one_year.rows[0].new_zero_elevation_m
    else:
        solved = solve_empirical_area_reduction(curve, LEVEL, volume, reservoir_type=int(method[-1]),
                                                relative_tolerance=1e-12)
        rows = np.array([[r.elevation_m, r.original_area_km2, r.original_capacity_wan_m3, r.sediment_area_km2,
                          r.sediment_volume_wan_m3, r.revised_area_km2, r.revised_capacity_wan_m3]
                         for r in solved.distribution.rows])
        zero = solved.zero_capacity_elevation_m
    survey = {"year": 20, "curve": surveyed_curve_of(rows, zero)}
    result = project_with_surveys(curve, LEVEL, 1.0, INFLOW, YEARS, [survey], **CONSTANT)
    measured = result.calibration["surveys"][0]
    fits = {fit["method"]: fit for fit in measured["type_fit"]}
    assert list(fits) == ["type-1", "type-2", "type-3", "type-4", "area-increment"]
    assert measured["best_fit"] == method == result.calibration["best_fit"]
    best = fits[method]
    assert best["status"] == "ok"
    assert best["rms_percent"] < 0.05 and best["max_percent"] < 0.1
    # Against the surveyed curve's own zero-capacity elevation (the highest point without capacity,
    # which a deposit capped at the original capacity can put above h₀).
    surveyed_zero = max(z for z, c in zip(survey["curve"]["elevation_m"], survey["curve"]["capacity_wan_m3"])
                        if c <= 1e-9)
    assert best["zero_elevation_error_m"] == pytest.approx(zero - surveyed_zero, abs=0.01)
    others = [f["rms_percent"] for name, f in fits.items() if name != method and f["status"] == "ok"]
    assert others and min(others) > 10 * best["rms_percent"]
    for fit in fits.values():
        if fit["status"] == "infeasible":
            assert fit["rms_percent"] is None and fit["zero_elevation_error_m"] is None
    assert result.calibration["best_fit_differs_from_type"] == (method != "type-3")


@pytest.mark.parametrize("density", [CONSTANT, MIXTURE], ids=["constant", "lara-pemberton"])
@pytest.mark.parametrize("survey_year", [20, 19.3], ids=str)
def test_the_projection_goes_on_from_the_latest_surveyed_curve(curve, density, survey_year):
    reference = truth(curve, density, load=2.5)
    whole = math.ceil(survey_year)
    report = next(r for r in project_sedimentation(curve, LEVEL, 2.5, INFLOW, whole, report_every_years=whole,
                                                   **density).reports if r.year == whole)
    rows = report.distribution_rows
    surveyed = {"elevation_m": rows[:, 0].tolist(), "area_km2": rows[:, 5].tolist(),
                "capacity_wan_m3": rows[:, 6].tolist()}
    survey = {"year": survey_year, "curve": surveyed, "density_t_m3": 1.25}
    result = project_with_surveys(curve, LEVEL, 1.0, INFLOW, YEARS, [survey], report_every_years=5,
                                  dead_storage_level_m=104.0, **density)
    calibration = result.calibration
    measured = calibration["surveys"][0]
    surveyed_capacity = rows[4, 6]
    assert calibration["start_year"] == survey_year
    assert measured["measured_capacity_wan_m3"] == pytest.approx(surveyed_capacity)
    # At the survey the projection is the survey: its deposit, reproduced by the calibration.
    assert measured["projected_deposit_wan_m3"] == pytest.approx(measured["measured_deposit_wan_m3"], rel=1e-9)
    if survey_year == whole:
        at_survey = result.rows[whole - 1]
        assert at_survey.deposit_volume_wan_m3 == pytest.approx(measured["measured_deposit_wan_m3"], rel=1e-9)
        assert at_survey.remaining_capacity_wan_m3 == pytest.approx(surveyed_capacity, rel=1e-9)
    # The first year after it starts from the surveyed mass: deposit × measured density.
    first = result.rows[math.floor(survey_year)]
    share = min(first.year - survey_year, 1.0)
    mass = measured["measured_deposit_wan_m3"] * 1.25
    assert first.trapped_mass_wan_t == pytest.approx(
        mass + share * result.annual_sediment_load_wan_t * first.trap_efficiency, rel=1e-12)
    # The density model is scaled to the measurement at the survey's age.
    if density is CONSTANT:
        assert first.dry_density_t_m3 == pytest.approx(1.25)
    # After the survey: never above the surveyed curve at any level.
    levels = np.array(WORKED["elevation_m"] + surveyed["elevation_m"])
    for entry in result.reports:
        if entry.year <= survey_year:
            continue
        table = entry.distribution_rows
        revised = np.interp(levels, table[:, 0], table[:, 6])
        assert np.all(revised <= np.interp(levels, rows[:, 0], rows[:, 6]) + 1e-9)
        assert np.all(table[:, 2] == np.interp(table[:, 0], rows[:, 0], rows[:, 6]))
    after = [y for y in result.rows if y.year > survey_year]
    assert all(y.remaining_capacity_wan_m3 <= surveyed_capacity + 1e-12 for y in after)
    assert all(y.deposit_volume_wan_m3 == pytest.approx(C0 - y.remaining_capacity_wan_m3) for y in after)
    # The half-life follows from the continued years.
    half = next((y.year for y in result.rows if y.capacity_loss_percent >= 50.0), None)
    assert result.half_life_year == half
    assert reference.half_life_year is not None


@pytest.mark.parametrize(("load", "dead_level", "hindcast_full"), [(2.0, 104.5, False), (3.0, 104.0, True)],
                         ids=["nearly-full", "full"])
def test_years_reached_before_the_latest_survey_count_only_where_it_agrees(curve, load, dead_level, hindcast_full):
    """A first survey a year after impounding with almost the latest survey's deposit forces
    a factor whose projection fills (or almost fills) the reservoir long before the latest
    survey, which still measures capacity left: the full year, and any loss threshold or
    dead-storage year the survey had not reached, come from the years continued after it."""
    report = project_sedimentation(curve, LEVEL, load, INFLOW, 30, report_every_years=30, **CONSTANT).reports[-1]
    rows = report.distribution_rows
    surveyed = {"elevation_m": rows[:, 0].tolist(), "area_km2": rows[:, 5].tolist(),
                "capacity_wan_m3": rows[:, 6].tolist()}
    surveys = [{"year": 1, "capacity_wan_m3": rows[4, 6] + 1.0}, {"year": 30, "curve": surveyed}]
    thresholds = [30.0, 50.0, 90.0]
    result = project_with_surveys(curve, LEVEL, 1.0, INFLOW, YEARS, surveys, report_every_years=10,
                                  dead_storage_level_m=dead_level, loss_thresholds_percent=thresholds, **CONSTANT)
    latest = result.calibration["surveys"][-1]
    first = 31
    hindcast = [y for y in result.rows if y.year < first]
    # The calibrated years before the survey go far beyond it: the case is the one meant.
    assert max(y.capacity_loss_percent for y in hindcast) > 90.0 > latest["measured_loss_percent"]
    assert any(y.status == "full" for y in hindcast) == hindcast_full
    codes = [warning["code"] for warning in result.warnings]
    assert ("full_before_survey" in codes) == hindcast_full
    # The survey measured capacity left: the reservoir fills, if at all, after it.
    assert result.full_year is None or result.full_year >= first
    if result.full_year is not None:
        assert result.rows[result.full_year - 1].status == "full"
        assert all(y.status != "full" for y in result.rows if first <= y.year < result.full_year)

    def reached(threshold, surveyed_loss):
        start = 0 if surveyed_loss >= threshold else first
        return next((y.year for y in result.rows if y.year >= start and y.capacity_loss_percent >= threshold), None)

    surveyed_loss = latest["measured_loss_percent"]
    assert result.threshold_years == {f"{t:g}": reached(t, surveyed_loss) for t in thresholds}
    assert result.half_life_year == reached(50.0, surveyed_loss)
    assert result.threshold_years["90"] >= first  # the survey had not lost 90 %
    # The dead storage counts before the survey only when its zero-capacity elevation had reached it.
    if latest["zero_elevation_m"] >= dead_level:
        assert result.dead_storage_year < first
    else:
        assert result.dead_storage_year >= first


def test_the_case_type_places_the_new_deposit_instead_of_the_best_fit(curve):
    solved = solve_empirical_area_reduction(curve, LEVEL, 40.0, reservoir_type=2, relative_tolerance=1e-12)
    rows = np.array([[r.elevation_m, 0, 0, 0, 0, r.revised_area_km2, r.revised_capacity_wan_m3]
                     for r in solved.distribution.rows])
    survey = {"year": 20, "curve": surveyed_curve_of(rows, solved.zero_capacity_elevation_m)}
    by_fit = project_with_surveys(curve, LEVEL, 1.0, INFLOW, YEARS, [survey], **CONSTANT)
    given = project_with_surveys(curve, LEVEL, 1.0, INFLOW, YEARS, [survey], reservoir_type=4, **CONSTANT)
    assert by_fit.calibration["continued_reservoir_type"] == 2
    assert given.calibration["continued_reservoir_type"] == 4
    assert by_fit.rows[30].new_zero_elevation_m != given.rows[30].new_zero_elevation_m


def weighted_percentile(values, weights, q):
    """The weighted percentile the analysis defines, written out directly."""
    pairs = sorted((v, w) for v, w in zip(values, weights) if w > 0)
    v = [p[0] for p in pairs]
    w = [p[1] for p in pairs]
    pos = np.concatenate([[0.0], np.cumsum(w)[:-1]])
    span = sum(w) - w[-1]
    at = q / 100 * span
    k = max(i for i in range(len(v)) if pos[i] <= at)
    if k + 1 >= len(v):
        return v[k]
    g = (at - pos[k]) / (pos[k + 1] - pos[k])
    return v[k] + (v[k + 1] - v[k]) * g if g > 0 else v[k]


def test_the_weighted_spread_is_the_direct_weighted_computation(curve):
    surveys = capacity_surveys(truth(curve), (10, 25), [0.02, -0.01])
    inputs = dict(report_every_years=10, **CONSTANT)
    spread = project_uncertainty_with_surveys(curve, LEVEL, 1.0, INFLOW, YEARS, surveys, samples=300, seed=7,
                                              calibration={"error_cv": 0.1}, **inputs)
    calibrated = spread["calibration"]["calibrated_annual_sediment_load_wan_t"]
    variance = math.log(1 + 0.1 ** 2)
    m = spread["multipliers"]
    log_likelihood = []
    half_lives = []
    for load, inflow, density in zip(m["load"], m["inflow"], m["density"]):
        p = project_sedimentation(curve, LEVEL, calibrated * load, INFLOW * inflow, YEARS,
                                  dry_density_t_m3=1.3 * density, report_every_years=10)
        log_likelihood.append(sum(-(math.log(deposit_at(p.rows, s["year"])) - math.log(C0 - s["capacity_wan_m3"])) ** 2
                                  / (2 * variance) for s in surveys))
        half_lives.append(p.half_life_year)
    raw = np.exp(np.array(log_likelihood) - max(log_likelihood))
    weights = raw / raw.sum()
    assert np.allclose(spread["weights"], weights, rtol=1e-9, atol=1e-15)
    assert spread["effective_sample_size"] == pytest.approx(1.0 / np.sum(weights ** 2), rel=1e-9)
    assert spread["sample_half_life_years"] == half_lives
    finite = [math.inf if h is None else h for h in half_lives]
    for q in (5, 25, 50, 75, 95):
        expected = weighted_percentile(finite, weights, q)
        got = spread["half_life_year"][f"P{q}"]
        assert (got is None) if math.isinf(expected) else got == pytest.approx(expected, rel=1e-12)
    # Equal weights give numpy's percentiles of the same samples.
    assert spread["unweighted_half_life_year"]["P50"] == pytest.approx(np.percentile(finite, 50))
    for k, bin_ in enumerate(spread["half_life_histogram"]):
        inside = [w for h, w in zip(half_lives, weights) if h is not None and bin_["from_year"] <= h <= bin_["to_year"]]
        assert bin_["share"] == pytest.approx(sum(inside), abs=1e-12)
    assert spread["no_half_life_share"] == pytest.approx(sum(w for h, w in zip(half_lives, weights) if h is None))
    report = spread["reports"][1]
    remaining = [project_sedimentation(curve, LEVEL, calibrated * lo, INFLOW * i, YEARS, dry_density_t_m3=1.3 * d,
                                       report_every_years=10).rows[report["year"] - 1].remaining_capacity_wan_m3
                 for lo, i, d in zip(m["load"], m["inflow"], m["density"])]
    assert report["remaining_capacity_wan_m3"]["P50"] == pytest.approx(weighted_percentile(remaining, weights, 50))


def test_the_surveys_narrow_the_band_and_few_effective_samples_are_flagged(curve):
    surveys = capacity_surveys(truth(curve), (10, 25))
    inputs = dict(report_every_years=10, **CONSTANT)
    prior = project_uncertainty(curve, LEVEL, TRUE_LOAD, INFLOW, YEARS, samples=500, **inputs)
    given = project_uncertainty_with_surveys(curve, LEVEL, TRUE_LOAD, INFLOW, YEARS, surveys, samples=2000, **inputs)
    band = lambda r: r["reports"][-1]["remaining_capacity_wan_m3"]
    assert band(given)["P95"] - band(given)["P5"] < 0.5 * (band(prior)["P95"] - band(prior)["P5"])
    assert given["effective_sample_size"] >= 100 and given["warnings"] == []
    few = project_uncertainty_with_surveys(curve, LEVEL, TRUE_LOAD, INFLOW, YEARS, surveys, samples=40, **inputs)
    assert few["effective_sample_size"] < 100
    assert [w["code"] for w in few["warnings"]] == ["low_effective_sample_size"]


SURVEY_CURVE = {"elevation_m": [100.0, 102.0, 104.0, 106.0, 108.0, 110.0],
                "area_km2": [0.0, 0.0, 0.1, 0.2, 0.3, 0.42], "capacity_wan_m3": [0.0, 0.0, 10.0, 40.0, 90.0, 162.0]}


@pytest.mark.parametrize(("surveys", "message"), [
    ([], "复测资料（surveys）至少需要一次复测。"),
    ("10", "复测资料（surveys）应为复测记录的列表。"),
    ([5], "第1次复测（surveys[0]）应为映射（字典）。"),
    ([{"capacity_wan_m3": 90.0}], "第1次复测（surveys[0]）缺少年份（year）。"),
    ([{"year": "十", "capacity_wan_m3": 90.0}], "第1次复测（surveys[0]）的年份（year）必须填写数字。"),
    ([{"year": 0, "capacity_wan_m3": 90.0}], "第1次复测（surveys[0]）的年份（year）必须大于0。"),
    ([{"year": -3, "capacity_wan_m3": 90.0}], "第1次复测（surveys[0]）的年份（year）必须大于0。"),
    ([{"year": 10, "capacity_wan_m3": 90.0}, {"year": 10, "capacity_wan_m3": 80.0}],
     "第2次复测（surveys[1]）的年份（year）必须大于前一次复测的年份。"),
    ([{"year": 10, "capacity_wan_m3": 90.0}, {"year": 61, "capacity_wan_m3": 80.0}],
     "第2次复测（surveys[1]）的年份（year）不能超过预测年限（years）。"),
    ([{"year": 10}], "第1次复测（surveys[0]）须填写库容曲线（curve）或正常蓄水位处库容（capacity_wan_m3）。"),
    ([{"year": 10, "capacity_wan_m3": 0.0}], "第1次复测（surveys[0]）的正常蓄水位处库容（capacity_wan_m3）必须大于0。"),
    ([{"year": 10, "capacity_wan_m3": 90.0, "density_t_m3": 0}],
     "第1次复测（surveys[0]）的实测干密度（density_t_m3）必须大于0。"),
    ([{"year": 10, "capacity_wan_m3": 90.0, "density_t_m3": -1.2}],
     "第1次复测（surveys[0]）的实测干密度（density_t_m3）必须大于0。"),
    ([{"year": 10, "capacity_wan_m3": 90.0}, {"year": 20, "curve": {**SURVEY_CURVE,
                                                                    "elevation_m": [100, 102, 104, 104, 108, 110]}}],
     "第2次复测（surveys[1]）的库容曲线（curve）：高程必须严格递增。"),
    ([{"year": 10, "curve": {**SURVEY_CURVE, "elevation_m": [100, 101, 102, 103, 104, 105]}}],
     "第1次复测（surveys[0]）的库容曲线（curve）未覆盖正常蓄水位（normal_level_m）。"),
    ([{"year": 10, "curve": {"elevation_m": [100, 108]}}],
     "第1次复测（surveys[0]）的库容曲线（curve）须有高程、面积、库容数据列（elevation_m、area_km2、capacity_wan_m3），每列为数字列表。"),
    ([{"year": 10, "curve": SURVEY_CURVE, "capacity_wan_m3": 90.0}],
     "第1次复测（surveys[0]）的库容曲线（curve）与正常蓄水位处库容（capacity_wan_m3）只能填写其一。"),
], ids=lambda v: "" if isinstance(v, str) and len(v) > 12 else None)
def test_bad_surveys_are_refused_naming_the_survey_and_the_field(curve, surveys, message):
    kept = copy.deepcopy(surveys)
    with pytest.raises(ValueError) as raised:
        project_with_surveys(curve, LEVEL, 1.0, INFLOW, YEARS, surveys, **CONSTANT)
    assert str(raised.value) == message
    assert surveys == kept
    with pytest.raises(ValueError, match=f"^{message[:6]}"):
        project_uncertainty_with_surveys(curve, LEVEL, 1.0, INFLOW, YEARS, surveys, samples=5, **CONSTANT)


@pytest.mark.parametrize(("calibration", "message"), [
    ({"parameter": "density"}, "率定参数（calibration.parameter）只能为load或trap_efficiency。"),
    ({"error_cv": 0}, "复测库容测量误差变差系数（calibration.error_cv）必须大于0。"),
    ({"error_cv": "x"}, "复测库容测量误差变差系数（calibration.error_cv）必须填写数字。"),
    ({"errorcv": 0.1}, "率定选项（calibration）中有未知选项：'errorcv'。"),
    ([0.1], "率定选项（calibration）必须为映射（字典）。"),
])
def test_bad_calibration_options_are_refused(curve, calibration, message):
    with pytest.raises(ValueError) as raised:
        project_with_surveys(curve, LEVEL, 1.0, INFLOW, YEARS, [{"year": 10, "capacity_wan_m3": 90.0}],
                             calibration=calibration, **CONSTANT)
    assert str(raised.value) == message
