"""The projection's uncertainty in one call against one projection call per
sample, and against the peers a numerics engineer would write.

Goals:
- 10,000 samples of 100 years cost per sample (one thread) at most 1/20 of a
  single projection call (backend function, Python result included);
- thread scaling at least 0.6 × the thread count up to 8 threads;
- per sample on one thread at most 1.5× the Numba peer on the worked
  example, 2× on a 5,000-point curve (100 and 1,000 years);
- 15-thread efficiency at 10^5 samples at least 0.8 on the worked example
  and 0.9 on the 5,000-point curve.

The first part runs on the worked-example reservoir and on a 1,000-point
curve against single calls. The second part ("peers") runs each case against:
- numba: the yearly chain compiled with numba (trap efficiency, Miller's
  density, the trapped mass and the full year, exactly as the projection
  computes them) over the samples with prange, placing a year by a binary
  search over a table of h₀ against the deposited volume built once (the
  area-reduction trials of the candidate scan, and the area-increment volume
  below their smallest), then numpy's percentiles and histogram;
- pool: a multiprocessing.Pool of single projection calls, the samples in
  4 chunks per process, the percentiles in the parent with numpy (the
  single projection has no density factor for a mixture, so its samples
  multiply the load and the inflow only: the same work per sample).
All three read the same factors. Each figure is the median of alternating
runs (--runs, default 5), per sample on one thread and as efficiency
(one thread's time per sample / (threads × the time per sample on that many
threads)) on 2, 4, 8 and 15 threads; the machine's load average is printed
with each case. The thread runs take 10^5 samples where that is quick enough
(--budget seconds a run, default 3) and fewer otherwise (--samples N takes N
for ours and numba whatever the time); the counts are printed.

    PYTHONPATH=... python bench/bench_uncertainty.py [--quick] [--peers-only] [--runs N] [--budget S] [--samples N]

--quick takes 2,000 samples and 1,000 single calls instead of 10,000 each in
the first part, and 3 runs with a budget of 1 s in the second.
"""

from __future__ import annotations

import base64
import math
import multiprocessing
import os
import statistics
import sys
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numba  # noqa: E402
import numpy as np  # noqa: E402

import _corvane  # noqa: E402
from sediment_backend import curve as C  # noqa: E402
from sediment_backend import empirical as E  # noqa: E402
from sediment_backend.projection import project_sedimentation, project_uncertainty  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
# h₀ of a volume: _interp(volumes, h0s, v), a binary search in ascending volumes, linear in between.
from bench_empirical import SCAN_POINTS, _interp, _numba_hoisted_scan, candidates  # noqa: E402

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


# ------------------------------------------------------------------ peers

PERCENTILES = [5, 25, 50, 75, 95]
# Lara and Pemberton's W₁ and K (kg/m³) of clay, silt and sand, operation type 1.
W1 = (416.0, 1120.0, 1550.0)
K = (256.0, 91.0, 0.0)
BRUNE_A, BRUNE_B = 97.0, 6.42


@numba.njit(parallel=True, cache=False)
def _numba_samples(c0, load, inflow, w1, k, years, every, dead, lm, im, dm, reduction_v, reduction_h, increment_v,
                   increment_h, remaining, elevation, half_life, dead_year):
    has_dead = not math.isnan(dead)
    for s in numba.prange(len(lm)):
        sample_load, sample_inflow = load * lm[s], inflow * im[s]
        sw1, sk = w1 * dm[s], k * dm[s]
        mass, previous, full, hl, dy, r = 0.0, 0.0, False, 0, 0, 0
        for t in range(1, years + 1):
            left = c0 - previous
            x = (left if left > 0.0 else 0.0) / sample_inflow
            te = min(max(BRUNE_A * (1.0 - 2.0 * math.exp(-BRUNE_B * x**0.35)) / 100.0, 0.0), 1.0)
            trapped = sample_load * te
            w = (sw1 if t == 1 else sw1 + 0.4343 * sk * (t / (t - 1.0) * math.log(t) - 1.0)) / 1000.0
            if not full and (mass + trapped) / w >= c0:
                before, brought = mass / w, trapped / w
                room = c0 - before if before < c0 else 0.0
                mass += (min(room / brought, 1.0) if brought > 0.0 else 0.0) * trapped
                full = True
            elif not full:
                mass += trapped
            volume = c0 if full else mass / w
            if hl == 0 and 100.0 * volume / c0 >= 50.0:
                hl = t
            report = t % every == 0 or t == years
            h = math.nan
            if full:
                if has_dead and dy == 0:
                    dy = t
            elif report or (has_dead and dy == 0):
                if volume < reduction_v[0]:
                    h = _interp(increment_v, increment_h, volume)
                else:
                    h = _interp(reduction_v, reduction_h, volume)
                if has_dead and dy == 0 and h >= dead:
                    dy = t
            if report:
                remaining[s, r] = 0.0 if full else c0 - volume
                elevation[s, r] = h
                r += 1
            previous = volume
        half_life[s] = hl
        dead_year[s] = dy


