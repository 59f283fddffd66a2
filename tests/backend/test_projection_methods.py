"""The projection's rules beyond the yearly chain: the published trap-efficiency
curves, the deposit that fits the reservoir (full year and its fraction), the
area-increment placement of small deposits, the dead-storage year, the
storage left by zone, the loss thresholds, annual series, and quantities that
stay finite however large or small the inputs."""

from __future__ import annotations

import math

import numpy as np
import pytest
from hypothesis import assume, given, strategies as st

from sediment_backend.curve import make_curve
from sediment_backend.empirical import solve_empirical_area_reduction
from sediment_backend.projection import DISTRIBUTION_COLUMNS, project_sedimentation

import projection_oracle as oracle

WORKED = ([100.0, 102.0, 104.0, 106.0, 108.0, 110.0], [0.0, 0.05, 0.12, 0.2, 0.3, 0.42],
          [0.0, 5.0, 22.0, 54.0, 104.0, 176.0])
C0 = 104.0
# Areas rising linearly from 0: for h₀ below 10 m, V(h₀) = 50·h₀ and A(h₀) = h₀/10, so the
# area-increment volume up to H = 20 m is 50·h₀ + 100·(h₀/10)·(20 − h₀) = 250·h₀ − 10·h₀².
WEDGE = ([0.0, 10.0, 20.0, 30.0], [0.0, 1.0, 2.0, 3.0], [0.0, 500.0, 2000.0, 4500.0])
# A flat bed of 1 km² at the bottom: a deposit below 100·1·20 = 2000 万m³ is a layer of constant area.
FLAT_BED = ([0.0, 10.0, 20.0], [1.0, 2.0, 3.0], [0.0, 1500.0, 4000.0])
COLUMN = {name: i for i, name in enumerate(DISTRIBUTION_COLUMNS)}


def wedge_h0(volume):
    return (250.0 - math.sqrt(250.0 ** 2 - 40.0 * volume)) / 20.0


def project(points, level, **overrides):
    arguments = dict(annual_sediment_load_wan_t=12.0, annual_inflow_wan_m3=200.0, years=4, dry_density_t_m3=1.2,
                     report_every_years=1)
    arguments.update(overrides)
    return project_sedimentation(make_curve(*points), level, **arguments)


# ---- trap-efficiency curves

# The equations at C/I = 0.001, 0.01, 0.1 and 1, worked by hand (fractions):
# Dendy 0.97^(0.19^log10 x); Gill median x/(0.012 + 1.02x); coarse x²/(0.994701x² + 0.006297x + 3e-6);
# fine x³/(1.02655x³ + 0.02621x² − 0.000133x + 1e-6).
HAND_WORKED = {
    "brune-median-dendy": [0.97 ** (0.19 ** -3), 0.97 ** (0.19 ** -2), 0.97 ** (1 / 0.19), 0.97],
    "gill-median": [0.001 / 0.01302, 0.01 / 0.0222, 0.1 / 0.114, 1 / 1.032],
    "gill-coarse": [1e-6 / (0.994701e-6 + 6.297e-6 + 3e-6), 1e-4 / (0.994701e-4 + 0.6297e-4 + 0.03e-4),
                    0.01 / (0.00994701 + 0.0006297 + 0.000003), 1 / 1.001001],
    "gill-fine": [1e-9 / (1.02655e-9 + 2.621e-8 - 1.33e-7 + 1e-6), 1e-6 / (1.02655e-6 + 2.621e-6 - 1.33e-6 + 1e-6),
                  1e-3 / (1.02655e-3 + 2.621e-4 - 1.33e-5 + 1e-6), 1 / (1.02655 + 0.02621 - 0.000133 + 0.000001)],
}
RATIOS = [0.001, 0.01, 0.1, 1.0]


@pytest.mark.parametrize("name", list(HAND_WORKED))
def test_each_curve_is_its_published_equation(name):
    # Year 1 traps on the whole capacity: C/I is C₀ over the inflow.
    for ratio, expected in zip(RATIOS, HAND_WORKED[name]):
        result = project(WORKED, 108.0, annual_inflow_wan_m3=C0 / ratio, years=1, trap_efficiency_curve=name)
        assert result.trap_efficiency_curve == name
        assert result.rows[0].trap_efficiency == pytest.approx(min(expected, 1.0), rel=1e-12)


