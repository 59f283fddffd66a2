"""Inventories: what the distribution costs on top of the work. Synthetic
reservoirs, each with its uncertainty, run by a serial loop in this process
(the plug-in's two operations called one reservoir after the other: the
work alone), by the inventory command on its local process pool, and on a
local Dask cluster of as many worker processes (cluster start included; its
close, which goes on after the run has returned, timed apart), in
alternating runs. Prints figures; asserts nothing.

    PYTHONPATH=... python bench/bench_inventory.py [--reservoirs N] [--samples S] [--runs R] [--jobs J] [--scaling]

The overhead per reservoir is (wall time − serial time / J) / N: what a run
on J processes costs beyond a perfect share of the serial loop's work. The
figures are medians of R runs (default 5) of 1,000 reservoirs × 200 samples;
the machine's load average (1 min) is printed beside them, since the machine
may be shared (so is the median of each Dask run's time against the pool run
just before it, which drifts less with the load). Every Dask run starts its
own scheduler and workers; on Linux they are forked by a helper process that
the first local cluster of a process starts (it loads Dask and the plug-in,
and stays for the process's later clusters), so the first Dask run is timed
apart, before the R runs. The commands themselves (`python -m
sediment_backend.inventory`, each a process of its own: interpreter, imports
and, for Dask, the helper's start included) are then timed from outside, R
times each, alternating. --scaling also times the pool from one process to
all cores on 150 of the reservoirs.
"""

from __future__ import annotations

import argparse
import csv
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _corvane  # noqa: E402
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


def serial(table: Path, samples: int) -> float:
    """The work alone: each row's projection and uncertainty, one after the other, in this process."""
    with open(table, encoding="utf-8", newline="") as handle:
        cases = [inventory._row_case(row) for row in csv.DictReader(handle)]
    module = _corvane.create_module()
    start = time.perf_counter()
    for case in cases:
        module.invoke_secure("sedimentation.projection", case)
        options = {**case["uncertainty"], "samples": samples, "threads": 1}
        module.invoke_secure("sedimentation.projection-uncertainty", {**case, "uncertainty": options})
    return time.perf_counter() - start


def timed(table: Path, out: Path, samples: int, closed: list[float] | None = None, **where) -> float:
    """The run's time until it returns (its summaries written); with `closed`, also the time until
    its local cluster, which closes in the background after the run returns, has closed."""
    start = time.perf_counter()
    rows = inventory.run_inventory([str(table)], out, samples=samples, progress=False, **where)
    elapsed = time.perf_counter() - start
    if closed is not None:
        inventory._settle()
        closed.append(time.perf_counter() - start)
    failed = sum(1 for r in rows if r["error"])
    if failed:
        print(f"    ({failed} reservoirs failed: {next(r['error'] for r in rows if r['error'])})")
    return elapsed


