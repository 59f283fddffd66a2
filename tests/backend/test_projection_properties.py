"""Properties of the sediment projection on random reservoirs.

Reservoirs are drawn like the solver's property tests draw them (rising
elevations, areas widening upwards, capacities integrated from the areas),
with a random load, inflow and deposit density. Every year that is not full
must be what the projection's placement rule gives for that year's volume
(area increment, the band where area reduction is held within the bounds
of the last area-increment deposit, or area reduction at the highest
crossing of the volume, which the single solve's
root lies next to unless that root is on a lower branch), and every "ok"
year's distribution must hold that volume. The chain itself is monotonic
as long as the deposit does not compact: the deposit grows, the capacity left
and with it the trap efficiency fall. A compacting deposit can shrink once its
trap efficiency has collapsed near the full state (the density keeps rising
while hardly any sediment is trapped); until the trap efficiency has fallen to
half its first-year value, Miller's compaction (at most 0.27/t a year for the
densest-compacting mix, pure clay always submerged) is outrun by the deposit's
growth (at least 0.5/t a year), so the chain is monotonic there too.
"""

from __future__ import annotations

import dataclasses
import math

import pytest
from hypothesis import assume, event, given, strategies as st

from sediment_backend.curve import AREA_DEPTH_TO_WAN_M3, make_curve
from sediment_backend.empirical import _build_distribution, _evaluate_trial, solve_empirical_area_reduction
from sediment_backend.projection import DISTRIBUTION_COLUMNS, project_sedimentation

import projection_oracle as oracle

TOO_FEW_POINTS = "正常蓄水位以下至少需要两个正库容点才能自动分型。"
REJECTED = "经验面积缩减法生成了负面积或负库容，结果已拒绝输出。"
COMBINED = "淤积量处于面积增量法向经验面积缩减法的过渡段：各高程以下与以上的淤积量均不少于按面积增量法分配最小可分配淤积量时的淤积量。"


@st.composite
def projections(draw):
    n = draw(st.integers(4, 8))
    bottom = draw(st.floats(0.0, 2000.0))
    elevations = [bottom]
    for rise in draw(st.lists(st.floats(0.5, 30.0), min_size=n - 1, max_size=n - 1)):
        elevations.append(elevations[-1] + rise)
    assume(all(b > a for a, b in zip(elevations, elevations[1:])))
    areas = sorted([0.0] + draw(st.lists(st.floats(0.01, 50.0), min_size=n - 1, max_size=n - 1)))
    capacities = [0.0]
    for i in range(1, n):
        capacities.append(capacities[-1] + 0.5 * (areas[i - 1] + areas[i]) * (elevations[i] - elevations[i - 1])
                          * AREA_DEPTH_TO_WAN_M3)
    normal_level = draw(st.floats(elevations[2], elevations[-1]))
    capacity = capacities[-1]
    density = draw(st.one_of(
        st.builds(lambda w: {"dry_density_t_m3": w}, st.floats(0.6, 1.8)),
        st.builds(lambda f, op: {"clay_fraction": f[0], "silt_fraction": f[1], "sand_fraction": 1.0 - f[0] - f[1],
                                 "operation_type": op},
                  st.tuples(st.floats(0.0, 0.6), st.floats(0.0, 0.4)), st.integers(1, 4)),
    ))
    arguments = {
        "normal_level_m": normal_level,
        "annual_sediment_load_wan_t": draw(st.floats(0.001, 0.2)) * capacity,
        "annual_inflow_wan_m3": draw(st.floats(0.2, 50.0)) * capacity,
        "years": draw(st.integers(1, 25)),
        "reservoir_type": draw(st.sampled_from([None, 1, 2, 3, 4])),
        "report_every_years": 1,
        "dead_storage_level_m": draw(st.one_of(st.none(), st.floats(elevations[0], normal_level))),
        "flood_level_m": draw(st.one_of(st.none(), st.floats(normal_level, elevations[-1]).filter(
            lambda z: z > normal_level))),
        "trap_efficiency_curve": draw(st.sampled_from(
            ["brune-fit", "brune-median-dendy", "gill-median", "gill-coarse", "gill-fine"])),
        **density,
    }
    return make_curve(elevations, areas, capacities), arguments