def test_the_median_fits_agree_with_brunes_median_curve_and_the_envelopes_bracket_it():
    # Brune's median curve: about 45 % at C/I 0.01, 87 % at 0.1 and 97 % at 1; the two published
    # fits of it (Dendy, Gill) agree within 3 points from C/I 0.01 up, and trap 1 to 8 % at 0.001,
    # where the fitted form of brune_detanor traps nothing.
    for ratio, brune_median in [(0.01, 0.45), (0.1, 0.87), (1.0, 0.97)]:
        assert oracle.dendy(ratio) == pytest.approx(brune_median, abs=0.03)
        assert oracle.gill_median(ratio) == pytest.approx(brune_median, abs=0.03)
    for ratio in np.geomspace(0.01, 10.0, 40):
        assert abs(oracle.dendy(ratio) - oracle.gill_median(ratio)) < 0.03
    for ratio in np.geomspace(0.001, 10.0, 40):
        assert oracle.gill_fine(ratio) <= oracle.gill_median(ratio) <= oracle.gill_coarse(ratio)
    assert 0.01 < oracle.dendy(0.001) < oracle.gill_median(0.001) < 0.08
    assert oracle.brune(0.001, 1.0) == 0.0


@pytest.mark.parametrize("name", ["brune-fit", "brune-median-dendy", "gill-median", "gill-coarse", "gill-fine"])
def test_every_curve_keeps_the_chain_equal_to_the_formulas(name):
    # A small reservoir on a large river (C/I = 0.005), 300 years with compaction.
    fractions = dict(dry_density_t_m3=None, clay_fraction=0.3, silt_fraction=0.5, sand_fraction=0.2, operation_type=1)
    result = project(WORKED, 108.0, annual_sediment_load_wan_t=20.0, annual_inflow_wan_m3=C0 / 0.005, years=300,
                     trap_efficiency_curve=name, report_every_years=50, **fractions)
    w1, k = 0.3 * 416 + 0.5 * 1120 + 0.2 * 1550, 0.3 * 256 + 0.5 * 91
    assert (result.initial_density_t_m3, result.compaction_coefficient_t_m3) == (
        pytest.approx(w1 / 1000), pytest.approx(k / 1000))
    chain, full, fraction = oracle.expected_chain([20.0] * 300, [C0 / 0.005] * 300,
                                                  lambda t: oracle.miller(w1, k, t) / 1000.0, C0, name)
    for row, (te, mass, w, volume, _) in zip(result.rows, chain):
        assert (row.trap_efficiency, row.trapped_mass_wan_t, row.deposit_volume_wan_m3) == (
            pytest.approx(te, rel=1e-12, abs=1e-15), pytest.approx(mass, rel=1e-12), pytest.approx(volume, rel=1e-12))
    assert (result.full_year, result.full_year_fraction) == (full, fraction)
    loss = result.rows[-1].capacity_loss_percent
    if name == "brune-fit":
        # The fitted form stops trapping near C/I 0.0017 (what it still traps only makes up for the
        # compaction): the loss stops near 65 % for ever.
        assert result.rows[-1].trap_efficiency < 1e-3 and 64.0 < loss < 67.0
    else:
        # The published curves keep trapping, ever less, as the capacity goes.
        assert result.rows[-1].trap_efficiency > 1e-4 and loss > 67.0


# ---- a deposit that fits

@pytest.mark.parametrize(("load", "density"), [(80.0, dict(dry_density_t_m3=1.0)),
                                               (40.0, dict(dry_density_t_m3=None, clay_fraction=1.0, silt_fraction=0.0,
                                                           sand_fraction=0.0, operation_type=1))])
