"""The spread of the sediment projection (project_uncertainty): every sample is
the single projection of its multiplied inputs, the same seed gives the same
draws whatever the thread count, and the summaries are numpy's percentiles,
histogram and shares of the samples' own values."""

from __future__ import annotations

import math
import os

import numpy as np
import pytest

from sediment_backend.curve import make_curve
from sediment_backend.projection import project_sedimentation, project_uncertainty

import projection_oracle as oracle

WORKED = dict(elevation_m=[100.0, 102.0, 104.0, 106.0, 108.0, 110.0], area_km2=[0.0, 0.05, 0.12, 0.2, 0.3, 0.42],
              capacity_wan_m3=[0.0, 5.0, 22.0, 54.0, 104.0, 176.0])
PERCENTILES = [5, 25, 50, 75, 95]
KEYS = [f"P{q}" for q in PERCENTILES]

# Inputs of a single projection of the worked example; each case takes one density.
BASE = dict(normal_level_m=108.0, annual_sediment_load_wan_t=3.0, annual_inflow_wan_m3=520.0, years=40,
            report_every_years=10, dead_storage_level_m=104.0)
CONSTANT = dict(dry_density_t_m3=1.3)
MIXTURE = dict(clay_fraction=0.3, silt_fraction=0.5, sand_fraction=0.2, operation_type=2)


@pytest.fixture(scope="module")
def curve():
    return make_curve(**WORKED)


def values(mapping):
    return [mapping[k] for k in KEYS]


def singles(curve, inputs, load, inflow, dens):
    """The single projection of each sample's multiplied inputs (constant density)."""
    out = []
    for a, b, c in zip(load, inflow, dens):
        arguments = dict(BASE, **inputs)
        arguments["annual_sediment_load_wan_t"] *= a
        arguments["annual_inflow_wan_m3"] *= b
        arguments["dry_density_t_m3"] *= c
        for key, m in (("annual_sediment_load_series_wan_t", a), ("annual_inflow_series_wan_m3", b)):
            if key in arguments:
                arguments[key] = [value * m for value in arguments[key]]
        out.append(project_sedimentation(curve, **arguments))
    return out


def given(load, inflow, density):
    return dict(samples=len(load), load_multipliers=load, inflow_multipliers=inflow, density_multipliers=density)


LOAD = [0.6, 1.0, 1.45, 0.83, 2.1, 1.2, 0.95]
INFLOW = [1.1, 0.9, 1.0, 1.3, 0.7, 1.0, 1.05]
DENSITY = [0.9, 1.2, 1.0, 1.1, 0.8, 1.0, 1.3]


# The options of the single projection apply to every sample.
VARIANTS = {
    "defaults": CONSTANT,
    "series and Gill's curve": dict(CONSTANT, trap_efficiency_curve="gill-median",
                                    annual_sediment_load_series_wan_t=[3.0] * 20 + [1.0] * 20,
                                    annual_inflow_series_wan_m3=[520.0 + 5 * t for t in range(40)]),
    "no small-volume placement, flood zone": dict(CONSTANT, small_volume_method="none", flood_level_m=109.5,
                                                  loss_thresholds_percent=[30, 75]),
    # A sample places only the reporting years and the years up to its
    # dead-storage year; these vary what decides that year and when it comes.
    "no dead level": dict(CONSTANT, dead_storage_level_m=None),
    "dead level reached by some samples only": dict(CONSTANT, dead_storage_level_m=107.5),
    "dead level at the bottom": dict(CONSTANT, dead_storage_level_m=100.0),
    "reservoir filled, reports every 7 years": dict(CONSTANT, annual_sediment_load_series_wan_t=[20.0] * 40,
                                                    report_every_years=7),
    # The area-increment years reach 100.6 m; the type curves' first years place lower again.
    "dead level passed between reporting years, then left": dict(CONSTANT, dead_storage_level_m=100.6,
                                                                 report_every_years=4),
    "infeasible years before the dead level, reports every 3 years": dict(
        CONSTANT, small_volume_method="none", dead_storage_level_m=103.0, report_every_years=3),
}


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("index", range(len(LOAD)))
def test_one_sample_is_the_single_projection_to_the_last_bit(curve, variant, index):
    inputs = VARIANTS[variant]
    m = ([LOAD[index]], [INFLOW[index]], [DENSITY[index]])
    result = project_uncertainty(curve, **dict(BASE, **inputs), **given(*m))
    (single,) = singles(curve, inputs, *m)
    for report, expected in zip(result["reports"], single.reports, strict=True):
        row = single.rows[expected.year - 1]
        assert set(values(report["remaining_capacity_wan_m3"])) == {row.remaining_capacity_wan_m3}
        if row.new_zero_elevation_m is None:
            assert set(values(report["new_zero_elevation_m"])) == {None} and report["placed_samples"] == 0
        else:
            assert set(values(report["new_zero_elevation_m"])) == {row.new_zero_elevation_m}
        filled = single.dead_storage_year is not None and single.dead_storage_year <= expected.year
        share = None if single.dead_storage_level_m is None else 1.0 if filled else 0.0
        assert report["dead_storage_filled_share"] == share
    assert result["sample_half_life_years"] == [single.half_life_year]


