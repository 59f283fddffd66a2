"""The projection's uncertainty in one call against one projection call per sample.

Goals:
- 10,000 samples of 100 years cost per sample (one thread) at most 1/20 of a
  single projection call (backend function, Python result included);
- thread scaling at least 0.6 × the thread count up to 8 threads.

Runs on the worked-example reservoir and on a 1,000-point curve, and prints
the sample case's half-life band at the default CVs (load 0.3, inflow 0.1,
density 0.15). Prints figures; asserts nothing.

    PYTHONPATH=... python bench/bench_uncertainty.py [--quick]

--quick takes 2,000 samples and 1,000 single calls instead of 10,000 each.
"""

from __future__ import annotations

import base64
import os
import sys
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _corvane  # noqa: E402
from sediment_backend import curve as C  # noqa: E402
from sediment_backend.projection import project_sedimentation, project_uncertainty  # noqa: E402

WORKED = ([100.0, 102.0, 104.0, 106.0, 108.0, 110.0], [0.0, 0.05, 0.12, 0.2, 0.3, 0.42],
          [0.0, 5.0, 22.0, 54.0, 104.0, 176.0])
DENSITY = {"clay_fraction": 0.3, "silt_fraction": 0.5, "sand_fraction": 0.2}
SAMPLE_CASE = Path(__file__).resolve().parent.parent / "examples" / "sample-case.xlsx"


def synthetic(points):
    """A bowl-shaped reservoir: area grows as depth^1.6, capacity is its trapezoidal integral."""
    z = np.linspace(300.0, 360.0, points)
    area = 25.0 * ((z - z[0]) / 60.0) ** 1.6
    capacity = np.concatenate([[0.0], np.cumsum(0.5 * (area[1:] + area[:-1]) * np.diff(z) * 100.0)])
    return z.tolist(), area.tolist(), capacity.tolist(), 300.0 + 60.0 * 0.83


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def compare(label, curve, level, load, inflow, samples, singles, **extra):
    arguments = dict(normal_level_m=level, annual_sediment_load_wan_t=load, annual_inflow_wan_m3=inflow, years=100,
                     **DENSITY, **extra)
    rng = np.random.default_rng(1)
    loads = load * rng.lognormal(-0.5 * np.log1p(0.09), np.sqrt(np.log1p(0.09)), singles)

    def one_by_one():
        for value in loads:
            project_sedimentation(curve, **dict(arguments, annual_sediment_load_wan_t=float(value)))

    single = seconds(one_by_one) / singles
    one_thread = seconds(lambda: project_uncertainty(curve, **arguments, samples=samples, threads=1)) / samples
    print(f"{label}: {samples:,} samples × 100 years")
    print(f"  single projection call (one thread)   {single * 1e6:9.1f} µs")
    print(f"  per sample, one call, one thread      {one_thread * 1e6:9.1f} µs = 1/{single / one_thread:5.1f} of a"
          f" single call  (goal 1/20)")
    base = one_thread * samples
    cores = os.cpu_count() or 1
    for threads in sorted({2, 4, 8, cores}):
        if threads > cores:
            continue
        t = seconds(lambda: project_uncertainty(curve, **arguments, samples=samples, threads=threads))
        speedup = base / t
        print(f"  {threads:2d} threads: {t * 1e3:8.1f} ms, ×{speedup:5.2f} = {speedup / threads:4.2f} × threads"
              f"  (goal ≥ 0.6 up to 8)")


def sample_case_band():
    plugin = _corvane.create_module()
    content = base64.b64encode(SAMPLE_CASE.read_bytes()).decode()
    case = plugin.invoke_secure("io.import-xlsx", {"content_base64": content})["input"]
    case = dict(case, uncertainty={"samples": 10_000, "seed": 0})
    u = plugin.invoke_secure("sedimentation.projection-uncertainty", case)["uncertainty"]
    h = u["half_life_year"]
    print(f"sample case, 10,000 samples, CVs 0.3 / 0.1 / 0.15: half-life P5 {h['P5']}, P50 {h['P50']}, "
          f"P95 {h['P95']} (no half-life within the period: {u['no_half_life_share']:.1%})")


def main(argv):
    quick = "--quick" in argv
    samples, singles = (2_000, 1_000) if quick else (10_000, 10_000)
    compare("worked example (6 points)", C.make_curve(*WORKED), 108.0, 1.5, 520.0, samples, singles)
    # A sample places every year up to its dead-storage year (here about year 50).
    compare("worked example, dead level 104 m", C.make_curve(*WORKED), 108.0, 1.5, 520.0, samples, singles,
            dead_storage_level_m=104.0)
    z, a, v, level = synthetic(1000)
    capacity = float(np.interp(level, z, v))
    compare("1,000-point curve", C.make_curve(z, a, v), level, capacity / 60.0, capacity * 2.0, samples,
            max(singles // 10, 100))
    sample_case_band()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