def test_the_full_year_takes_only_what_the_space_left_holds(load, density):
    # 80 万t a year at 1 t/m³ fill the 104 万m³ in year 2, where the whole year's trapping
    # would make 155 万m³; so do 40 万t of compacting clay.
    result = project(WORKED, 108.0, annual_sediment_load_wan_t=load, years=5, **density)
    w = (lambda t: 1.0) if "clay_fraction" not in density else (lambda t: oracle.miller(416.0, 256.0, t) / 1000.0)
    first = result.rows[0]
    te2 = oracle.brune(C0 - first.deposit_volume_wan_m3, 200.0)
    room = C0 - first.trapped_mass_wan_t / w(2)  # the year-1 deposit at the year-2 density
    share = room / (load * te2 / w(2))
    assert 0.0 < share < 1.0
    assert (result.full_year, result.full_year_fraction) == (2, pytest.approx(1.0 + share, rel=1e-12))
    for row in result.rows[1:]:
        assert (row.status, row.deposit_volume_wan_m3, row.remaining_capacity_wan_m3, row.capacity_loss_percent) == (
            "full", C0, 0.0, 100.0)
        assert row.trapped_mass_wan_t == pytest.approx(first.trapped_mass_wan_t + share * load * te2, rel=1e-12)
    assert result.rows[1].trapped_mass_wan_t / w(2) == pytest.approx(C0, rel=1e-12)
    assert result.threshold_years == {"50": result.half_life_year}


def test_a_reservoir_that_never_fills_has_no_full_year_fraction():
    result = project(WORKED, 108.0)
    assert (result.full_year, result.full_year_fraction) == (None, None)


# ---- area-increment placement

@pytest.mark.parametrize("volume", [5.0, 38.0, 150.0, 300.0])
def test_area_increment_by_hand_on_a_wedge(volume):
    # One year with the whole load trapped (a reservoir far larger than its inflow) and density 1.
    result = project(WEDGE, 20.0, annual_sediment_load_wan_t=volume, annual_inflow_wan_m3=1e-3, years=1,
                     dry_density_t_m3=1.0, trap_efficiency_curve="gill-median", reservoir_type=3)
    row = result.rows[0]
    te = oracle.gill_median(2000.0 / 1e-3)
    assert row.deposit_volume_wan_m3 == pytest.approx(volume * te, rel=1e-12)
    v = row.deposit_volume_wan_m3
    assert (row.status, row.method) == ("ok", "area-increment")
    assert row.message == "淤积量小于经验面积缩减法的最小可分配淤积量，按面积增量法分配。"
    h0 = wedge_h0(v)
    assert row.new_zero_elevation_m == pytest.approx(h0, abs=1e-12)
    table = result.reports[0].distribution_rows
    # Everything below h₀, the layer of area A(h₀) = h₀/10 above it, nothing above H; the volume conserved.
    assert table[1, COLUMN["sediment_area_km2"]] == pytest.approx(h0 / 10.0, rel=1e-9)
    assert table[1, COLUMN["sediment_volume_wan_m3"]] == pytest.approx(50.0 * h0 + 100.0 * h0 / 10.0 * (10.0 - h0))
    assert table[2, COLUMN["sediment_volume_wan_m3"]] == pytest.approx(v, rel=1e-12)
    assert table[3, COLUMN["sediment_area_km2"]] == 0.0 and table[3, COLUMN["sediment_volume_wan_m3"]] == v
    assert table[2, COLUMN["revised_capacity_wan_m3"]] == pytest.approx(2000.0 - v, rel=1e-12)


def test_area_increment_layer_on_a_flat_bed():
    # Below 2000 万m³ h₀ stays at the bed and the deposit is a layer of area V / (100 · 20).
    result = project(FLAT_BED, 20.0, annual_sediment_load_wan_t=100.0, annual_inflow_wan_m3=1e-3, years=1,
                     dry_density_t_m3=1.0, trap_efficiency_curve="gill-median", reservoir_type=3)
    row = result.rows[0]
    v = row.deposit_volume_wan_m3
    assert (row.method, row.new_zero_elevation_m) == ("area-increment", 0.0)
    table = result.reports[0].distribution_rows
    assert table[:, COLUMN["sediment_area_km2"]].tolist() == pytest.approx([v / 2000.0] * 3, rel=1e-12)
    assert table[:, COLUMN["sediment_volume_wan_m3"]].tolist() == pytest.approx([0.0, v / 2.0, v], rel=1e-12)


# A gorge at 10–12 m: the area-increment volume of h₀ at the points below H =
# 35 m is 0, 3600, 768, 3540 and 3790 at H, so a volume between 768 and 3600
# is reached first on the lowest segment and again above the gorge.
GORGE = ([0.0, 10.0, 12.0, 30.0, 40.0], [0.0, 1.2, 0.02, 2.0, 3.0], [0.0, 600.0, 722.0, 2540.0, 5040.0])