def run(curve, arguments):
    try:
        return project_sedimentation(curve, **arguments)
    except ValueError as error:
        assert str(error) == TOO_FEW_POINTS
    except RuntimeError as error:
        assert str(error) == REJECTED
    event("refused as the solver refuses")
    assume(False)


def compacts(result, arguments):
    return result.density_method == "lara_pemberton" and arguments["operation_type"] in (1, 2) and (
        arguments["clay_fraction"] > 0 or arguments["silt_fraction"] > 0)


def non_decreasing(values):
    return all(b >= a for a, b in zip(values, values[1:]))


@given(projections())
def test_the_chain_is_monotonic_while_the_deposit_outgrows_its_compaction(case):
    curve, arguments = case
    result = run(curve, arguments)
    rows = result.rows
    assert non_decreasing([row.trapped_mass_wan_t for row in rows])
    if compacts(result, arguments):
        event("compacting deposit")
        first = rows[0].trap_efficiency
        cut = next((i for i, row in enumerate(rows) if row.trap_efficiency < 0.5 * first), len(rows))
        rows = rows[:cut]
    volumes = [row.deposit_volume_wan_m3 for row in rows]
    assert non_decreasing(volumes)
    assert non_decreasing([-row.remaining_capacity_wan_m3 for row in rows])
    assert non_decreasing([-row.trap_efficiency for row in rows])


@given(projections())
def test_every_year_is_a_single_solve_of_its_volume(case):
    curve, arguments = case
    assert_every_year_is_a_single_solve(curve, arguments, event)


# Years beyond the curve's points: the first years pass over the scan's
# trials, the later ones search the trials evaluated exactly and ordered by
# volume; either way each year is the single solve of its volume.
@pytest.mark.parametrize(("points", "years", "reservoir_type"), [(12, 60, None), (40, 130, 2), (150, 400, None)])
def test_years_beyond_the_points_are_single_solves_too(points, years, reservoir_type):
    elevations = [300.0 + 60.0 * i / (points - 1) for i in range(points)]
    areas = [25.0 * (i / (points - 1)) ** 1.6 for i in range(points)]
    capacities = [0.0]
    for i in range(1, points):
        capacities.append(capacities[-1] + 0.5 * (areas[i - 1] + areas[i]) * (elevations[i] - elevations[i - 1])
                          * AREA_DEPTH_TO_WAN_M3)
    capacity = capacities[-1]
    arguments = {"normal_level_m": elevations[-2], "annual_sediment_load_wan_t": capacity / (1.5 * years),
                 "annual_inflow_wan_m3": capacity * 3.0, "years": years, "reservoir_type": reservoir_type,
                 "report_every_years": 1, "dry_density_t_m3": 1.3}
    assert_every_year_is_a_single_solve(make_curve(elevations, areas, capacities), arguments, lambda _: None)


