"""The projection's placement as the deposit grows: from one year to the next
the zero-capacity elevation and the cumulative deposit at every level never
fall, also where the placement hands over from the area-increment method to
area reduction (a band of volumes in which the two deposits are combined
level by level) and where the single solve's choice of root jumps to a lower
branch of the volume curve and back (the projection keeps the highest
crossing, refined until it holds the volume)."""

from __future__ import annotations

import math

import numpy as np
import pytest
from hypothesis import assume, event, given, strategies as st

from sediment_backend.curve import AREA_DEPTH_TO_WAN_M3, make_curve
from sediment_backend.empirical import _build_distribution, _evaluate_trial, solve_empirical_area_reduction
from sediment_backend.projection import DISTRIBUTION_COLUMNS, project_sedimentation

import projection_oracle as oracle
import worked_example as worked

SEDIMENT = DISTRIBUTION_COLUMNS.index("sediment_volume_wan_m3")
REVISED = DISTRIBUTION_COLUMNS.index("revised_capacity_wan_m3")
SOLVED = "计算完成，沉积面积、沉积体积和修正库容均通过边界检查。"
INCREMENT = "淤积量小于经验面积缩减法的最小可分配淤积量，按面积增量法分配。"
COMBINED = "淤积量处于面积增量法向经验面积缩减法的过渡段：各高程以下与以上的淤积量均不少于按面积增量法分配最小可分配淤积量时的淤积量。"
REFUSED = ("正常蓄水位以下至少需要两个正库容点才能自动分型。", "经验面积缩减法生成了负面积或负库容，结果已拒绝输出。")
# Lake type (type 1): capacity ∝ depth⁴, 10 m deep below the normal level at 10 m.
LAKE = ([0.0, 2.5, 5.0, 7.5, 10.0, 12.0], [4 * 0.5 * d ** 3 / 1000 for d in (0.0, 2.5, 5.0, 7.5, 10.0, 12.0)],
        [0.5 * d ** 4 / 1000 * AREA_DEPTH_TO_WAN_M3 for d in (0.0, 2.5, 5.0, 7.5, 10.0, 12.0)])


def worked_curve():
    return make_curve(list(worked.ELEVATION_M), list(worked.AREA_KM2), list(worked.CAPACITY_WAN_M3))


def placed(curve, level, volume, **options):
    """One year that traps `volume` (Gill's median curve on a reservoir far larger than its inflow)."""
    capacity = float(np.interp(level, curve.elevation_m, curve.capacity_wan_m3))
    te = oracle.gill_median(capacity / 1e-3)
    result = project_sedimentation(curve, level, volume / te, 1e-3, 1, dry_density_t_m3=1.0,
                                   trap_efficiency_curve="gill-median", report_every_years=1, **options)
    return result.rows[0], result.reports[0].distribution_rows


def assert_never_falls(first, then, allowance, above=True):
    """Year `then` holds at least what year `first` held: its h₀, the deposit up to every curve point and
    (with `above`) the deposit above it, what the flood storage above a start level loses."""
    (row_a, table_a), (row_b, table_b) = first, then
    assert row_b.new_zero_elevation_m >= row_a.new_zero_elevation_m - allowance[0], (row_a, row_b)
    below_a, below_b = table_a[:, SEDIMENT], table_b[:, SEDIMENT]
    assert np.all(below_b >= below_a - allowance[1]), (below_a, below_b)
    if above:
        above_a, above_b = below_a[-1] - below_a, below_b[-1] - below_b
        assert np.all(above_b >= above_a - allowance[1]), (above_a, above_b)


# ---- the single solve's root that jumps