def commands(table: Path, folder: Path, samples: int, jobs: int, runs: int, on_dask: bool) -> None:
    """The command's wall time, each run a process of its own, pool and Dask alternating."""
    kinds = {"pool": ["--jobs", str(jobs)]} | ({"dask": ["--dask-local", str(jobs)]} if on_dask else {})
    walls: dict[str, list[float]] = {kind: [] for kind in kinds}
    loads = []
    for run in range(runs):
        loads.append(os.getloadavg()[0])
        for kind, option in kinds.items():
            start = time.perf_counter()
            subprocess.run([sys.executable, "-m", "sediment_backend.inventory", str(table), "--out",
                            str(folder / f"command-{kind}-{run}"), "--samples", str(samples), "--no-progress", *option],
                           check=False, stdout=subprocess.DEVNULL)
            walls[kind].append(time.perf_counter() - start)
    median = {kind: statistics.median(v) for kind, v in walls.items()}
    print(f"  the command, a process each run (medians of {runs}; load median {statistics.median(loads):.1f})")
    print(f"    --jobs {jobs}                         {median['pool']:8.2f} s (runs: "
          f"{', '.join(f'{t:.2f}' for t in walls['pool'])})")
    if on_dask:
        print(f"    --dask-local {jobs}                   {median['dask']:8.2f} s (runs: "
              f"{', '.join(f'{t:.2f}' for t in walls['dask'])}); {median['dask'] / median['pool']:5.2f} × the pool's; "
              f"each run against the pool's before it: median "
              f"{statistics.median(d / p for d, p in zip(walls['dask'], walls['pool'])):5.2f} ×")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--reservoirs", type=int, default=1000)
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--scaling", action="store_true")
    arguments = parser.parse_args(argv)
    count, samples, jobs = arguments.reservoirs, arguments.samples, arguments.jobs
    try:
        import dask.distributed  # noqa: F401
        on_dask = True
    except ImportError:
        on_dask = False
    with tempfile.TemporaryDirectory() as folder:
        table = Path(folder) / "reservoirs.csv"
        write_table(table, count)
        print(f"{count} synthetic reservoirs × {samples} samples × 100 years; {jobs} processes of "
              f"{os.cpu_count()} cores; medians of {arguments.runs} alternating runs")
        times: dict[str, list[float]] = {"serial": [], "pool": [], "dask": [], "dask closed": []}
        loads: list[float] = []
        first_closed: list[float] = []
        if on_dask:  # the process's first local cluster, which starts the helper that forks it
            timed(table, Path(folder) / "pool-first", samples, jobs=jobs)
            first = timed(table, Path(folder) / "dask-first", samples, first_closed, dask_local=jobs)
        for run in range(arguments.runs):
            loads.append(os.getloadavg()[0])
            times["serial"].append(serial(table, samples))
            times["pool"].append(timed(table, Path(folder) / f"pool-{run}", samples, jobs=jobs))
            if on_dask:
                times["dask"].append(timed(table, Path(folder) / f"dask-{run}", samples, times["dask closed"],
                                           dask_local=jobs))
            loads.append(os.getloadavg()[0])
        median = {k: statistics.median(v) for k, v in times.items() if v}
        work = median["serial"] / jobs

        def overhead(seconds: float) -> float:
            return (seconds - work) / count * 1e3

        print(f"  serial loop (the work alone)      {median['serial']:8.2f} s = {median['serial'] / count * 1e3:6.2f} ms"
              f" per reservoir; its share on {jobs} processes {work:6.2f} s")
        print(f"  local pool, {jobs:2d} processes          {median['pool']:8.2f} s; overhead "
              f"{overhead(median['pool']):6.2f} ms per reservoir (runs: "
              f"{', '.join(f'{overhead(t):.2f}' for t in times['pool'])})")
        if on_dask:
            print(f"  local Dask cluster, {jobs:2d} workers     {median['dask']:8.2f} s; overhead "
                  f"{overhead(median['dask']):6.2f} ms per reservoir (runs: "
                  f"{', '.join(f'{overhead(t):.2f}' for t in times['dask'])}); "
                  f"{median['dask'] / median['pool']:5.2f} × the pool's time (cluster start included)")
            paired = statistics.median(d / p for d, p in zip(times["dask"], times["pool"]))
            print(f"    each run against the pool's before it: median {paired:5.2f} ×")
            print(f"    until the cluster has closed      {median['dask closed']:8.2f} s; "
                  f"{median['dask closed'] / median['pool']:5.2f} × the pool's time")
            print(f"    the process's first cluster       {first:8.2f} s; {first / median['pool']:5.2f} × the "
                  f"pool's time (until closed {first_closed[0]:.2f} s)")
        else:
            print("  local Dask cluster: dask.distributed is not installed")
        print(f"  load average (1 min) during the runs: median {statistics.median(loads):.1f}, "
              f"{min(loads):.1f} … {max(loads):.1f}")
        commands(table, Path(folder), samples, jobs, arguments.runs, on_dask)
        if arguments.scaling:
            subset = min(count // 2, 150)
            small = Path(folder) / "subset.csv"
            with open(table, encoding="utf-8") as source, open(small, "w", encoding="utf-8") as target:
                for i, line in enumerate(source):
                    if i > subset:
                        break
                    target.write(line)
            print(f"  scaling of the pool on {subset} reservoirs")
            base = None
            for n in sorted({1, 2, 4, 8, os.cpu_count() or 1}):
                t = timed(small, Path(folder) / f"scale-{n}", samples, jobs=n)
                base = base or t * n
                print(f"    {n:2d} processes: {t:7.1f} s, ×{base / t:5.2f} = {base / t / n:4.2f} × processes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
