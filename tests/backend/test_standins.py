"""Stand-ins for the outside solvers: geometric delta and simplified-shape distribution."""

from __future__ import annotations

import dataclasses
import math
import re

import pytest

import worked_example as W
from sediment_backend.curve import make_curve
from sediment_backend.delta import solve_geometric_delta
from sediment_backend.models import DeltaStation, DistributionResult
from sediment_backend.shapes import distribute_simplified_shape

CHINESE = re.compile(r"[\u4e00-\u9fff]")


def stations(*points):
    return [DeltaStation(distance_m=d, bed_elevation_m=z, effective_width_m=w) for d, z, w in points]


# A flat bed at 90 m, 10 m wide, 1000 m long; the pivot sits at 100 m, 10 m above the bed.
FLAT = stations((0.0, 90.0, 10.0), (250.0, 90.0, 10.0), (1000.0, 90.0, 10.0))


def trapezoid_volume(rows):
    return sum(0.5 * (a.fill_area_m2 + b.fill_area_m2) * (b.distance_m - a.distance_m) for a, b in zip(rows, rows[1:]))


def check_rows(result):
    distances = [row.distance_m for row in result.rows]
    assert distances == sorted(distances)
    for row in result.rows:
        assert row.deposit_thickness_m >= 0.0
        assert row.delta_elevation_m == pytest.approx(row.bed_elevation_m + row.deposit_thickness_m)
        assert row.fill_area_m2 == pytest.approx(row.deposit_thickness_m * row.effective_width_m)
    assert result.computed_volume_m3 == pytest.approx(trapezoid_volume(result.rows), rel=1e-12)


# Pivot distance x: a horizontal topset holds 10 m × 10 m × x; a foreset of slope s adds
# the wedge 0.5 × 10 m × (10 m / s) × 10 m; a topset slope t adds 10 m × t × x² / 2.
@pytest.mark.parametrize(
    ("topset", "foreset", "target", "pivot"),
    [
        (0.0, None, 50_000.0, 500.0),
        (0.0, None, 25_000.0, 250.0),
        (0.0, 0.1, 55_000.0, 500.0),
        (0.0, 0.5, 31_000.0, 300.0),
        (0.01, None, 48_000.0, 400.0),
    ],
    ids=["vertical front", "pivot on a station", "foreset", "steep foreset", "sloping topset"],
)
def test_delta_places_the_target_volume(topset, foreset, target, pivot):
    result = solve_geometric_delta(FLAT, target, 100.0, topset, foreset)
    assert result.status == "ok" and CHINESE.search(result.message)
    assert result.target_volume_m3 == target
    assert result.computed_volume_m3 == pytest.approx(target, rel=1e-9)
    assert result.pivot_distance_m == pytest.approx(pivot, rel=1e-8)
    check_rows(result)
    upstream = [row for row in result.rows if row.distance_m < pivot - 1e-6]
    assert all(row.delta_elevation_m == pytest.approx(100.0 + topset * (pivot - row.distance_m)) for row in upstream)


def test_delta_on_a_sloping_bed_meets_the_bed_at_both_ends():
    profile = stations((0, 100, 200), (500, 98, 250), (1000, 96, 300), (1500, 94, 320), (2000, 92, 350))
    result = solve_geometric_delta(profile, 150_000.0, 99.0, 0.0005, 0.02)
    assert result.status == "ok"
    assert result.computed_volume_m3 == pytest.approx(150_000.0, rel=1e-9)
    check_rows(result)
    assert result.rows[0].deposit_thickness_m == 0.0 and result.rows[-1].deposit_thickness_m == 0.0
    assert max(row.deposit_thickness_m for row in result.rows) > 0.0


