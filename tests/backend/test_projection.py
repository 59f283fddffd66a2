"""The sediment projection of sediment_backend.projection, checked against the
method worked out from its formulas (tests/projection_oracle.py): trap
efficiency on the capacity left at the start of each year, the trapped mass
(at most what the space left holds), the mean dry density (constant, or
Lara-Pemberton compacted by Miller), the deposit volume and its distribution
by the empirical solver or, for small volumes, the area-increment method."""

from __future__ import annotations

import dataclasses
import math

import pytest

from sediment_backend.curve import make_curve
from sediment_backend.empirical import _build_distribution, _evaluate_trial, solve_empirical_area_reduction
from sediment_backend.models import ProjectionReport, ProjectionYear, SedimentProjection
from sediment_backend.models import DistributionRow
from sediment_backend.projection import DISTRIBUTION_COLUMNS, MAX_PROJECTION_YEARS, project_sedimentation

import projection_oracle as oracle
from projection_oracle import brune, miller

WORKED_CURVE = {
    "elevation_m": [100.0, 102.0, 104.0, 106.0, 108.0, 110.0],
    "area_km2": [0.0, 0.05, 0.12, 0.2, 0.3, 0.42],
    "capacity_wan_m3": [0.0, 5.0, 22.0, 54.0, 104.0, 176.0],
}
WORKED_NORMAL_LEVEL_M = 108.0
C0 = 104.0  # capacity of the worked-example reservoir at its normal level, 108 m

# kg/m³: W1 clay, silt, sand, then K clay, silt, sand, per operation type.
LARA_PEMBERTON = {
    1: ((416, 1120, 1550), (256, 91, 0)),
    2: ((561, 1140, 1550), (135, 29, 0)),
    3: ((641, 1150, 1550), (0, 0, 0)),
    4: ((961, 1170, 1550), (0, 0, 0)),
}


def expected_chain(load, inflow, years, density, c0=C0, a=97.0, b=6.42, curve_name="brune-fit"):
    """(trap efficiency, mass, density, volume) per year of constant means; `density(t)` in t/m³."""
    rows, _, _ = oracle.expected_chain([load] * years, [inflow] * years, density, c0, curve_name, a, b)
    return [row[:4] for row in rows]


@pytest.fixture(scope="module")
def curve():
    return make_curve(**WORKED_CURVE)


def project(curve, **overrides):
    arguments = dict(normal_level_m=WORKED_NORMAL_LEVEL_M, annual_sediment_load_wan_t=12.0,
                     annual_inflow_wan_m3=200.0, years=4, dry_density_t_m3=1.2, report_every_years=2)
    arguments.update(overrides)
    return project_sedimentation(curve, **arguments)


SOLVED = "计算完成，沉积面积、沉积体积和修正库容均通过边界检查。"
# Volumes in the band where the placement hands over from area increment to area reduction.
HANDING_OVER = "淤积量处于面积增量法向经验面积缩减法的过渡段：各高程以下与以上的淤积量均不少于按面积增量法分配最小可分配淤积量时的淤积量。"


def year_trial(curve, row, reservoir_type=3, level=WORKED_NORMAL_LEVEL_M):
    """The area-reduction trial at the year's zero elevation and its distribution table."""
    trial = _evaluate_trial(curve, level, row.new_zero_elevation_m, reservoir_type)
    rows = _build_distribution(curve, level, row.deposit_volume_wan_m3, reservoir_type, trial).rows
    return trial, [list(dataclasses.astuple(r)) for r in rows]


