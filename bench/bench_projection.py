"""The sediment projection: every year solved against one candidate scan.

Goals:
- a 100-year projection of the worked-example reservoir costs no more than
  five single solves of the same reservoir, with the defaults (its first
  years placed by the area-increment method) and with every other option;
- 1,000 years of a 1,000-point curve stay under one second.

Besides the backend function it times the plug-in operation (which also turns
the result into plain data) and, as the figure to compare with, the same
projection done the plain way: one full solve (scan included) per year.
Prints figures; asserts nothing.

    PYTHONPATH=... python bench/bench_projection.py [repeats]
"""

from __future__ import annotations

import os
import statistics
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _corvane  # noqa: E402
from sediment_backend import curve as C  # noqa: E402
from sediment_backend import detanor as D  # noqa: E402
from sediment_backend import empirical as E  # noqa: E402
from sediment_backend.projection import CHOICES, project_sedimentation  # noqa: E402

WORKED = ([100.0, 102.0, 104.0, 106.0, 108.0, 110.0], [0.0, 0.05, 0.12, 0.2, 0.3, 0.42],
          [0.0, 5.0, 22.0, 54.0, 104.0, 176.0])
LEVEL = 108.0
LOAD, INFLOW, DENSITY = 1.5, 520.0, {"clay_fraction": 0.3, "silt_fraction": 0.5, "sand_fraction": 0.2}