def test_summaries_are_numpys_over_the_single_projections(curve):
    result = project_uncertainty(curve, **BASE, **CONSTANT, **given(LOAD, INFLOW, DENSITY), threads=3)
    projections = singles(curve, CONSTANT, LOAD, INFLOW, DENSITY)
    assert [r["year"] for r in result["reports"]] == [10, 20, 30, 40]
    for report in result["reports"]:
        rows = [p.rows[report["year"] - 1] for p in projections]
        remaining = [r.remaining_capacity_wan_m3 for r in rows]
        assert values(report["remaining_capacity_wan_m3"]) == np.percentile(remaining, PERCENTILES).tolist()
        placed = [r.new_zero_elevation_m for r in rows if r.new_zero_elevation_m is not None]
        assert report["placed_samples"] == len(placed)
        assert values(report["new_zero_elevation_m"]) == np.percentile(placed, PERCENTILES).tolist()
        filled = [p.dead_storage_year is not None and p.dead_storage_year <= report["year"] for p in projections]
        assert report["dead_storage_filled_share"] == sum(filled) / len(filled)
    assert result["sample_half_life_years"] == [p.half_life_year for p in projections]
    np.testing.assert_array_equal(result["multipliers"]["load"], LOAD)


def mixture_chain(load, inflow, multiplier, years, c0=104.0):
    """Remaining capacity per year of the mixture, W₁ and K scaled by the multiplier."""
    w1 = (0.3 * 561 + 0.5 * 1140 + 0.2 * 1550) * multiplier
    k = (0.3 * 135 + 0.5 * 29) * multiplier
    out, mass, volume = [], 0.0, 0.0
    for t in range(1, years + 1):
        te = min(1.0, max(0.0, 0.97 * (1.0 - 2.0 * math.exp(-6.42 * (max(c0 - volume, 0.0) / inflow) ** 0.35))))
        mass += load * te
        w = w1 if t == 1 else w1 + 0.4343 * k * (t / (t - 1) * math.log(t) - 1)
        volume = mass / (w / 1000.0)
        out.append(max(c0 - volume, 0.0))
    return out


def test_the_density_multiplier_scales_the_mixtures_initial_density_and_compaction(curve):
    m = ([1.4], [0.8], [1.25])
    result = project_uncertainty(curve, **BASE, **MIXTURE, **given(*m))
    chain = mixture_chain(3.0 * 1.4, 520.0 * 0.8, 1.25, 40)
    got = [r["remaining_capacity_wan_m3"]["P50"] for r in result["reports"]]
    assert got == pytest.approx([chain[y - 1] for y in (10, 20, 30, 40)], rel=1e-12)
    # With a multiplier of 1 the sample is the single projection itself.
    unit = project_uncertainty(curve, **BASE, **MIXTURE, **given([1.4], [0.8], [1.0]))
    arguments = dict(BASE, **MIXTURE, annual_sediment_load_wan_t=3.0 * 1.4, annual_inflow_wan_m3=520.0 * 0.8)
    single = project_sedimentation(curve, **arguments)
    assert [r["remaining_capacity_wan_m3"]["P5"] for r in unit["reports"]] == [
        single.rows[y - 1].remaining_capacity_wan_m3 for y in (10, 20, 30, 40)]