def check_rows_against(curve, result, chain, reservoir_type=None):
    """Every row's numbers from the chain; its status and elevation by the placement rule: area
    increment below the solver's range and in the lower part of the band where the methods hand
    over, otherwise the single solve's method at the highest crossing of the volume, whose own trial
    holds the volume (the single solve's tolerance lets it take a trial a little off)."""
    assert [row.year for row in result.rows] == list(range(1, len(chain) + 1))
    for row, (te, mass, w, volume) in zip(result.rows, chain):
        assert row.trap_efficiency == pytest.approx(te, rel=1e-12)
        assert row.trapped_mass_wan_t == pytest.approx(mass, rel=1e-12)
        assert row.dry_density_t_m3 == pytest.approx(w, rel=1e-12)
        assert row.deposit_volume_wan_m3 == pytest.approx(volume, rel=1e-12)
        assert row.remaining_capacity_wan_m3 == pytest.approx(C0 - volume, rel=1e-12)
        assert row.capacity_loss_percent == pytest.approx(100.0 * volume / C0, rel=1e-12)
        single = solve_empirical_area_reduction(curve, WORKED_NORMAL_LEVEL_M, row.deposit_volume_wan_m3,
                                                reservoir_type)
        h0 = oracle.area_increment_h0(*WORKED_CURVE.values(), WORKED_NORMAL_LEVEL_M, volume)
        if row.method == "area-increment":
            assert volume < single.feasible_min_wan_m3
            assert (row.status, row.new_zero_elevation_m) == ("ok", pytest.approx(h0, abs=1e-9))
            continue
        assert (row.status, row.method) == (single.status, "area-reduction" if single.status == "ok" else "none")
        if single.status != "ok":
            assert (row.message, row.new_zero_elevation_m) == (single.message, None)
        elif row.message == SOLVED:
            trial, _ = year_trial(curve, row, single.classification.reservoir_type)
            assert trial.total_volume_wan_m3 == pytest.approx(volume, rel=1e-12)
            assert row.new_zero_elevation_m == pytest.approx(single.zero_capacity_elevation_m, abs=0.01)
        else:
            # Held within the bounds of the area-increment deposit of the solver's smallest volume.
            smallest = oracle.area_increment_h0(*WORKED_CURVE.values(), WORKED_NORMAL_LEVEL_M,
                                                single.feasible_min_wan_m3)
            assert row.message == HANDING_OVER and row.new_zero_elevation_m >= smallest


def test_constant_density_worked_by_hand(curve):
    chain = expected_chain(12.0, 200.0, 4, lambda t: 1.2)
    result = project(curve, small_volume_method="none")
    assert isinstance(result, SedimentProjection)
    assert (result.reservoir_type, result.normal_level_m, result.initial_capacity_wan_m3) == (3, 108.0, C0)
    assert (result.density_method, result.operation_type, result.years) == ("constant", None, 4)
    check_rows_against(curve, result, chain)
    # Year 1 deposits less than the solver's smallest feasible volume (16.786): infeasible, and the projection goes on.
    assert chain[0][3] < 16.786 < chain[1][3]
    assert [row.status for row in result.rows] == ["infeasible", "ok", "ok", "ok"]
    assert result.rows[0].message.startswith("目标淤积量") and result.rows[0].new_zero_elevation_m is None
    # Reported every 2 years, with the rows of the year's own trial.
    assert [report.year for report in result.reports] == [2, 4]
    for report in result.reports:
        assert isinstance(report, ProjectionReport)
        assert report.distribution_rows.tolist() == year_trial(curve, result.rows[report.year - 1])[1]
        assert report.distribution_rows.flags.writeable is False
    assert (result.half_life_year, result.full_year, result.dead_storage_year) == (None, None, None)
    # With the default method year 1 is placed by area increment; years 2 to 4 lie in the band
    # (up to 43.5 万m³) where the area-reduction deposit is held within the bounds of its last
    # deposit, so that none of them holds less than year 1 below or above any level.
    placed = project(curve)
    check_rows_against(curve, placed, chain)
    assert [row.method for row in placed.rows] == ["area-increment"] + ["area-reduction"] * 3
    assert [row.message for row in placed.rows[1:]] == [HANDING_OVER] * 3


@pytest.mark.parametrize("operation_type", [1, 2, 3, 4])
def test_lara_pemberton_density_with_compaction_worked_by_hand(curve, operation_type):
    fractions = (0.3, 0.5, 0.2)
    (w_clay, w_silt, w_sand), (k_clay, k_silt, k_sand) = LARA_PEMBERTON[operation_type]
    w1 = fractions[0] * w_clay + fractions[1] * w_silt + fractions[2] * w_sand
    k = fractions[0] * k_clay + fractions[1] * k_silt + fractions[2] * k_sand
    chain = expected_chain(12.0, 200.0, 4, lambda t: miller(w1, k, t) / 1000.0)
    result = project(curve, dry_density_t_m3=None, clay_fraction=0.3, silt_fraction=0.5, sand_fraction=0.2,
                     operation_type=operation_type)
    assert (result.density_method, result.operation_type) == ("lara_pemberton", operation_type)
    check_rows_against(curve, result, chain)
    densities = [row.dry_density_t_m3 for row in result.rows]
    if k > 0:
        assert densities == sorted(densities) and densities[0] < densities[-1]  # the deposit compacts
    else:
        assert densities == [w1 / 1000.0] * 4