def first_bracket_h0(points, level, volume):
    """h₀ on the first segment whose ends bracket the volume (the curve's points below H, then H), halved."""
    z, a, v = points

    def g(h):
        return float(np.interp(h, z, v)) + 100.0 * float(np.interp(h, z, a)) * (level - h)

    ends = [e for e in z if e < level] + [level]
    k = next((k for k in range(1, len(ends) - 1) if (g(ends[k - 1]) - volume) * (g(ends[k]) - volume) <= 0.0),
             len(ends) - 1)
    lo, hi = ends[k - 1], ends[k]
    rising = g(lo) <= g(hi)
    for _ in range(200):
        mid = lo + 0.5 * (hi - lo)
        if not lo < mid < hi:
            break
        lo, hi = (mid, hi) if (g(mid) < volume) == rising else (lo, mid)
    return lo if abs(g(lo) - volume) <= abs(g(hi) - volume) else hi


@pytest.mark.parametrize("volume", [100.0, 500.0, 780.0, 800.0])
def test_area_increment_takes_the_first_segment_reaching_the_volume_below_a_gorge(volume):
    result = project(GORGE, 35.0, annual_sediment_load_wan_t=volume / oracle.gill_median(3790.0 / 1e-3),
                     annual_inflow_wan_m3=1e-3, years=1, dry_density_t_m3=1.0, trap_efficiency_curve="gill-median",
                     reservoir_type=1)
    row = result.rows[0]
    assert (row.status, row.method) == ("ok", "area-increment")
    h0 = first_bracket_h0(GORGE, 35.0, row.deposit_volume_wan_m3)
    assert 0.0 < h0 < 10.0
    assert row.new_zero_elevation_m == pytest.approx(h0, abs=1e-9)


@given(st.lists(st.floats(0.0, 5.0), min_size=4, max_size=9), st.floats(0.05, 0.95), st.floats(0.0, 1.0))
def test_area_increment_on_any_curve_takes_the_first_segment_reaching_the_volume(areas, share, where):
    # Unit steps, capacities the areas' trapezoids; H between the last two points.
    z = [float(k) for k in range(len(areas))]
    v = np.concatenate([[0.0], np.cumsum(0.5 * (np.array(areas[1:]) + areas[:-1]) * 100.0)]).tolist()
    assume(sum(areas) > 0.1)
    level = z[-2] + 0.5
    capacity = float(np.interp(level, z, v))
    volume = max(areas[0] * 100.0 * level, 1e-6) + where * capacity
    assume(volume < capacity)
    try:
        row = project((z, areas, v), level, annual_sediment_load_wan_t=volume / oracle.gill_median(capacity / 1e-3),
                      annual_inflow_wan_m3=1e-3, years=1, dry_density_t_m3=1.0, trap_efficiency_curve="gill-median",
                      reservoir_type=1 + int(share * 4)).rows[0]
    except ValueError as error:
        assume("至少需要两个正库容点" not in str(error))
        raise
    assume(row.method == "area-increment" and row.new_zero_elevation_m > z[0])
    h0 = first_bracket_h0((z, areas, v), level, row.deposit_volume_wan_m3)
    assert row.new_zero_elevation_m == pytest.approx(h0, rel=1e-9, abs=1e-9)


def test_area_increment_rises_with_the_volume_and_hands_over_to_the_solver():
    # The worked example (type 3) places nothing below 16.786 万m³ by area reduction.
    curve = make_curve(*WORKED)
    smallest = solve_empirical_area_reduction(curve, 108.0, 1.0).feasible_min_wan_m3
    loads = np.linspace(0.5, 2.0 * smallest, 25)
    elevations, methods = [], []
    for load in loads:
        row = project(WORKED, 108.0, annual_sediment_load_wan_t=float(load), annual_inflow_wan_m3=1e-3, years=1,
                      dry_density_t_m3=1.0, trap_efficiency_curve="gill-median").rows[0]
        elevations.append(row.new_zero_elevation_m)
        methods.append(row.method)
        expected = "area-increment" if row.deposit_volume_wan_m3 < smallest else "area-reduction"
        assert (row.status, row.method) == ("ok", expected)
    switch = methods.index("area-reduction")
    assert 0 < switch < len(methods)
    # The zero elevation never falls, also where the method changes.
    assert elevations == sorted(elevations)
    # The area-increment h₀ of the smallest placeable volume is the limit of the years below it.
    z, a, v = WORKED
    assert oracle.area_increment_h0(z, a, v, 108.0, smallest * (1 - 1e-9)) == pytest.approx(
        oracle.area_increment_h0(z, a, v, 108.0, smallest), abs=1e-6)