def test_the_same_seed_gives_the_same_result_on_any_number_of_threads(curve):
    def run(seed, threads):
        result = project_uncertainty(curve, **BASE, **MIXTURE, samples=300, seed=seed, threads=threads)
        assert result["threads"] == threads
        result.pop("threads")
        result["multipliers"] = {k: v.tolist() for k, v in result["multipliers"].items()}
        return result

    one = run(2024, 1)
    assert run(2024, 4) == one
    assert run(2024, 13) == one
    other = run(2025, 4)
    assert other["multipliers"] != one["multipliers"]
    assert other["sample_half_life_years"] != one["sample_half_life_years"]


def test_threads_that_share_a_long_curve_s_scan_agree_with_one_thread():
    """The scan of a long curve keeps its trials and makes them exact while the
    first years of the samples are being solved; threads that meet there must
    give the one-thread result to the bit (and never crash the process)."""
    depth = np.linspace(0.0, 30.0, 400)
    long_curve = make_curve(elevation_m=(200.0 + depth).tolist(), area_km2=(0.02 * depth**1.3).tolist(),
                            capacity_wan_m3=(100 * 0.02 * depth**2.3 / 2.3).tolist())
    arguments = dict(normal_level_m=225.0, annual_sediment_load_wan_t=40.0, annual_inflow_wan_m3=9000.0, years=60,
                     report_every_years=10, dry_density_t_m3=1.3, samples=64, seed=7)
    one = project_uncertainty(long_curve, **arguments, threads=1)
    for _ in range(3):
        many = project_uncertainty(long_curve, **arguments, threads=16)
        assert many["sample_half_life_years"] == one["sample_half_life_years"]
        assert many["reports"] == one["reports"]


def test_threads_default_to_the_machines_cores_and_never_exceed_the_samples(curve):
    assert project_uncertainty(curve, **BASE, **CONSTANT, samples=2)["threads"] == min(2, os.cpu_count())
    assert project_uncertainty(curve, **BASE, **CONSTANT, samples=500)["threads"] == min(500, os.cpu_count())


def test_half_life_percentiles_histogram_and_shares_are_numpys(curve):
    result = project_uncertainty(curve, **dict(BASE, years=100, report_every_years=20), **CONSTANT,
                                 samples=2000, seed=9)
    years = result["sample_half_life_years"]
    assert len(years) == 2000 and None not in years
    assert values(result["half_life_year"]) == np.percentile(years, PERCENTILES).tolist()
    counts, _ = np.histogram(years, bins=np.arange(0.5, 101, 20))
    bins = result["half_life_histogram"]
    assert [(b["from_year"], b["to_year"]) for b in bins] == [(1, 20), (21, 40), (41, 60), (61, 80), (81, 100)]
    assert [b["count"] for b in bins] == counts.tolist()
    assert [b["share"] for b in bins] == (counts / 2000).tolist()
    assert result["no_half_life_share"] == 0.0


@pytest.mark.parametrize("years", [18, 25])
def test_samples_without_a_half_life_count_as_later_than_every_year(curve, years):
    """A percentile that leans on a sample without half-life lies beyond the
    period (None); the others are numpy's with those samples placed last."""
    result = project_uncertainty(curve, **dict(BASE, years=years, report_every_years=7), **MIXTURE, samples=400,
                                 seed=1)
    sample = result["sample_half_life_years"]
    missing = sample.count(None)
    assert 0 < missing < 400
    assert result["no_half_life_share"] == missing / 400
    sentinel = np.array([y if y is not None else 1e9 for y in sample], dtype=float)
    expected = [v if v <= years else None for v in np.percentile(sentinel, PERCENTILES).tolist()]
    assert values(result["half_life_year"]) == expected
    assert None in expected
    bins = result["half_life_histogram"]
    assert bins[-1]["to_year"] == years and bins[-1]["from_year"] == 7 * (len(bins) - 1) + 1
    assert sum(b["count"] for b in bins) == 400 - missing


def test_without_dead_level_there_is_no_dead_storage_share(curve):
    arguments = {k: v for k, v in BASE.items() if k != "dead_storage_level_m"}
    result = project_uncertainty(curve, **arguments, **CONSTANT, samples=5)
    assert all(r["dead_storage_filled_share"] is None for r in result["reports"])