def summaries(remaining, elevation, half_life, dead_year, years, every, dead):
    """The analysis's summaries with numpy: percentiles per reporting year, the half-life's band and histogram."""
    report_years = [min((k + 1) * every, years) for k in range(remaining.shape[1])]
    out = {"remaining": np.percentile(remaining, PERCENTILES, axis=0), "elevation": []}
    for k in range(elevation.shape[1]):
        column = elevation[:, k]
        placed = column[~np.isnan(column)]
        out["elevation"].append(np.percentile(placed, PERCENTILES) if len(placed) else None)
    out["half_life"] = np.percentile(np.where(half_life > 0, half_life, np.inf), PERCENTILES)
    out["histogram"] = np.histogram(half_life[half_life > 0], bins=np.arange(0.5, years + every, every))[0]
    if not math.isnan(dead):
        out["dead_share"] = [np.mean((dead_year >= 1) & (dead_year <= y)) for y in report_years]
    return out


class NumbaPeer:
    """The yearly chain with table-lookup placement; the table is built once per reservoir."""

    def __init__(self, case):
        self.case = case
        e, a, c = (np.asarray(x, dtype=np.float64) for x in C.curve_arrays(case["curve"]))
        level = case["level"]
        shape = E.TYPE_CURVES[E.classify_reservoir(case["curve"], level).reservoir_type]
        h0s = candidates(e, level, SCAN_POINTS)
        volumes, valid = _numba_hoisted_scan(e, a, c, level, h0s, *shape)
        order = np.argsort(volumes[valid], kind="stable")
        self.reduction = (np.ascontiguousarray(volumes[valid][order]), np.ascontiguousarray(h0s[valid][order]))
        grid = np.linspace(e[0], level, SCAN_POINTS)
        self.increment = (np.interp(grid, e, c) + 100.0 * np.interp(grid, e, a) * (level - grid), grid)
        self.c0 = float(np.interp(level, e, c))
        fractions = [DENSITY["clay_fraction"], DENSITY["silt_fraction"], DENSITY["sand_fraction"]]
        self.w1 = float(np.dot(fractions, W1))
        self.k = float(np.dot(fractions, K))

    def run(self, lm, im, dm, threads):
        numba.set_num_threads(threads)
        case = self.case
        n, years, every = len(lm), case["years"], case["every"]
        reports = -(-years // every)
        remaining, elevation = np.empty((n, reports)), np.empty((n, reports))
        half_life, dead_year = np.empty(n, dtype=np.int64), np.empty(n, dtype=np.int64)
        dead = case["dead"] if case["dead"] is not None else math.nan
        _numba_samples(self.c0, case["load"], case["inflow"], self.w1, self.k, years, every, dead, lm, im, dm,
                       *self.reduction, *self.increment, remaining, elevation, half_life, dead_year)
        return summaries(remaining, elevation, half_life, dead_year, years, every, dead)


def projection_arguments(case):
    arguments = dict(normal_level_m=case["level"], annual_sediment_load_wan_t=case["load"],
                     annual_inflow_wan_m3=case["inflow"], years=case["years"], report_every_years=case["every"],
                     **DENSITY)
    if case["dead"] is not None:
        arguments["dead_storage_level_m"] = case["dead"]
    return arguments


def ours(case, lm, im, dm, threads):
    return project_uncertainty(case["curve"], **projection_arguments(case), samples=len(lm), load_multipliers=lm,
                               inflow_multipliers=im, density_multipliers=dm, threads=threads)


# What a pool process keeps: the case and the factors (set before the pool forks).
_POOL = {}


def _pool_chunk(bounds):
    case, (lm, im) = _POOL["case"], _POOL["factors"]
    arguments = projection_arguments(case)
    every, years = case["every"], case["years"]
    report_years = [min((k + 1) * every, years) for k in range(-(-years // every))]
    remaining, elevation, half_life, dead_year = [], [], [], []
    for s in range(*bounds):
        p = project_sedimentation(case["curve"], **dict(arguments, annual_sediment_load_wan_t=case["load"] * lm[s],
                                                        annual_inflow_wan_m3=case["inflow"] * im[s]))
        rows = [p.rows[y - 1] for y in report_years]
        remaining.append([r.remaining_capacity_wan_m3 for r in rows])
        elevation.append([math.nan if r.new_zero_elevation_m is None else r.new_zero_elevation_m for r in rows])
        half_life.append(p.half_life_year or 0)
        dead_year.append(p.dead_storage_year or 0)
    return remaining, elevation, half_life, dead_year


def pool_run(pool, processes, n):
    case = _POOL["case"]
    edges = np.linspace(0, n, 4 * processes + 1).astype(int)
    parts = pool.map(_pool_chunk, list(zip(edges[:-1], edges[1:])))
    remaining, elevation, half_life, dead_year = (np.concatenate([np.asarray(p[i]) for p in parts]) for i in range(4))
    dead = case["dead"] if case["dead"] is not None else math.nan
    return summaries(remaining, elevation, half_life, dead_year, case["years"], case["every"], dead)


def load_average():
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


def check_agreement(case, peer, factors):
    """The peer computes what we compute: the chain's values equal, h₀ near ours (the table interpolates)."""
    lm, im, dm = (f[:2000] for f in factors)
    mine = ours(case, lm, im, dm, 4)
    theirs = peer.run(lm, im, dm, 4)
    remaining = np.array([[r["remaining_capacity_wan_m3"][f"P{q}"] for q in PERCENTILES] for r in mine["reports"]])
    chain = np.max(np.abs(remaining - theirs["remaining"].T)) / case["c0"]
    h_mine = np.array([[r["new_zero_elevation_m"][f"P{q}"] for q in PERCENTILES] for r in mine["reports"]], float)
    h_peer = np.array([e if e is not None else [math.nan] * 5 for e in theirs["elevation"]], float)
    return chain, np.nanmax(np.abs(h_mine - h_peer))


def sample_count(per_sample, threads, budget):
    """10^5 samples where a run takes at most `budget` seconds, else fewer (at least 8 per thread)."""
    return int(min(100_000, max(8 * threads, budget * threads / per_sample)))


def peer_case(case, runs, budget, thread_counts, forced=None):
    print(f"{case['label']}: {case['years']:,} years, reports every {case['every']}  ({load_average()})")
    factors = [np.ascontiguousarray(v) for v in
               project_uncertainty(case["curve"], **projection_arguments(case), samples=100_000, seed=0,
                                   threads=max(thread_counts))["multipliers"].values()]
    peer = NumbaPeer(case)
    chain, h0 = check_agreement(case, peer, factors)
    print(f"  agreement with the numba peer over 2,000 samples: remaining capacity {chain:.1e} of C₀, "
          f"h₀ within {h0:.2e} m (its table interpolates)")
    # Costs per sample on one thread, from a short run, to size the runs.
    quick = {"ours": seconds(lambda: ours(case, *(f[:500] for f in factors), 1)) / 500,
             "numba": seconds(lambda: peer.run(*(f[:500] for f in factors), 1)) / 500}
    _POOL["case"], _POOL["factors"] = case, (factors[0], factors[1])
    start = time.perf_counter()
    _pool_chunk((0, 20))
    quick["pool"] = (time.perf_counter() - start) / 20
    counts = {(name, t): sample_count(cost, t, budget) for name, cost in quick.items() for t in thread_counts}
    if forced:
        counts.update({(name, t): forced for name in ("ours", "numba") for t in thread_counts})
    context = multiprocessing.get_context("fork")
    pools = {t: context.Pool(t) for t in thread_counts}
    try:
        for t, pool in pools.items():
            pool_run(pool, t, 4 * t)  # warm: every process imports and builds its first projection
        times = {key: [] for key in counts}
        for _ in range(runs):
            for t in thread_counts:
                for name in ("ours", "numba", "pool"):
                    n = counts[(name, t)]
                    if name == "ours":
                        elapsed = seconds(lambda: ours(case, *(f[:n] for f in factors), t))
                    elif name == "numba":
                        elapsed = seconds(lambda: peer.run(*(f[:n] for f in factors), t))
                    else:
                        elapsed = seconds(lambda: pool_run(pools[t], t, n))
                    times[(name, t)].append(elapsed / n)
    finally:
        for pool in pools.values():
            pool.terminate()
            pool.join()
    per = {key: statistics.median(v) for key, v in times.items()}
    one = {name: per[(name, 1)] for name in quick}
    print(f"  per sample, one thread: ours {one['ours'] * 1e6:8.2f} µs, numba {one['numba'] * 1e6:8.2f} µs, "
          f"pool {one['pool'] * 1e6:8.1f} µs  ->  ours / numba {one['ours'] / one['numba']:5.2f}, "
          f"ours / pool {one['ours'] / one['pool']:6.3f}")
    print(f"  {'threads':>7} {'samples (ours, numba, pool)':>30} {'ours µs':>9} {'numba µs':>9} {'pool µs':>9}"
          f" {'eff ours':>8} {'eff numba':>9} {'eff pool':>8} {'x numba':>8} {'x pool':>7}")
    for t in thread_counts:
        if t == 1:
            continue
        us = {name: per[(name, t)] * 1e6 for name in quick}
        eff = {name: one[name] / (t * per[(name, t)]) for name in quick}
        samples = ", ".join(f"{counts[(name, t)]:,}" for name in quick)
        print(f"  {t:7d} {samples:>30} {us['ours']:9.3f} {us['numba']:9.3f} {us['pool']:9.2f}"
              f" {eff['ours']:8.2f} {eff['numba']:9.2f} {eff['pool']:8.2f}"
              f" {us['ours'] / us['numba']:8.2f} {us['ours'] / us['pool']:7.3f}")
    print(f"  ({load_average()} at the end)")


def peer_cases():
    worked = C.make_curve(*WORKED)
    z, a, v, level = synthetic(5000)
    long_curve = C.make_curve(z, a, v)
    c0 = float(np.interp(level, z, v))
    base = dict(curve=worked, level=108.0, load=1.5, inflow=520.0, years=100, every=10, dead=None, c0=104.0)
    return [
        dict(base, label="worked example (6 points)"),
        dict(base, label="worked example, dead level 104 m", dead=104.0),
        dict(label="5,000-point curve", curve=long_curve, level=level, load=c0 / 60.0, inflow=c0 * 2.0, years=100,
             every=10, dead=None, c0=c0),
        dict(label="5,000-point curve, 1,000 years", curve=long_curve, level=level, load=c0 / 600.0,
             inflow=c0 * 2.0, years=1000, every=10, dead=None, c0=c0),
    ]


def option(argv, name, default, kind):
    return kind(argv[argv.index(name) + 1]) if name in argv else default


def main(argv):
    quick = "--quick" in argv
    runs = option(argv, "--runs", 3 if quick else 5, int)
    budget = option(argv, "--budget", 1.0 if quick else 3.0, float)
    if "--peers-only" not in argv:
        today(quick)
    cores = os.cpu_count() or 1
    thread_counts = [t for t in (1, 2, 4, 8, 15) if t <= cores]
    print(f"peers: medians of {runs} alternating runs on {cores} cores")
    for case in peer_cases():
        peer_case(case, runs, budget, thread_counts, option(argv, "--samples", None, int))
    return 0


def today(quick):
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


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
