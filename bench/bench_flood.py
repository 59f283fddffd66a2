"""Flood regulation on the sedimented reservoir.

Goal: a 100-year projection with 2 floods of 200 steps on a 1,000-point curve
costs less than 20 % more than the same projection without floods (the
plug-in operation "sedimentation.projection", reporting every 10 years, so
11 curves routed), and less than 10 % more reporting every year (101 curves
routed). Besides, the
cost of one regulation ("flood.regulation" and the backend function) on that
curve. Prints figures; asserts nothing.

    PYTHONPATH=... python bench/bench_flood.py [repeats]
"""

from __future__ import annotations

import copy
import os
import statistics
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _corvane  # noqa: E402
from sediment_backend.curve import make_curve  # noqa: E402
from sediment_backend.flood import regulate_flood, regulate_flood_by_year  # noqa: E402
from sediment_backend.projection import project_sedimentation  # noqa: E402

# The same bowl-shaped reservoir and timing as the projection's bench.
from bench_projection import median_seconds, synthetic  # noqa: E402


def paired_seconds(first, second, repeats):
    """Both calls timed in turn, so that a change in the machine's load hits both:
    the median of each and the median of the ratio second / first."""
    a, b, ratios = [], [], []
    for _ in range(repeats):
        start = time.perf_counter()
        first()
        middle = time.perf_counter()
        second()
        end = time.perf_counter()
        a.append(middle - start)
        b.append(end - middle)
        ratios.append((end - middle) / (middle - start))
    return statistics.median(a), statistics.median(b), statistics.median(ratios)


def hydrograph(peak, steps):
    t = np.arange(steps)
    return (800.0 + (peak - 800.0) * (t / 60.0) ** 3 * np.exp(3.0 * (1.0 - t / 60.0))).tolist()


def flood_input(start_level):
    return {
        "start_level_m": start_level,
        "time_step_h": 1.0,
        "crest_level_m": 362.0,
        "discharge_curve": {"level_m": [340.0, 345.0, 350.0, 355.0, 360.0],
                            "discharge_m3_s": [0.0, 800.0, 3000.0, 7000.0, 12000.0]},
        "control_bands": {"level_m": [350.0], "max_outflow_m3_s": [2500.0]},
        "floods": [{"name": "设计洪水", "inflow_m3_s": hydrograph(9000.0, 200)},
                   {"name": "校核洪水", "inflow_m3_s": hydrograph(14000.0, 200)}],
    }


def main(argv):
    repeats = int(argv[0]) if argv else 21
    plugin = _corvane.create_module()
    z, a, v, level = synthetic(1000)
    capacity = float(np.interp(level, z, v))
    case = {
        "curve": {"elevation_m": z, "area_km2": a, "capacity_wan_m3": v},
        "distribution": {"normal_level_m": level},
        "detanor": {"annual_inflow_wan_m3": capacity * 2.0},
        "projection": {"annual_sediment_load_wan_t": capacity / 200.0, "clay_fraction": 0.3, "silt_fraction": 0.5,
                       "sand_fraction": 0.2, "years": 100},
    }
    flood = flood_input(345.0)
    print("1,000-point curve, 100-year projection, 2 floods of 200 steps")
    for every, goal in ((10, 20), (1, 10)):
        alone = copy.deepcopy(case)
        alone["projection"]["report_every_years"] = every
        routed = {**alone, "flood": flood}
        base, with_floods, ratio = paired_seconds(lambda: plugin.invoke_secure("sedimentation.projection", alone),
                                                  lambda: plugin.invoke_secure("sedimentation.projection", routed),
                                                  repeats)
        years = len(plugin.invoke_secure("sedimentation.projection", routed)["projection"]["flood"])
        print(f"  reported every {every:2d} year(s), {years:3d} curves routed")
        print(f"    projection alone                    {base * 1e3:8.1f} ms")
        print(f"    projection with the floods          {with_floods * 1e3:8.1f} ms"
              f"  = +{(ratio - 1) * 100:5.1f} %  (median of paired runs; goal < {goal} %)")

    curve = make_curve(z, a, v)
    arguments = (curve, level, case["projection"]["annual_sediment_load_wan_t"], capacity * 2.0, 100)
    fractions = {key: case["projection"][key] for key in ("clay_fraction", "silt_fraction", "sand_fraction")}
    record = project_sedimentation(*arguments, **fractions)
    alone, routing, _ = paired_seconds(lambda: project_sedimentation(*arguments, **fractions),
                                       lambda: regulate_flood_by_year(curve, flood, record.reports), repeats)
    print("  the backend alone, reporting every 10 years")
    print(f"    project_sedimentation               {alone * 1e3:8.1f} ms")
    print(f"    regulate_flood_by_year on it        {routing * 1e3:8.1f} ms  = {routing / alone * 100:5.1f} % of it")
    backend = median_seconds(lambda: regulate_flood(curve, flood), repeats * 5)
    operation = median_seconds(lambda: plugin.invoke_secure("flood.regulation", {"curve": case["curve"], "flood": flood}),
                               repeats * 5)
    result = plugin.invoke_secure("flood.regulation", {"curve": case["curve"], "flood": flood})["flood"]["floods"]
    print("  one regulation of the 2 floods on the original curve")
    print(f"    backend regulate_flood              {backend * 1e3:8.3f} ms")
    print(f"    plug-in op flood.regulation         {operation * 1e3:8.3f} ms")
    for f in result:
        print(f"    {f['name']}: peak inflow {f['peak_inflow_m3_s']:.0f}, outflow {f['peak_outflow_m3_s']:.0f} m³/s, "
              f"level {f['peak_level_m']:.2f} m, {f['status']}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