def test_the_projection_keeps_the_root_continuous_where_the_single_solve_jumps_down_and_back():
    curve = worked_curve()
    volumes = [19.148, 19.1715, 19.195]
    # The single solve (its own choice, unchanged) takes a trial on the falling branch for the middle one.
    singles = [solve_empirical_area_reduction(curve, 108.0, v).zero_capacity_elevation_m for v in volumes]
    assert singles == [pytest.approx(101.473, abs=5e-4), pytest.approx(100.058, abs=5e-4),
                       pytest.approx(101.486, abs=5e-4)]
    # Area reduction alone (no area increment below its smallest volume): the highest crossing.
    years = [placed(curve, 108.0, v, small_volume_method="none") for v in volumes]
    elevations = [row.new_zero_elevation_m for row, _ in years]
    assert elevations == sorted(elevations) and elevations[0] > 101.4 and elevations[-1] < 101.5
    for (row, table), volume in zip(years, volumes):
        assert (row.status, row.method, row.message) == ("ok", "area-reduction", SOLVED)
        # The year's own trial, whose deposit is the year's volume to rounding, and its table.
        trial = _evaluate_trial(curve, 108.0, row.new_zero_elevation_m, 3)
        assert trial.total_volume_wan_m3 == pytest.approx(row.deposit_volume_wan_m3, rel=1e-12)
        rows = _build_distribution(curve, 108.0, row.deposit_volume_wan_m3, 3, trial).rows
        assert table.tolist() == [[getattr(r, c) for c in DISTRIBUTION_COLUMNS] for r in rows]
    for a, b in zip(years, years[1:]):
        assert_never_falls(a, b, (0.0, 0.0))
    # With area increment (the default) these volumes lie in the band where it hands over: still rising.
    years = [placed(curve, 108.0, v) for v in volumes]
    assert {row.message for row, _ in years} == {COMBINED}
    for a, b in zip(years, years[1:]):
        assert_never_falls(a, b, (0.0, 0.0))


# ---- the change of method

@pytest.mark.parametrize(("points", "level", "reservoir_type"), [
    (worked.curve_points(), 108.0, None), (list(zip(*LAKE)), 10.0, 1), (worked.curve_points(), 108.0, 4)])
def test_across_the_change_of_method_nothing_falls_and_the_volume_is_held(points, level, reservoir_type):
    curve = make_curve(*map(list, zip(*points)))
    smallest = solve_empirical_area_reduction(curve, level, 1.0, reservoir_type).feasible_min_wan_m3
    capacity = float(np.interp(level, curve.elevation_m, curve.capacity_wan_m3))
    volumes = np.unique(np.concatenate([np.linspace(0.2 * smallest, 4.0 * smallest, 120),
                                        np.geomspace(0.2 * smallest, 0.6 * capacity, 120)]))
    years = [placed(curve, level, v, reservoir_type=reservoir_type) for v in volumes]
    messages = [row.message for row, _ in years]
    # Area increment, then area reduction held within its bounds, then area reduction alone.
    order = [INCREMENT, COMBINED, SOLVED]
    assert [m for i, m in enumerate(messages) if i == 0 or m != messages[i - 1]] == [
        m for m in order if m in messages]
    assert {INCREMENT, COMBINED, SOLVED} <= set(messages)
    for (row, table), volume in zip(years, volumes):
        assert row.status == "ok"
        assert row.method == ("area-increment" if row.message == INCREMENT else "area-reduction")
        assert row.deposit_volume_wan_m3 == pytest.approx(volume, rel=1e-12)
        # The whole volume is held below the normal level, and nothing is left below h₀.
        assert table[-1, SEDIMENT] == pytest.approx(row.deposit_volume_wan_m3, rel=1e-9, abs=1e-9 * table[-1, 2])
        below = table[:, 0] <= row.new_zero_elevation_m
        assert np.all(table[below, REVISED] == 0.0)
    for a, b in zip(years, years[1:]):
        assert_never_falls(a, b, (1e-12, 1e-9))


def test_without_area_increment_the_small_years_stay_unplaced_and_the_rest_never_fall():
    curve = worked_curve()
    smallest = solve_empirical_area_reduction(curve, 108.0, 1.0).feasible_min_wan_m3
    below, _ = placed(curve, 108.0, 0.9 * smallest, small_volume_method="none")
    assert (below.status, below.method, below.new_zero_elevation_m) == ("infeasible", "none", None)
    years = [placed(curve, 108.0, v, small_volume_method="none") for v in np.linspace(smallest, 3 * smallest, 60)]
    assert {row.message for row, _ in years} == {SOLVED}
    for a, b in zip(years, years[1:]):
        assert_never_falls(a, b, (1e-12, 1e-9))


# ---- random reservoirs of every type