def test_given_multipliers_replace_only_their_own_input(curve):
    drawn = project_uncertainty(curve, **BASE, **CONSTANT, samples=6, seed=4)["multipliers"]
    mixed = project_uncertainty(curve, **BASE, **CONSTANT, samples=6, seed=4, inflow_multipliers=[1.0] * 6)
    np.testing.assert_array_equal(mixed["multipliers"]["inflow"], [1.0] * 6)
    assert mixed["coefficients_of_variation"] == {"load": 0.3, "inflow": None, "density": 0.15}
    np.testing.assert_array_equal(mixed["multipliers"]["load"], drawn["load"])
    np.testing.assert_array_equal(mixed["multipliers"]["density"], drawn["density"])


BAD = [
    (dict(samples=0), "抽样次数（samples）必须为1～100000的整数。"),
    (dict(samples=100_001), "抽样次数（samples）必须为1～100000的整数。"),
    (dict(samples=2.5), "抽样次数（samples）必须为1～100000的整数。"),
    (dict(samples="10"), "抽样次数（samples）必须为1～100000的整数。"),
    (dict(seed=-1), "随机种子（seed）必须为0～18446744073709551615的整数。"),
    (dict(seed=1.5), "随机种子（seed）必须为0～18446744073709551615的整数。"),
    (dict(seed=2**64), "随机种子（seed）必须为0～18446744073709551615的整数。"),
    (dict(seed=float("nan")), "随机种子（seed）必须为0～18446744073709551615的整数。"),
    (dict(load_cv=-0.1), "入库沙量变差系数（load_cv）必须为不小于0的有限数。"),
    (dict(inflow_cv=float("inf")), "入库水量变差系数（inflow_cv）必须为不小于0的有限数。"),
    (dict(density_cv=float("nan")), "干密度变差系数（density_cv）必须为不小于0的有限数。"),
    # Coefficients whose factors leave a double's range (cv² infinite) were refused as a
    # sample's "load/inflow/density must be > 0", blaming the input the user gave right.
    (dict(load_cv=1e200), "入库沙量变差系数（load_cv）过大：抽样倍比超出数值范围，请减小后再计算。"),
    (dict(inflow_cv=1.7e308), "入库水量变差系数（inflow_cv）过大：抽样倍比超出数值范围，请减小后再计算。"),
    (dict(density_cv=1.5e154), "干密度变差系数（density_cv）过大：抽样倍比超出数值范围，请减小后再计算。"),
    (dict(samples=3, load_multipliers=[1.0, 1.0]), "入库沙量倍比序列（load_multipliers）的长度（2）必须等于抽样次数（samples）3。"),
    (dict(samples=3, inflow_multipliers=[1.0, 0.0, 1.0]), "入库水量倍比序列（inflow_multipliers）的第2个值必须为大于0的有限数。"),
    (dict(samples=2, density_multipliers=[1.0, -2.0]), "干密度倍比序列（density_multipliers）的第2个值必须为大于0的有限数。"),
    (dict(samples=2, load_multipliers=[float("nan"), 1.0]), "入库沙量倍比序列（load_multipliers）的第1个值必须为大于0的有限数。"),
    (dict(samples=2, load_multipliers=[1.0, None]), "入库沙量倍比序列（load_multipliers）的第2个值必须为大于0的有限数。"),
    (dict(samples=2, load_multipliers=[[1.0], [1.0]]), "入库沙量倍比序列（load_multipliers）必须为一维数值序列。"),
    (dict(samples=2, load_multipliers=["a", "b"]), "入库沙量倍比序列（load_multipliers）必须为一维数值序列。"),
    (dict(samples=1, load_multipliers=1.0), "入库沙量倍比序列（load_multipliers）必须为一维数值序列。"),
    (dict(threads=0), "线程数（threads）必须为1～1024的整数。"),
    (dict(threads=1025), "线程数（threads）必须为1～1024的整数。"),
    (dict(samples=100_000, years=1000, report_every_years=1), "抽样次数（samples）乘以报告年份数不能超过10000000"),
]


@pytest.mark.parametrize(("overrides", "message"), BAD)
def test_bad_options_are_refused_with_the_field_named(curve, overrides, message):
    arguments = dict(BASE, **CONSTANT)
    arguments.update(overrides)
    with pytest.raises(ValueError) as error:
        project_uncertainty(curve, **arguments)
    assert str(error.value).startswith(message)


