"""Inventories: synthetic reservoirs, each with its uncertainty, on a local
process pool and on a local Dask cluster of the same size, and the pool's
scaling from one process to all cores. Prints figures; asserts nothing.

    PYTHONPATH=... python bench/bench_inventory.py [--full]

The default takes 300 reservoirs with 300 samples each (a few minutes in
all); --full takes 1,000 reservoirs with 1,000 samples each. The scaling
runs on the first half of the reservoirs, at most 150.
"""

from __future__ import annotations

import csv
import os
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from sediment_backend import inventory  # noqa: E402

HEADER = ["name", "normal_level_m", "annual_sediment_load_wan_t", "annual_inflow_wan_m3", "years", "clay_fraction",
          "silt_fraction", "sand_fraction", "operation_type", "dead_storage_level_m", "elevation_m", "area_km2",
          "capacity_wan_m3"]


def write_table(path: Path, count: int) -> None:
    """Reservoirs of 20–60 m depth and 20–80 curve points, filling in 30–300 years."""
    rng = np.random.default_rng(2026)
    with open(path, "w", encoding="utf-8", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(HEADER)
        for i in range(count):
            depth, points, exponent = rng.uniform(20, 60), int(rng.integers(20, 81)), rng.uniform(1.2, 2.5)
            z = np.linspace(100.0, 100.0 + depth, points)
            area = rng.uniform(1, 40) * ((z - z[0]) / depth) ** exponent
            capacity = np.concatenate([[0.0], np.cumsum(0.5 * (area[1:] + area[:-1]) * np.diff(z) * 100.0)])
            level = 100.0 + 0.85 * depth
            c0 = float(np.interp(level, z, capacity))
            years_to_fill = rng.uniform(30, 300)
            writer.writerow([f"水库{i + 1}", f"{level:.3f}", f"{1.3 * c0 / years_to_fill:.4f}",
                             f"{c0 * rng.uniform(0.5, 5):.3f}", 100, 0.3, 0.5, 0.2, 1, f"{100 + 0.3 * depth:.3f}",
                             " ".join(f"{v:.4f}" for v in z), " ".join(f"{v:.5f}" for v in area),
                             " ".join(f"{v:.4f}" for v in capacity)])


def timed(table: Path, out: Path, samples: int, **where) -> float:
    start = time.perf_counter()
    rows = inventory.run_inventory([str(table)], out, samples=samples, progress=False, **where)
    elapsed = time.perf_counter() - start
    failed = sum(1 for r in rows if r["error"])
    if failed:
        print(f"    ({failed} reservoirs failed: {rows[0]['error'] or ''})")
    return elapsed


def main(argv):
    full = "--full" in argv
    count, samples = (1000, 1000) if full else (300, 300)
    cores = os.cpu_count() or 1
    with tempfile.TemporaryDirectory() as folder:
        table = Path(folder) / "reservoirs.csv"
        write_table(table, count)
        print(f"{count} synthetic reservoirs × {samples} samples × 100 years, {cores} cores")
        pool = timed(table, Path(folder) / "pool", samples, jobs=cores)
        print(f"  local pool, {cores} processes          {pool:8.1f} s = {pool / count * 1e3:7.1f} ms per reservoir")
        try:
            dask = timed(table, Path(folder) / "dask", samples, dask_local=cores)
        except inventory.Refused as refused:
            print(f"  local Dask cluster: {refused}")
        else:
            print(f"  local Dask cluster, {cores} workers     {dask:8.1f} s = {dask / pool:5.2f} × the pool's time"
                  f" (cluster start included)")
        subset = min(count // 2, 150)
        small = Path(folder) / "subset.csv"
        with open(table, encoding="utf-8") as source, open(small, "w", encoding="utf-8") as target:
            for i, line in enumerate(source):
                if i > subset:
                    break
                target.write(line)
        print(f"  scaling of the pool on {subset} reservoirs")
        base = None
        for jobs in sorted({1, 2, 4, 8, cores}):
            if jobs > cores:
                continue
            t = timed(small, Path(folder) / f"scale-{jobs}", samples, jobs=jobs)
            base = base or t * jobs
            print(f"    {jobs:2d} processes: {t:7.1f} s, ×{base / t:5.2f} = {base / t / jobs:4.2f} × processes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