def assert_every_year_is_a_single_solve(curve, arguments, note):
    result = run(curve, arguments)
    type_ = arguments["reservoir_type"]
    reports = {report.year: report.distribution_rows for report in result.reports}
    assert list(reports) == [row.year for row in result.rows]
    for row in result.rows:
        volume = row.deposit_volume_wan_m3
        if row.status == "full":
            assert volume == result.initial_capacity_wan_m3 and row.year >= result.full_year
            assert reports[row.year].shape == (0, 7)
            continue
        note(f"{row.status} by {row.method}")
        single = solve_empirical_area_reduction(curve, arguments["normal_level_m"], volume, type_)
        level = arguments["normal_level_m"]
        table = reports[row.year]
        deposit = table[:, DISTRIBUTION_COLUMNS.index("sediment_volume_wan_m3")] if row.status == "ok" else None
        z, a, v = curve.elevation_m, curve.area_km2, curve.capacity_wan_m3
        if row.method == "area-increment":
            # Below the solver's range, placed by area increment with the volume conserved.
            # (A volume just below the smallest one, within the solver's tolerance, the single
            # solve still places; the projection's rule changes method at the smallest volume itself.)
            assert volume < single.feasible_min_wan_m3
            h0 = oracle.area_increment_h0(z, a, v, level, volume)
            assert math.isclose(row.new_zero_elevation_m, h0, abs_tol=1e-9 * max(1.0, abs(h0)))
            revised = table[:, DISTRIBUTION_COLUMNS.index("revised_capacity_wan_m3")]
            # The whole volume is held below the normal level: the top point has lost exactly it.
            assert math.isclose(deposit[-1], volume, rel_tol=1e-12)
            assert math.isclose(revised[-1], v[-1] - volume, rel_tol=1e-9, abs_tol=1e-9)
            continue
        assert row.status == single.status
        if row.status != "ok":
            assert (row.message, row.new_zero_elevation_m) == (single.message, None)
            assert table.shape == (0, 7)
            continue
        # The distribution holds the year's volume, within the solver's tolerance.
        assert abs(deposit[-1] - volume) <= max(1e-6, max(1.0, volume) * 1e-4)
        if row.message == COMBINED:
            # Held within the bounds of the area-increment deposit of the solver's smallest volume.
            smallest = single.feasible_min_wan_m3
            assert row.new_zero_elevation_m >= oracle.area_increment_h0(z, a, v, level, smallest) - 1e-9
            continue
        assert row.message == single.message
        # Area reduction at the highest crossing: the table of its own trial (the single solve may
        # take a trial far from it: on a lower branch, or further up a stretch whose volumes stay
        # within its tolerance of the target).
        trial = _evaluate_trial(curve, level, row.new_zero_elevation_m, single.classification.reservoir_type)
        assert table.tolist() == [list(dataclasses.astuple(r)) for r in _build_distribution(
            curve, level, volume, single.classification.reservoir_type, trial).rows]
    if result.full_year is not None:
        assert all(row.status == "full" for row in result.rows[result.full_year - 1:])


@given(projections())
def test_the_deposit_fits_and_no_zone_goes_negative(case):
    curve, arguments = case
    result = run(curve, arguments)
    c0 = result.initial_capacity_wan_m3
    for row in result.rows:
        assert 0.0 <= row.deposit_volume_wan_m3 <= c0
        assert row.remaining_capacity_wan_m3 >= 0.0 and 0.0 <= row.capacity_loss_percent <= 100.0
        assert all(math.isfinite(value) for value in (row.trap_efficiency, row.trapped_mass_wan_t,
                                                      row.dry_density_t_m3, row.deposit_volume_wan_m3))
    if result.full_year is not None:
        assert result.full_year - 1 <= result.full_year_fraction <= result.full_year
    for report in result.reports:
        row = result.rows[report.year - 1]
        zones = [report.dead_storage_left_wan_m3, report.active_storage_left_wan_m3, report.flood_storage_left_wan_m3]
        assert all(value is None or value >= 0.0 for value in zones)
        if report.dead_storage_left_wan_m3 is not None:
            # Dead and active zones share what is left below the normal level.
            assert math.isclose(report.dead_storage_left_wan_m3 + report.active_storage_left_wan_m3,
                                row.remaining_capacity_wan_m3, rel_tol=1e-12, abs_tol=1e-9)
            assert (arguments["dead_storage_level_m"] is not None)
        for loss in (report.dead_storage_loss_percent, report.active_storage_loss_percent,
                     report.flood_storage_loss_percent):
            assert loss is None or -1e-9 <= loss <= 100.0 + 1e-9


def test_a_compacting_deposit_near_the_full_state_can_shrink():
    # Year 1 leaves 6 of 450 万m³: below about 0.0017 of the inflow Brune traps nothing,
    # so in year 2 the deposit only compacts, and the reservoir never fills.
    curve = make_curve([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 2.0, 3.0], [0.0, 50.0, 200.0, 450.0])
    result = project_sedimentation(curve, 3.0, 300.0, 20000.0, 60, clay_fraction=1.0, silt_fraction=0.0,
                                   sand_fraction=0.0, operation_type=1)
    first, second = result.rows[:2]
    assert result.initial_capacity_wan_m3 - first.deposit_volume_wan_m3 < 0.0017 * 20000.0
    assert second.trap_efficiency == 0.0 and second.trapped_mass_wan_t == first.trapped_mass_wan_t
    assert second.deposit_volume_wan_m3 < first.deposit_volume_wan_m3
    assert result.full_year is None