def test_projection_errors_are_the_single_projections_and_a_given_list_is_left_as_it_was(curve):
    multipliers = [1.0, 0.0]
    with pytest.raises(ValueError, match="多年平均入库沙量"):
        project_uncertainty(curve, **dict(BASE, annual_sediment_load_wan_t=-1.0), **CONSTANT)
    with pytest.raises(ValueError, match="load_multipliers"):
        project_uncertainty(curve, **BASE, **CONSTANT, samples=2, load_multipliers=multipliers)
    assert multipliers == [1.0, 0.0]


@pytest.mark.parametrize("threads", [1, 3])
def test_a_sample_that_fails_is_raised_in_the_caller_after_every_worker_has_joined(curve, threads):
    arguments = dict(BASE, **CONSTANT, annual_sediment_load_wan_t=1e308)
    with pytest.raises(ValueError, match="annual_sediment_load_wan_t"):
        project_uncertainty(curve, **arguments, samples=4, load_multipliers=[1, 10, 1, 10], threads=threads)
    # The module still works afterwards.
    assert project_uncertainty(curve, **BASE, **CONSTANT, samples=3, threads=threads)["samples"] == 3


def _spread(count, seed):
    """Multipliers with repeated values, so that the percentiles meet ties."""
    rng = np.random.default_rng(seed)
    draws = [rng.lognormal(-0.02, 0.2, count).round(2).tolist() for _ in range(3)]
    return draws


def _numpys_report(projections, year):
    """A reporting year's summary as numpy computes it over the single projections."""
    def percentiles(sample):
        return dict(zip(KEYS, np.percentile(sample, PERCENTILES).tolist() if sample else [None] * len(KEYS)))

    rows = [p.rows[year - 1] for p in projections]
    placed = [r.new_zero_elevation_m for r in rows if r.new_zero_elevation_m is not None]
    filled = [p.dead_storage_year is not None and p.dead_storage_year <= year for p in projections]
    return {"year": year, "remaining_capacity_wan_m3": percentiles([r.remaining_capacity_wan_m3 for r in rows]),
            "new_zero_elevation_m": percentiles(placed), "placed_samples": len(placed),
            "dead_storage_filled_share": sum(filled) / len(filled)}


@pytest.mark.parametrize(("count", "threads"), [(1, 1), (2, 2), (5, 3), (64, 4), (257, 7)])
def test_percentiles_of_every_reporting_year_are_numpys_for_any_number_of_samples(curve, count, threads):
    """The percentiles select their order statistics rather than sort: equal
    to numpy's over the single projections for odd, even, tiny and tied
    sample sets, whatever the thread count."""
    load, inflow, density = _spread(count, count)
    inputs = dict(CONSTANT, dead_storage_level_m=103.0)
    result = project_uncertainty(curve, **dict(BASE, **inputs), **given(load, inflow, density), threads=threads)
    projections = singles(curve, inputs, load, inflow, density)
    assert result["reports"] == [_numpys_report(projections, report["year"]) for report in result["reports"]]
    years = [p.half_life_year for p in projections]
    assert result["sample_half_life_years"] == years
    assert result["no_half_life_share"] == years.count(None) / count


def _failing(first):
    """200 samples of the mixture: the load fails from `first["load"]` on every
    7th sample, the density from `first["density"]` on every 5th."""
    load, density = [1.0] * 200, [1.0] * 200
    for s in range(first["load"], 200, 7):
        load[s] = 1e307
    for s in range(first["density"], 200, 5):
        density[s] = 1e306
    return given(load, [1.0] * 200, density)


@pytest.mark.parametrize("threads", [1, 3, 16])
@pytest.mark.parametrize(("first", "message"), [
    (dict(load=37, density=38), "多年平均入库沙量（annual_sediment_load_wan_t）过大"),
    (dict(load=121, density=90), "干密度倍数（density_multiplier）使淤积物干密度超出数值范围"),
])
def test_the_failure_raised_is_the_first_failing_samples_on_any_number_of_threads(curve, threads, first, message):
    with pytest.raises(ValueError, match=message):
        project_uncertainty(curve, **BASE, **MIXTURE, **_failing(first), threads=threads)