@st.composite
def growing_projections(draw):
    n = draw(st.integers(4, 8))
    elevations = [draw(st.floats(0.0, 2000.0))]
    for rise in draw(st.lists(st.floats(0.5, 30.0), min_size=n - 1, max_size=n - 1)):
        elevations.append(elevations[-1] + rise)
    assume(all(b > a for a, b in zip(elevations, elevations[1:])))
    areas = sorted([draw(st.sampled_from([0.0, 0.0, 0.005]))] + draw(
        st.lists(st.floats(0.01, 50.0), min_size=n - 1, max_size=n - 1)))
    capacities = [0.0]
    for i in range(1, n):
        capacities.append(capacities[-1] + 0.5 * (areas[i - 1] + areas[i]) * (elevations[i] - elevations[i - 1])
                          * AREA_DEPTH_TO_WAN_M3)
    level = draw(st.floats(elevations[2], elevations[-1]))
    capacity = float(np.interp(level, elevations, capacities))
    years = draw(st.integers(2, 30))
    arguments = {
        "normal_level_m": level,
        # Up to the whole capacity over the period, so that most runs cross the change of method.
        "annual_sediment_load_wan_t": draw(st.floats(0.05, 1.2)) * capacity / years,
        "annual_inflow_wan_m3": draw(st.floats(0.2, 20.0)) * capacity,
        "years": years,
        "reservoir_type": draw(st.sampled_from([1, 2, 3, 4])),
        "small_volume_method": draw(st.sampled_from(["area-increment", "none"])),
        # A constant density: the deposit never compacts, so it grows every year.
        "dry_density_t_m3": draw(st.floats(0.6, 1.8)),
        "trap_efficiency_curve": draw(st.sampled_from(["brune-fit", "gill-median", "gill-coarse"])),
        "report_every_years": 1,
    }
    return make_curve(elevations, areas, capacities), arguments


@given(growing_projections())
def test_on_random_reservoirs_a_growing_deposit_never_uncovers_itself(case):
    curve, arguments = case
    try:
        result = project_sedimentation(curve, **arguments)
    except (ValueError, RuntimeError) as error:
        assert str(error) in REFUSED
        event("refused as the solver refuses")
        assume(False)
    depth = arguments["normal_level_m"] - curve.elevation_m[0]
    c0 = result.initial_capacity_wan_m3
    # Between two points the capacity is interpolated linearly while the area
    # of an area-increment layer grows linearly: where the area changes much
    # within one segment, a higher layer can hold a little less at the next
    # point (the method's own, also without any change of method). At most
    # this much, half the segment's area change over its height.
    z, a = np.asarray(curve.elevation_m), np.asarray(curve.area_km2)
    interpolation = float(np.max(np.diff(a) * np.diff(z))) * AREA_DEPTH_TO_WAN_M3 / 2
    years = [(row, report.distribution_rows) for row, report in zip(result.rows, result.reports)]
    ok = [(row, table) for row, table in years if row.status == "ok"]
    event(" → ".join(dict.fromkeys(row.message[:12] for row, _ in ok)) or "nothing placed")
    for row, table in ok:
        # The volume is held, within the solver's tolerance (a volume that no trial's lies below is
        # placed at the closest trial, as the single solve places it).
        volume = row.deposit_volume_wan_m3
        assert abs(table[-1, SEDIMENT] - volume) <= max(1e-6, max(1.0, volume) * 1e-4)
    for first, then in zip(ok, ok[1:]):
        assert then[0].deposit_volume_wan_m3 >= first[0].deposit_volume_wan_m3
        # (The deposit above a point can fall where area reduction's highest crossing moves up to a
        # higher branch of the volume curve: a higher h₀ holding the same volume has a smaller scale
        # of the type curve. The worked example and the lake above do not have such branches.)
        assert_never_falls(first, then, (1e-9 * depth, 1e-9 * c0 + interpolation), above=False)


# ---- the years reported

def test_a_projection_without_a_dead_level_has_no_dead_storage_year_even_when_full():
    curve = worked_curve()
    result = project_sedimentation(curve, 108.0, 80.0, 200.0, 4, dry_density_t_m3=1.0)
    assert result.full_year == 2
    assert (result.dead_storage_year, result.dead_storage_message) == (None, "")
    with_level = project_sedimentation(curve, 108.0, 80.0, 200.0, 4, dry_density_t_m3=1.0, dead_storage_level_m=107.9)
    assert with_level.dead_storage_year == 2