def test_miller_density_at_year_one_is_its_limit(curve):
    # t/(t-1)·ln t -> 1 as t -> 1, so the later-year formula tends to W1, which year 1 takes.
    w1, k = 416.0, 256.0  # clay, operation type 1
    assert miller(w1, k, 1 + 1e-9) == pytest.approx(w1, rel=1e-6)
    result = project(curve, dry_density_t_m3=None, clay_fraction=1.0, silt_fraction=0.0, sand_fraction=0.0,
                     operation_type=1, years=3)
    assert result.rows[0].dry_density_t_m3 == w1 / 1000.0
    assert result.rows[1].dry_density_t_m3 == pytest.approx((w1 + 0.4343 * k * (2 * math.log(2) - 1)) / 1000.0)


def test_full_year_and_the_years_after_it(curve):
    # 80 万t a year at 1.0 t/m³ fills the 104 万m³ in the second year.
    result = project(curve, annual_sediment_load_wan_t=80.0, dry_density_t_m3=1.0, years=5, report_every_years=1)
    chain = expected_chain(80.0, 200.0, 5, lambda t: 1.0)
    full = next(t for t, (_, _, _, volume) in enumerate(chain, start=1) if volume >= C0)
    assert full == 2 and result.full_year == 2
    for row in result.rows[full - 1:]:
        assert (row.status, row.remaining_capacity_wan_m3, row.capacity_loss_percent, row.new_zero_elevation_m) == (
            "full", 0.0, 100.0, None)
        assert row.message == "水库已淤满，不再进行库容分配。"
    # The trap efficiency keeps following the capacity left, which is gone.
    assert [row.trap_efficiency for row in result.rows[full:]] == [0.0] * 3
    # Only year 1 is distributed.
    assert result.rows[0].status == "ok"
    assert [report.distribution_rows.shape for report in result.reports] == [(6, 7)] + [(0, 7)] * 4
    assert result.half_life_year == next(t for t, (*_, volume) in enumerate(chain, start=1) if volume >= C0 / 2)


def test_half_life_and_dead_storage_years(curve):
    years = 12
    chain = expected_chain(6.0, 300.0, years, lambda t: 1.1)
    losses = [100.0 * volume / C0 for *_, volume in chain]
    half_life = next(t for t, loss in enumerate(losses, start=1) if loss >= 50.0)
    elevations = [solve_empirical_area_reduction(curve, 108.0, volume).zero_capacity_elevation_m for *_, volume in chain]
    level = 104.5
    dead = next(t for t, z in enumerate(elevations, start=1) if z is not None and z >= level)
    result = project(curve, annual_sediment_load_wan_t=6.0, annual_inflow_wan_m3=300.0, dry_density_t_m3=1.1,
                     years=years, dead_storage_level_m=level, report_every_years=10)
    assert 1 < dead < years and 1 < half_life < years
    assert (result.half_life_year, result.dead_storage_year, result.full_year) == (half_life, dead, None)
    # Reported at 10 and at the last year.
    assert [report.year for report in result.reports] == [10, 12]
    # A dead-storage level the deposit never reaches gives no year.
    assert project(curve, years=4, dead_storage_level_m=110.0).dead_storage_year is None


def test_report_columns_are_the_distribution_row_fields():
    assert DISTRIBUTION_COLUMNS == tuple(DistributionRow.__dataclass_fields__)


def test_years_are_records_with_the_result_keys(curve):
    row = project(curve).rows[1]
    assert isinstance(row, ProjectionYear)
    assert list(row.__dataclass_fields__) == [
        "year", "trap_efficiency", "trapped_mass_wan_t", "dry_density_t_m3", "deposit_volume_wan_m3",
        "remaining_capacity_wan_m3", "capacity_loss_percent", "new_zero_elevation_m", "status", "message", "method"]


def test_given_type_and_brune_coefficients_are_used(curve):
    result = project(curve, reservoir_type=2, brune_a_percent=90.0, brune_b=5.0)
    assert result.reservoir_type == 2
    chain = expected_chain(12.0, 200.0, 4, lambda t: 1.2, a=90.0, b=5.0)
    assert [row.trap_efficiency for row in result.rows] == pytest.approx([te for te, *_ in chain], rel=1e-12)
    check_rows_against(curve, result, chain, reservoir_type=2)