def test_none_keeps_small_years_without_a_placement():
    result = project(WORKED, 108.0, small_volume_method="none")
    assert result.small_volume_method == "none"
    assert (result.rows[0].status, result.rows[0].method, result.rows[0].new_zero_elevation_m) == (
        "infeasible", "none", None)


# ---- dead-storage year

def test_dead_storage_year_counts_area_increment_years_and_a_bed_level_dead_storage():
    # 1.2 万m³ a year on the wedge: area increment every year, h₀ rising past 0.3 m in year 2.
    result = project(WEDGE, 20.0, annual_sediment_load_wan_t=40.0, annual_inflow_wan_m3=4000.0, years=5,
                     dry_density_t_m3=1.0, reservoir_type=3, dead_storage_level_m=0.3,
                     trap_efficiency_curve="gill-median")
    elevations = [row.new_zero_elevation_m for row in result.rows]
    assert (result.dead_storage_year, result.dead_storage_message) == (
        next(t for t, z in enumerate(elevations, start=1) if z >= 0.3), "")
    assert result.dead_storage_year == 2
    # A dead level at the bed holds nothing: year 1, said so.
    at_bed = project(WEDGE, 20.0, dead_storage_level_m=0.0, reservoir_type=3)
    assert (at_bed.dead_storage_year, at_bed.dead_storage_message) == (
        1, "死水位不高于库底，死库容为0，死库容淤满年份记为第1年。")
    assert at_bed.reports[0].dead_storage_left_wan_m3 == 0.0 and at_bed.reports[0].dead_storage_loss_percent is None


def test_a_full_reservoir_has_reached_its_dead_level():
    result = project(WORKED, 108.0, annual_sediment_load_wan_t=80.0, dry_density_t_m3=1.0, years=3,
                     dead_storage_level_m=107.9)
    assert result.rows[0].new_zero_elevation_m < 107.9
    assert (result.full_year, result.dead_storage_year) == (2, 2)


# ---- storage by zone

def test_zone_storage_by_hand_on_the_wedge():
    result = project(WEDGE, 20.0, annual_sediment_load_wan_t=40.0, annual_inflow_wan_m3=4000.0, years=1,
                     dry_density_t_m3=1.0, reservoir_type=3, dead_storage_level_m=10.0, flood_level_m=25.0,
                     trap_efficiency_curve="gill-median")
    report, row = result.reports[0], result.rows[0]
    v, h0 = row.deposit_volume_wan_m3, row.new_zero_elevation_m
    deposit_at_dead = 50.0 * h0 + 100.0 * (h0 / 10.0) * (10.0 - h0)
    assert report.dead_storage_left_wan_m3 == pytest.approx(500.0 - deposit_at_dead, rel=1e-9)
    assert report.active_storage_left_wan_m3 == pytest.approx(1500.0 - (v - deposit_at_dead), rel=1e-9)
    assert report.dead_storage_loss_percent == pytest.approx(100.0 * deposit_at_dead / 500.0, rel=1e-9)
    assert report.active_storage_loss_percent == pytest.approx(100.0 * (v - deposit_at_dead) / 1500.0, rel=1e-9)
    # The flood zone, 20 → 25 m, is above every deposit: 3250 − 2000 left.
    assert (report.flood_storage_left_wan_m3, report.flood_storage_loss_percent) == (1250.0, 0.0)
    assert (result.dead_storage_level_m, result.flood_level_m) == (10.0, 25.0)