def median_seconds(call, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def plain_projection(curve, level, c0, load, inflow, years):
    """The same chain with one full solve per year (constant density 1 t/m³ for simplicity)."""
    mass = volume = 0.0
    for _ in range(years):
        mass += load * D.brune_detanor(max(c0 - volume, 0.0), inflow)
        volume = mass
        if volume >= c0:
            break
        E.solve_empirical_area_reduction(curve, level, volume)


def synthetic(points):
    """A bowl-shaped reservoir: area grows as depth^1.6, capacity is its trapezoidal integral."""
    z = np.linspace(300.0, 360.0, points)
    area = 25.0 * ((z - z[0]) / 60.0) ** 1.6
    capacity = np.concatenate([[0.0], np.cumsum(0.5 * (area[1:] + area[:-1]) * np.diff(z) * 100.0)])
    return z.tolist(), area.tolist(), capacity.tolist(), 300.0 + 60.0 * 0.83


def case_payload(z, a, v, level, load, inflow, years):
    return {
        "curve": {"elevation_m": z, "area_km2": a, "capacity_wan_m3": v},
        "distribution": {"normal_level_m": level, "target_volume_wan_m3": 0.0},
        "detanor": {"annual_inflow_wan_m3": inflow},
        "projection": {"annual_sediment_load_wan_t": load, **DENSITY, "years": years},
    }


def main(argv):
    repeats = int(argv[0]) if argv else 21
    plugin = _corvane.create_module()
    curve = C.make_curve(*WORKED)

    print("worked-example reservoir (6 points, H = 108 m, 4000 scan points)")
    single = median_seconds(lambda: E.solve_empirical_area_reduction(curve, LEVEL, 41.6617257), repeats)
    projection = median_seconds(lambda: project_sedimentation(curve, LEVEL, LOAD, INFLOW, 100, **DENSITY), repeats)
    payload = case_payload(*WORKED, LEVEL, LOAD, INFLOW, 100)
    operation = median_seconds(lambda: plugin.invoke_secure("sedimentation.projection", payload), repeats)
    plain = median_seconds(lambda: plain_projection(curve, LEVEL, 104.0, LOAD, INFLOW, 100), max(3, repeats // 4))
    print(f"  single solve                          {single * 1e3:8.3f} ms")
    print(f"  100-year projection (backend)         {projection * 1e3:8.3f} ms = {projection / single:5.2f} single solves"
          f"  (goal <= 5)")
    print(f"  100-year projection (plug-in op)      {operation * 1e3:8.3f} ms = {operation / single:5.2f} single solves")
    print(f"  100 years, one full solve per year    {plain * 1e3:8.3f} ms = {plain / single:5.2f} single solves")
    rows = project_sedimentation(curve, LEVEL, LOAD, INFLOW, 100, **DENSITY).rows
    methods = [row.method for row in rows]
    print(f"  placements: {methods.count('area-increment')} by area increment, "
          f"{methods.count('area-reduction')} by area reduction, {methods.count('none')} none")
    options = [
        ("small_volume_method='none'", {"small_volume_method": "none"}),
        ("zones, flood level, 3 thresholds", {"dead_storage_level_m": 104.0, "flood_level_m": 110.0,
                                              "loss_thresholds_percent": [50, 75, 90], "report_every_years": 1}),
        ("annual series", {"annual_sediment_load_series_wan_t": [LOAD] * 20 + [LOAD / 4] * 80,
                           "annual_inflow_series_wan_m3": [INFLOW] * 100}),
    ] + [(f"trap_efficiency_curve='{name}'", {"trap_efficiency_curve": name})
         for name in CURVES[1:]]
    for label, extra in options:
        cost = median_seconds(lambda: project_sedimentation(curve, LEVEL, LOAD, INFLOW, 100, **DENSITY, **extra),
                              repeats)
        print(f"  100 years, {label:44s} {cost * 1e3:8.3f} ms = {cost / single:5.2f} single solves")

    print("1,000-point curve, 1,000 years (reported every 10 years)")
    z, a, v, level = synthetic(1000)
    big = C.make_curve(z, a, v)
    capacity = np.interp(level, z, v)
    load, inflow = capacity / 400.0, capacity * 2.0  # fills over several hundred years
    single = median_seconds(lambda: E.solve_empirical_area_reduction(big, level, capacity * 0.3), 5)
    projection = median_seconds(lambda: project_sedimentation(big, level, load, inflow, 1000, **DENSITY), 5)
    payload = case_payload(z, a, v, level, load, inflow, 1000)
    operation = median_seconds(lambda: plugin.invoke_secure("sedimentation.projection", payload), 5)
    result = plugin.invoke_secure("sedimentation.projection", payload)
    statuses = [row["status"] for row in result["projection"]["rows"]]
    export = median_seconds(lambda: plugin.invoke_secure(
        "io.export-xlsx", {"project_name": "bench", "input": payload, "result": result}), 3)
    print(f"  single solve                          {single * 1e3:8.1f} ms")
    print(f"  projection (backend)                  {projection * 1e3:8.1f} ms  (goal < 1000 ms)")
    print(f"  projection (plug-in op)               {operation * 1e3:8.1f} ms  (goal < 1000 ms)")
    print(f"  export of its workbook                {export * 1e3:8.1f} ms")
    methods = [row["method"] for row in result["projection"]["rows"]]
    print(f"  placements: {methods.count('area-increment')} by area increment, "
          f"{methods.count('area-reduction')} by area reduction")
    print(f"  years: {statuses.count('ok')} ok, {statuses.count('infeasible')} infeasible, "
          f"{statuses.count('full')} full; half-life year {result['projection']['half_life_year']}")
    method_figures()
    return 0


CURVES = tuple(code for code, _ in CHOICES["trap_efficiency_curve"])  # the fitted default first
SAMPLE = {"clay_fraction": 0.25, "silt_fraction": 0.55, "sand_fraction": 0.2,
          "operation_type": 1, "dead_storage_level_m": 104.0}


def lake(points=11):
    """A type-1 (lake) reservoir: capacity grows as depth⁴."""
    d = np.linspace(0.0, 10.0, points)
    return (200.0 + d).tolist(), (0.04 * d ** 3).tolist(), (d ** 4).tolist()


def jump(points, level, reservoir_type=None):
    """h₀ of both methods at the smallest volume the type curve places."""
    curve = C.make_curve(*points)
    smallest = E.solve_empirical_area_reduction(curve, level, 1e-9, reservoir_type).feasible_min_wan_m3
    reduction = E.solve_empirical_area_reduction(curve, level, smallest, reservoir_type).zero_capacity_elevation_m
    row = project_sedimentation(curve, level, smallest * (1 - 1e-9), 1e-6, 1, dry_density_t_m3=1.0,
                                trap_efficiency_curve="gill-median", reservoir_type=reservoir_type).rows[0]
    return smallest, row.new_zero_elevation_m, reduction


def method_figures():
    """The figures the change is judged by: half-life and full year per curve, before (the
    fitted form, no room limit, no area-increment placement) and after; the jump in h₀."""
    curve = C.make_curve(*WORKED)
    cases = [("sample case (C₀/I = 0.2, 60 years)", 520.0, 60, 2.6),
             ("small reservoir on a large river (C₀/I = 0.005, 300 years)", 104.0 / 0.005, 300, 20.0)]
    for label, inflow, years, load in cases:
        print(label)
        for name in CURVES:
            r = project_sedimentation(curve, LEVEL, load, inflow, years, **SAMPLE, trap_efficiency_curve=name)
            first_ok = next((row.year for row in r.rows if row.method == "area-reduction"), None)
            print(f"  {name:20s} half-life {r.half_life_year!s:>4} full {r.full_year!s:>4} "
                  f"({r.full_year_fraction if r.full_year_fraction is None else round(r.full_year_fraction, 2)!s:>6}) "
                  f"dead storage {r.dead_storage_year!s:>4}  loss at the end {r.rows[-1].capacity_loss_percent:5.1f} %"
                  f"  first area-reduction year {first_ok}")
        before = project_sedimentation(curve, LEVEL, load, inflow, years, **SAMPLE,
                                       small_volume_method="none")
        infeasible = sum(row.status == "infeasible" for row in before.rows)
        print(f"  without area increment: {infeasible} years infeasible, dead-storage year {before.dead_storage_year}")
    for label, points, level, type_ in [("worked example / sample case (type 3)", WORKED, LEVEL, None),
                                        ("lake reservoir, capacity ∝ depth⁴ (type 1)", lake(), 210.0, None),
                                        ("the same lake solved as type 2", lake(), 210.0, 2)]:
        smallest, increment, reduction = jump(points, level, type_)
        print(f"{label}: smallest placeable volume {smallest:.4f} 万m³, h₀ by area increment {increment:.4f} m, "
              f"by area reduction {reduction:.4f} m, jump {reduction - increment:+.4f} m")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