@pytest.mark.parametrize(
    ("overrides", "message"),
    [
        ({"annual_sediment_load_wan_t": 0.0}, "多年平均入库沙量（annual_sediment_load_wan_t）必须大于0。"),
        ({"annual_sediment_load_wan_t": math.inf}, "多年平均入库沙量（annual_sediment_load_wan_t）必须大于0。"),
        ({"annual_inflow_wan_m3": -1.0}, "多年平均入库水量（annual_inflow_wan_m3）必须大于0。"),
        ({"annual_inflow_wan_m3": math.nan}, "多年平均入库水量（annual_inflow_wan_m3）必须大于0。"),
        ({"brune_a_percent": 0.0}, "Brune系数a（brune_a_percent）应大于0且不超过100。"),
        ({"brune_a_percent": 100.5}, "Brune系数a（brune_a_percent）应大于0且不超过100。"),
        ({"brune_b": 0.0}, "Brune系数b（brune_b）必须大于0。"),
        ({"dry_density_t_m3": 0.0}, "淤积物干密度（dry_density_t_m3）必须大于0。"),
        ({"clay_fraction": 0.5}, "淤积物干密度（dry_density_t_m3）与黏土、粉砂、砂比例只能填写其一。"),
        ({"dry_density_t_m3": None},
         "淤积预测须填写淤积物干密度（dry_density_t_m3），或黏土、粉砂、砂比例（clay_fraction、silt_fraction、sand_fraction）。"),
        ({"dry_density_t_m3": None, "clay_fraction": 0.5, "sand_fraction": 0.5}, "淤积预测缺少粉砂比例（silt_fraction）。"),
        ({"dry_density_t_m3": None, "clay_fraction": 1.5, "silt_fraction": -0.5, "sand_fraction": 0.0},
         "黏土比例（clay_fraction）应在0～1之间。"),
        ({"dry_density_t_m3": None, "clay_fraction": 0.5, "silt_fraction": 0.5, "sand_fraction": 0.1},
         "黏土、粉砂、砂比例之和必须为1。"),
        ({"dry_density_t_m3": None, "clay_fraction": 0.5, "silt_fraction": 0.5, "sand_fraction": 0.0,
          "operation_type": 5}, "水库运用方式（operation_type）只能为1、2、3或4。"),
        ({"years": 0}, "预测年限（years）必须为1～1000的整数年。"),
        ({"years": MAX_PROJECTION_YEARS + 1}, "预测年限（years）必须为1～1000的整数年。"),
        ({"years": 10**30}, "预测年限（years）必须为1～1000的整数年。"),
        ({"report_every_years": 0}, "成果输出间隔（report_every_years）必须为不小于1的整数年。"),
        ({"dead_storage_level_m": 99.0}, "死水位（dead_storage_level_m）不在库容曲线高程范围内。"),
        ({"reservoir_type": 5}, "经验面积缩减法类型必须为1～4。"),
        ({"normal_level_m": 120.0}, None),  # the curve's own range message
    ],
)
def test_bad_arguments_are_refused_with_the_field_named(curve, overrides, message):
    with pytest.raises(ValueError) as raised:
        project(curve, **overrides)
    if message is not None:
        assert str(raised.value) == message


def test_reported_rows_are_bounded():
    # 1000 yearly reports of a 1001-point curve would report over a million rows.
    z = [float(i) for i in range(1001)]
    big = make_curve(z, [i / 100.0 for i in range(1001)], [i * i / 2.0 for i in range(1001)])
    arguments = dict(normal_level_m=900.0, annual_sediment_load_wan_t=10.0, annual_inflow_wan_m3=1e5, years=1000,
                     dry_density_t_m3=1.2)
    with pytest.raises(ValueError, match="^成果输出间隔（report_every_years）过小"):
        project_sedimentation(big, report_every_years=1, **arguments)
    assert len(project_sedimentation(big, report_every_years=2, **arguments).reports) == 500


def test_fractions_summing_to_one_within_the_allowance_are_accepted(curve):
    result = project(curve, dry_density_t_m3=None, clay_fraction=0.3, silt_fraction=0.5, sand_fraction=0.2 + 5e-7)
    assert result.density_method == "lara_pemberton"


@pytest.mark.parametrize(
    ("overrides", "text"),
    [({"years": "10"}, "'years' must be an integer"), ({"dry_density_t_m3": "1.2"}, "'dry_density_t_m3' must be a number"),
     ({"annual_inflow_wan_m3": "200"}, "'annual_inflow_wan_m3' must be a number or None"),
     ({"trap_efficiency_curve": 1}, "'trap_efficiency_curve' must be a str or None"),
     ({"loss_thresholds_percent": "50"}, "'loss_thresholds_percent' must be a sequence of numbers or None"),
     ({"annual_sediment_load_series_wan_t": [1.0, "2"]}, "must be a sequence of numbers or None")],
)
def test_arguments_of_the_wrong_kind_are_type_errors(curve, overrides, text):
    with pytest.raises(TypeError, match=text):
        project(curve, **overrides)