@pytest.mark.parametrize(
    ("foreset", "target", "limit"),
    [(None, 200_000.0, 100_000.0), (0.1, 1_000.0, 5_000.0)],
    ids=["more than the profile holds", "less than the smallest delta"],
)
def test_delta_that_does_not_fit_is_infeasible(foreset, target, limit):
    result = solve_geometric_delta(FLAT, target, 100.0, 0.0, foreset)
    assert result.status == "infeasible" and CHINESE.search(result.message)
    assert result.target_volume_m3 == target
    assert result.computed_volume_m3 == pytest.approx(limit)
    check_rows(result)


def test_delta_result_is_a_record_of_named_fields():
    result = solve_geometric_delta(FLAT, 50_000.0, 100.0, 0.0, None)
    mapping = dataclasses.asdict(result)
    assert {"status", "message", "rows", "target_volume_m3", "computed_volume_m3"} <= set(mapping)
    assert set(mapping["rows"][0]) == {
        "distance_m",
        "bed_elevation_m",
        "delta_elevation_m",
        "deposit_thickness_m",
        "effective_width_m",
        "fill_area_m2",
    }
    with pytest.raises(dataclasses.FrozenInstanceError):
        result.status = "changed"


@pytest.mark.parametrize(
    ("profile", "arguments", "error"),
    [
        ([], (1.0, 100.0, 0.0, None), ValueError),
        (FLAT[:1], (1.0, 100.0, 0.0, None), ValueError),
        ("stations", (1.0, 100.0, 0.0, None), TypeError),
        ([{"distance_m": 0.0}] * 2, (1.0, 100.0, 0.0, None), TypeError),
        (stations((0, 90, 10), (0, 90, 10)), (1.0, 100.0, 0.0, None), ValueError),
        (stations((10, 90, 10), (0, 90, 10)), (1.0, 100.0, 0.0, None), ValueError),
        (stations((0, 90, -1), (10, 90, 10)), (1.0, 100.0, 0.0, None), ValueError),
        (stations((0, math.nan, 1), (10, 90, 10)), (1.0, 100.0, 0.0, None), ValueError),
        (FLAT, (0.0, 100.0, 0.0, None), ValueError),
        (FLAT, (-5.0, 100.0, 0.0, None), ValueError),
        (FLAT, (math.inf, 100.0, 0.0, None), ValueError),
        (FLAT, (1.0, math.nan, 0.0, None), ValueError),
        (FLAT, (1.0, 100.0, -0.1, None), ValueError),
        (FLAT, (1.0, 100.0, 0.0, 0.0), ValueError),
        (FLAT, (1.0, 100.0, 0.0, -1.0), ValueError),
        (FLAT, ("1", 100.0, 0.0, None), TypeError),
    ],
    ids=[
        "no stations",
        "one station",
        "not a list",
        "not station records",
        "repeated distance",
        "decreasing distance",
        "negative width",
        "nan bed",
        "zero target",
        "negative target",
        "infinite target",
        "nan pivot",
        "negative topset",
        "zero foreset",
        "negative foreset",
        "text target",
    ],
)
def test_delta_bad_input_raises_a_clear_error(profile, arguments, error):
    with pytest.raises(error) as caught:
        solve_geometric_delta(profile, *arguments)
    assert CHINESE.search(str(caught.value))


# ---- simplified shapes

# A prism: 1 km² at every level from 0 to 20 m, so 1000 万m³ per 10 m.
PRISM = make_curve([0.0, 10.0, 20.0, 30.0], [1.0, 1.0, 1.0, 1.0], [0.0, 1000.0, 2000.0, 3000.0])