# Above the normal level the capacity falls by 0.95e-9 (within the curve's
# allowance) at each of 30,000 points: 2.85e-5 万m³ less than C₀ = 104 at the
# top. An area-reduction deposit within 1.85e-5 of C₀ leaves a negative
# revised capacity there beyond -1e-5, and its table is refused.
@pytest.mark.parametrize(("short_of_c0", "refused"), [(2.5e-5, False), (2.0e-5, False), (1.5e-5, True),
                                                       (1.2e-5, True)])
def test_a_sample_whose_table_would_be_refused_fails_as_its_single_projection(short_of_c0, refused):
    above = 30_000
    falling = make_curve([100.0, 102.0, 104.0, 106.0, 108.0] + np.linspace(108.0, 110.0, above + 1)[1:].tolist(),
                         [0.0, 0.05, 0.12, 0.2, 0.3] + [0.3] * above,
                         [0.0, 5.0, 22.0, 54.0, 104.0] + [104.0 - 0.95e-9 * (k + 1) for k in range(above)])
    volume = 104.0 - short_of_c0
    te = oracle.gill_median(104.0 / 1e-3)
    inputs = dict(normal_level_m=108.0, annual_sediment_load_wan_t=volume / te, annual_inflow_wan_m3=1e-3,
                  years=1, report_every_years=1, dry_density_t_m3=1.0, trap_efficiency_curve="gill-median",
                  reservoir_type=2, small_volume_method="none")
    sample = dict(inputs, **given([1.0], [1.0], [1.0]))
    if refused:
        for project in (lambda: project_sedimentation(falling, **inputs), lambda: project_uncertainty(falling, **sample)):
            with pytest.raises(RuntimeError, match="经验面积缩减法生成了负面积或负库容"):
                project()
        return
    single = project_sedimentation(falling, **inputs).rows[0]
    assert (single.status, single.method) == ("ok", "area-reduction")
    assert single.deposit_volume_wan_m3 == pytest.approx(volume, rel=1e-12)
    report = project_uncertainty(falling, **sample)["reports"][0]
    assert set(values(report["new_zero_elevation_m"])) == {single.new_zero_elevation_m}


def test_a_long_curve_over_a_thousand_years_samples_its_single_projections_to_the_last_bit():
    """5,000 points and 1,000 years: every reporting year of each sample is
    its single projection's, and the percentiles over them numpy's."""
    z = np.linspace(300.0, 360.0, 5000)
    area = 25.0 * ((z - z[0]) / 60.0) ** 1.6
    capacity = np.concatenate([[0.0], np.cumsum(0.5 * (area[1:] + area[:-1]) * np.diff(z) * 100.0)])
    long_curve = make_curve(elevation_m=z.tolist(), area_km2=area.tolist(), capacity_wan_m3=capacity.tolist())
    level = 349.8
    c0 = float(np.interp(level, z, capacity))
    inputs = dict(normal_level_m=level, annual_sediment_load_wan_t=c0 / 900.0, annual_inflow_wan_m3=c0 * 2.0,
                  years=1000, report_every_years=100, dead_storage_level_m=315.0, dry_density_t_m3=1.3)
    m = ([0.7, 1.0, 1.6], [1.2, 1.0, 0.8], [1.1, 1.0, 0.9])
    projections = []
    for load, inflow, density in zip(*m):
        single = project_sedimentation(long_curve, **dict(inputs, annual_sediment_load_wan_t=c0 / 900.0 * load,
                                                          annual_inflow_wan_m3=c0 * 2.0 * inflow,
                                                          dry_density_t_m3=1.3 * density))
        one = project_uncertainty(long_curve, **inputs, **given([load], [inflow], [density]))
        for report in one["reports"]:
            row = single.rows[report["year"] - 1]
            assert set(values(report["remaining_capacity_wan_m3"])) == {row.remaining_capacity_wan_m3}
            assert set(values(report["new_zero_elevation_m"])) == {row.new_zero_elevation_m}
        assert one["sample_half_life_years"] == [single.half_life_year]
        projections.append(single)
    result = project_uncertainty(long_curve, **inputs, **given(*m), threads=3)
    for report in result["reports"]:
        rows = [p.rows[report["year"] - 1] for p in projections]
        for key, field in (("remaining_capacity_wan_m3", "remaining_capacity_wan_m3"),
                           ("new_zero_elevation_m", "new_zero_elevation_m")):
            expected = np.percentile([getattr(r, field) for r in rows], PERCENTILES).tolist()
            assert values(report[key]) == expected