def test_zone_storage_of_area_reduction_years_reads_the_table():
    result = project(WORKED, 108.0, years=7, dead_storage_level_m=106.0, report_every_years=3)
    assert [report.year for report in result.reports] == [3, 6, 7]
    for report in result.reports:
        row = result.rows[report.year - 1]
        assert row.method == "area-reduction" and row.new_zero_elevation_m < 106.0
        revised = report.distribution_rows[:, COLUMN["revised_capacity_wan_m3"]]
        # 106 m is a curve point: the dead zone keeps the table's revised capacity there.
        assert report.dead_storage_left_wan_m3 == pytest.approx(revised[3], rel=1e-12)
        assert report.dead_storage_left_wan_m3 + report.active_storage_left_wan_m3 == pytest.approx(
            row.remaining_capacity_wan_m3, rel=1e-12)
        assert report.flood_storage_left_wan_m3 is None and report.flood_storage_loss_percent is None


def test_zones_of_full_years_are_empty_and_levels_not_given_are_none():
    full = project(WORKED, 108.0, annual_sediment_load_wan_t=80.0, dry_density_t_m3=1.0, years=3,
                   dead_storage_level_m=104.0, flood_level_m=110.0)
    last = full.reports[-1]
    assert (last.dead_storage_left_wan_m3, last.active_storage_left_wan_m3, last.flood_storage_left_wan_m3) == (
        0.0, 0.0, 72.0)
    assert (last.dead_storage_loss_percent, last.active_storage_loss_percent) == (100.0, 100.0)
    plain = project(WORKED, 108.0).reports[0]
    assert (plain.dead_storage_left_wan_m3, plain.active_storage_left_wan_m3, plain.flood_storage_left_wan_m3) == (
        None, None, None)


# ---- thresholds and series

def test_threshold_years_are_the_first_years_reaching_each_loss():
    result = project(WORKED, 108.0, annual_sediment_load_wan_t=6.0, annual_inflow_wan_m3=300.0, years=60,
                     dry_density_t_m3=1.1, loss_thresholds_percent=[50, 75, 90.5, 100], report_every_years=10)
    losses = [row.capacity_loss_percent for row in result.rows]
    first = lambda p: next((t for t, loss in enumerate(losses, start=1) if loss >= p), None)  # noqa: E731
    assert result.threshold_years == {"50": first(50), "75": first(75), "90.5": first(90.5), "100": result.full_year}
    assert result.threshold_years["50"] == result.half_life_year
    assert project(WORKED, 108.0).threshold_years == {"50": None}


def test_series_replace_the_constant_means():
    constant = project(WORKED, 108.0, annual_sediment_load_wan_t=3.0, years=30, report_every_years=10)
    same = project(WORKED, 108.0, years=30, report_every_years=10, annual_sediment_load_wan_t=None,
                   annual_sediment_load_series_wan_t=[3.0] * 30, annual_inflow_series_wan_m3=[200.0] * 30)
    assert same.rows == constant.rows
    assert same.annual_sediment_load_series_wan_t == tuple([3.0] * 30)
    assert (same.annual_sediment_load_wan_t, same.annual_inflow_wan_m3) == (3.0, 200.0)  # the series' means
    # An upstream dam cuts the load to a quarter from year 20 on; the inflow varies.
    loads = [3.0] * 19 + [0.75] * 11
    inflows = [150.0 + 10.0 * (t % 7) for t in range(30)]
    cut = project(WORKED, 108.0, years=30, report_every_years=10, annual_sediment_load_series_wan_t=loads,
                  annual_inflow_series_wan_m3=inflows)
    assert cut.annual_sediment_load_wan_t == pytest.approx(sum(loads) / 30, rel=1e-15)
    chain, _, _ = oracle.expected_chain(loads, inflows, lambda t: 1.2, C0)
    for row, (te, mass, _, volume, _) in zip(cut.rows, chain):
        assert (row.trap_efficiency, row.trapped_mass_wan_t, row.deposit_volume_wan_m3) == (
            pytest.approx(te, rel=1e-12), pytest.approx(mass, rel=1e-12), pytest.approx(volume, rel=1e-12))
    assert cut.rows[-1].deposit_volume_wan_m3 < constant.rows[-1].deposit_volume_wan_m3


# ---- finite results