def test_v_shape_on_a_prism_matches_the_hand_calculation():
    # Share k·(1 − p) at p = 0, 0.5, 1: areas k, k/2, 0 and volume 100·(7.5k + 2.5k) = 1000k.
    result = distribute_simplified_shape(PRISM, 20.0, 500.0, "v_shape", None)
    assert isinstance(result, DistributionResult)
    assert result.target_volume_wan_m3 == 500.0
    assert result.computed_volume_wan_m3 == pytest.approx(500.0, rel=1e-9)
    expected = [(0.0, 0.5, 0.0), (10.0, 0.25, 375.0), (20.0, 0.0, 500.0), (30.0, 0.0, 500.0)]
    for row, (z, area, volume) in zip(result.rows, expected, strict=True):
        assert row.elevation_m == z
        assert row.sediment_area_km2 == pytest.approx(area, rel=1e-9)
        assert row.sediment_volume_wan_m3 == pytest.approx(volume, rel=1e-9)
        assert row.revised_area_km2 == pytest.approx(1.0 - area, rel=1e-9)
        assert row.revised_capacity_wan_m3 == pytest.approx(row.original_capacity_wan_m3 - volume, abs=1e-6)


WORKED = make_curve(W.ELEVATION_M, W.AREA_KM2, W.CAPACITY_WAN_M3)


@pytest.mark.parametrize("shape", ["v_shape", "elongated_taper"])
@pytest.mark.parametrize("target", [0.0, 10.0, W.TARGET_VOLUME_WAN_M3, 70.0])
def test_shapes_conserve_volume_within_the_original_geometry(shape, target):
    result = distribute_simplified_shape(WORKED, 108.0, target, shape, None)
    assert result.computed_volume_wan_m3 == pytest.approx(target, abs=1e-8)
    assert CHINESE.search(result.method)
    volumes = [row.sediment_volume_wan_m3 for row in result.rows]
    assert volumes == sorted(volumes) and volumes[0] == 0.0
    for row in result.rows:
        assert 0.0 <= row.sediment_area_km2 <= row.original_area_km2 + 1e-12
        assert row.revised_area_km2 == pytest.approx(row.original_area_km2 - row.sediment_area_km2)
        assert row.revised_capacity_wan_m3 >= 0.0
    above = [row for row in result.rows if row.elevation_m > 108.0]
    assert [row.sediment_volume_wan_m3 for row in above] == [result.computed_volume_wan_m3]
    assert above[0].sediment_area_km2 == 0.0


def test_shape_exponent_replaces_the_shape_default():
    tapered = distribute_simplified_shape(WORKED, 108.0, 30.0, "elongated_taper", None)
    as_v_with_two = distribute_simplified_shape(WORKED, 108.0, 30.0, "v_shape", 2)
    assert [r.sediment_area_km2 for r in as_v_with_two.rows] == pytest.approx([r.sediment_area_km2 for r in tapered.rows])
    v_shape = distribute_simplified_shape(WORKED, 108.0, 30.0, "v_shape", None)
    assert [r.sediment_area_km2 for r in v_shape.rows] != pytest.approx([r.sediment_area_km2 for r in tapered.rows])


@pytest.mark.parametrize(
    ("shape", "level", "target", "exponent", "error"),
    [
        ("V_Shape", 108.0, 10.0, None, ValueError),
        ("empirical", 108.0, 10.0, None, ValueError),
        ("", 108.0, 10.0, None, ValueError),
        ("v_shape", 108.0, 10.0, 0.0, ValueError),
        ("v_shape", 108.0, 10.0, math.nan, ValueError),
        ("v_shape", 108.0, 10.0, "2", TypeError),
        ("v_shape", 108.0, -1.0, None, ValueError),
        ("v_shape", 108.0, math.inf, None, ValueError),
        ("v_shape", 108.0, 1000.0, None, ValueError),
        ("v_shape", 100.0, 10.0, None, ValueError),
        ("v_shape", 120.0, 10.0, None, ValueError),
    ],
    ids=[
        "capitals",
        "empirical",
        "empty",
        "zero exponent",
        "nan exponent",
        "text exponent",
        "negative target",
        "infinite target",
        "more than fits",
        "level at bottom",
        "level above curve",
    ],
)
def test_shape_bad_input_raises_a_clear_error(shape, level, target, exponent, error):
    with pytest.raises(error) as caught:
        distribute_simplified_shape(WORKED, level, target, shape, exponent)
    assert CHINESE.search(str(caught.value))