def test_huge_loads_are_refused_and_subnormal_densities_fill_at_once():
    # 1e308 万t over two years overflows any mass: refused, naming the field.
    with pytest.raises(ValueError, match=r"^多年平均入库沙量（annual_sediment_load_wan_t）过大"):
        project(WORKED, 108.0, annual_sediment_load_wan_t=1e308, dry_density_t_m3=1e308, years=2)
    one = project(WORKED, 108.0, annual_sediment_load_wan_t=1e308, dry_density_t_m3=1e308, years=1)
    assert one.rows[0].deposit_volume_wan_m3 == pytest.approx(0.958250719, rel=1e-6)
    # A subnormal density makes any trapped mass an enormous volume: full in year 1, every value finite.
    tiny = project(WORKED, 108.0, dry_density_t_m3=5e-324, years=3)
    assert (tiny.full_year, tiny.rows[0].status) == (1, "full")
    assert 0.0 <= tiny.full_year_fraction <= 1.0
    for row in tiny.rows:
        assert all(math.isfinite(x) for x in (row.trap_efficiency, row.trapped_mass_wan_t, row.deposit_volume_wan_m3,
                                               row.remaining_capacity_wan_m3, row.capacity_loss_percent))


@pytest.mark.parametrize("name", ["brune-fit", "brune-median-dendy", "gill-median", "gill-coarse", "gill-fine"])
@pytest.mark.parametrize("inflow", [5e-324, 1e-300, 1e300, 1.7e308])
def test_extreme_inflows_give_finite_trap_efficiencies(name, inflow):
    row = project(WORKED, 108.0, annual_inflow_wan_m3=inflow, years=2, trap_efficiency_curve=name).rows[0]
    assert 0.0 <= row.trap_efficiency <= 1.0 and math.isfinite(row.deposit_volume_wan_m3)


# ---- refusals

@pytest.mark.parametrize(
    ("overrides", "message"),
    [
        ({"flood_level_m": 108.0}, "防洪高水位（flood_level_m）必须高于正常蓄水位（normal_level_m）。"),
        ({"flood_level_m": math.nan}, "防洪高水位（flood_level_m）必须高于正常蓄水位（normal_level_m）。"),
        ({"flood_level_m": 111.0}, "防洪高水位（flood_level_m）不在库容曲线高程范围内。"),
        ({"loss_thresholds_percent": [0.0]}, "库容损失阈值（loss_thresholds_percent）的每个值都应大于0且不超过100。"),
        ({"loss_thresholds_percent": [math.inf]}, "库容损失阈值（loss_thresholds_percent）的每个值都应大于0且不超过100。"),
        ({"loss_thresholds_percent": []}, "库容损失阈值（loss_thresholds_percent）至少需要一个值。"),
        ({"trap_efficiency_curve": "gill"},
         "拦沙率曲线（trap_efficiency_curve）只能为brune-fit、brune-median-dendy、gill-median、gill-coarse或gill-fine。"),
        ({"small_volume_method": ""}, "小淤积量分配方法（small_volume_method）只能为area-increment或none。"),
        ({"annual_sediment_load_wan_t": None}, "淤积预测缺少多年平均入库沙量（annual_sediment_load_wan_t）。"),
        ({"annual_inflow_wan_m3": None}, "淤积预测缺少多年平均入库水量（annual_inflow_wan_m3）。"),
        ({"annual_sediment_load_series_wan_t": [1.0] * 3},
         "逐年入库沙量（annual_sediment_load_series_wan_t）的个数必须等于预测年限（years）。"),
        ({"annual_inflow_series_wan_m3": [1.0, 1.0, math.nan, 1.0]},
         "逐年入库水量（annual_inflow_series_wan_m3）的每个值都必须大于0。"),
        ({"annual_sediment_load_series_wan_t": [1e308] * 4},
         "逐年入库沙量（annual_sediment_load_series_wan_t）过大：预测期内的累计沙量超出数值范围。"),
        ({"years": 4.5}, "预测年限（years）必须为1～1000的整数年。"),
        ({"report_every_years": 1.5}, "成果输出间隔（report_every_years）必须为不小于1的整数年。"),
        ({"dry_density_t_m3": None, "clay_fraction": 1.0, "silt_fraction": 0.0, "sand_fraction": 0.0,
          "operation_type": 2.5}, "水库运用方式（operation_type）只能为1、2、3或4。"),
    ],
)
def test_bad_options_are_refused_with_the_field_named(overrides, message):
    with pytest.raises(ValueError) as raised:
        project(WORKED, 108.0, **overrides)
    assert str(raised.value) == message
