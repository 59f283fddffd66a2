"""Throughput of the native routing pass, beside the same library before the
curve-segment cache and before the trials decided without evaluation, the
same pass as a plain Python loop and that loop compiled with Numba.

Run against a build, e.g.:
    PYTHONPATH=$(scripts/dev-build NAME) .venv/bin/python bench/bench_ravonel.py [--quick]

Prints steps per second for 10^3 ... 10^6 steps, curves of 5, 50 and 5000
points, one and three regimes, with and without band limits. "native" calls
the library through ctypes on prepared arguments, "wrapper" through
ravonel.route_pass (argument checks, conversions and output arrays included).
The "before" columns are the libraries of the revisions given by --before
(default: the last one before the segment cache, and the last one before
the trials decided without evaluation), built from git into a temporary
directory for this run and timed in turns with today's; their outputs must
agree with today's bit for bit. The plain Python loop runs
only at 10^3 steps; its rate is taken as constant per step for the larger
counts (marked "~"). Goals: at least 3 * 10^6 steps/s for a 50-point curve
with one regime and 10^6 steps/s for a 5000-point curve with three regimes
and bands, cost linear in steps, at least 30x the Python loop, not slower
than Numba.

The headline peer is the one an engineer would write for this routing: the
segment-walk router of bench/routing_peer.py compiled with Numba (the
storage-outflow relation built once per call, one exact linear solve per
step), on the same curve, outflow row, band limits and start (one regime
only; it has no rise steps, so its work per step is the routing alone). The
Numba build of the reference model, a bisection of up to 200 iterations per
step, is shown beside it as before.
"""

from __future__ import annotations

import argparse
import ctypes
import importlib.util
import io
import math
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

import numpy as np

import ravonel

sys.path.insert(0, str(Path(__file__).resolve().parent))
import routing_peer  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
STEP_COUNTS = (1_000, 10_000, 100_000, 1_000_000)
CURVE_POINTS = (5, 50, 5000)
PYTHON_STEPS = 1_000
# The last revisions before the library kept curve segments between lookups,
# and before its solvers decided trials far from the fixed point without
# evaluating them.
BEFORE_REVISIONS = ("c4126912cfa660f972807c09eb2cb7f2c2bcde3a",
                    "034e0d889d5922f2a25b8beff7cdd8722e8e21d7")


def load_model():
    path = ROOT / "tests" / "ravonel" / "reference_pass.py"
    loader_spec = importlib.util.spec_from_file_location("ravonel_reference_pass", path)
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module


def reservoir(n_curve: int, n_regimes: int, bands: bool, n_steps: int) -> dict:
    """A reservoir of 1e8 storage units over 50 m of level with periodic floods."""
    depth = np.linspace(0.0, 1.0, n_curve)
    level = 100.0 + 50.0 * depth
    storage = 1e8 * depth**1.5 + 1e5 * depth
    table = np.array([6000.0 * depth**1.5 * (1.0 + 0.5 * r) for r in range(n_regimes)])
    t = np.arange(n_steps)
    inflow = 800.0 + 4000.0 * np.sin(2.0 * math.pi * t / 500.0).clip(0.0) ** 2
    return {
        "inflow": inflow, "dt": np.full(n_steps, 3600.0),
        "curve_storage": storage, "curve_level": level, "outflow_table": table,
        "regime_levels": np.array([120.0, 135.0][: n_regimes - 1]),
        "start_storage": float(storage[n_curve // 5]),
        "start_level": float(level[n_curve // 5]),
        "limit_levels": np.array([110.0, 125.0, 140.0] if bands else []),
        "limit_outflows": np.array([2500.0, 4000.0, 6000.0, 9000.0] if bands else []),
        "rise_steps": 10, "max_outflow": 1e5,
        # Without band limits the steps after the rise use the plain solver.
        "uncapped_after_rise": False, "cap_table_points": False,
    }


def build_library(revision: str, into: Path) -> Path:
    """The ravonel library of a git revision, built (Release) under `into`."""
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", revision, "ravonel"],
                             capture_output=True, check=True).stdout
    source = into / "source"
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        tar.extractall(source, filter="data")
    try:
        import cmake  # noqa: F401
        command = [sys.executable, "-m", "cmake"]
    except ImportError:
        command = [shutil.which("cmake") or "cmake"]
    build = into / "build"
    for arguments in (["-S", str(source / "ravonel"), "-B", str(build),
                       "-DCMAKE_BUILD_TYPE=Release"], ["--build", str(build)]):
        subprocess.run([*command, *arguments], capture_output=True, check=True)
    for name in ("libravonel.so", "libravonel.dylib", "ravonel.dll"):
        if (build / name).is_file():
            return build / name
    raise FileNotFoundError(f"no library in {build}")


def native_pass(case: dict, library: Path | None = None):
    """A zero-argument callable running the export on prepared arrays."""
    path = library if library is not None else ravonel.library_path()
    function = ctypes.CDLL(str(path)).rvl_route_pass_bound_v1
    function.restype = ctypes.c_int32
    n = len(case["inflow"])
    outputs = [np.zeros(n), np.zeros(n), np.zeros(n), np.zeros(n, dtype=np.int32)]
    arrays = {k: np.ascontiguousarray(case[k], dtype=np.float64)
              for k in ("inflow", "dt", "curve_storage", "curve_level", "regime_levels",
                        "limit_levels", "limit_outflows")}
    table = np.ascontiguousarray(case["outflow_table"], dtype=np.float64)
    p = ctypes.c_void_p
    u64 = ctypes.c_uint64
    args = (
        p(arrays["inflow"].ctypes.data), u64(n),
        p(arrays["curve_level"].ctypes.data), u64(len(arrays["curve_storage"])),
        p(arrays["curve_storage"].ctypes.data),
        p(table.ctypes.data), u64(table.shape[0]),
        p(arrays["regime_levels"].ctypes.data), u64(len(arrays["regime_levels"])),
        ctypes.c_double(case["start_storage"]), ctypes.c_double(case["start_level"]),
        p(arrays["limit_levels"].ctypes.data), u64(len(arrays["limit_levels"])),
        p(arrays["limit_outflows"].ctypes.data), u64(len(arrays["limit_outflows"])),
        p(arrays["dt"].ctypes.data), u64(n),
        u64(case["rise_steps"]), ctypes.c_double(case["max_outflow"]),
        ctypes.c_int32(int(case["uncapped_after_rise"])),
        ctypes.c_int32(int(case["cap_table_points"])),
        *(p(o.ctypes.data) for o in outputs))

    keep_alive = (arrays, table, outputs)  # args hold raw addresses into these

    def call():
        status = function(*args)
        assert status == 0 and keep_alive, status

    return call, outputs


def wrapper_pass(case: dict):
    """A zero-argument callable running the pass through ravonel.route_pass,
    and a callable giving the outputs of its last run."""
    last = []

    def call():
        last[:] = ravonel.route_pass(
            case["inflow"], case["dt"], case["curve_storage"], case["curve_level"],
            case["outflow_table"], start_storage=case["start_storage"],
            start_level=case["start_level"], regime_levels=case["regime_levels"],
            limit_levels=case["limit_levels"], limit_outflows=case["limit_outflows"],
            rise_steps=case["rise_steps"], max_outflow=case["max_outflow"],
            uncapped_after_rise=case["uncapped_after_rise"],
            cap_table_points=case["cap_table_points"])

    return call, lambda: list(last)


def model_pass(route, case: dict):
    n = len(case["inflow"])
    outputs = [np.zeros(n), np.zeros(n), np.zeros(n), np.zeros(n, dtype=np.int32)]
    args = (case["inflow"], case["curve_level"], case["curve_storage"],
            np.ascontiguousarray(case["outflow_table"]), case["regime_levels"],
            case["start_storage"], case["start_level"], case["limit_levels"],
            case["limit_outflows"], case["dt"], case["rise_steps"], case["max_outflow"],
            bool(case["uncapped_after_rise"]), bool(case["cap_table_points"]), *outputs)

    def call():
        status = route(*args)
        assert status == 0, status

    return call, outputs


def walk_pass(route, case: dict):
    """A zero-argument callable running the segment-walk peer on the case's
    first outflow row, or None for several regimes."""
    if case["outflow_table"].shape[0] != 1:
        return None
    n = len(case["inflow"])
    outputs = (np.zeros(n), np.zeros(n), np.zeros(n))
    level = np.ascontiguousarray(case["curve_level"], dtype=np.float64)
    storage = np.ascontiguousarray(case["curve_storage"], dtype=np.float64)
    row = np.ascontiguousarray(case["outflow_table"][0], dtype=np.float64)
    bands = (np.asarray(case["limit_levels"], dtype=np.float64), np.asarray(case["limit_outflows"], dtype=np.float64))
    inflow = np.ascontiguousarray(case["inflow"], dtype=np.float64)
    dt = float(case["dt"][0])

    def call():
        route(level, storage, level, row, *bands, case["start_level"], inflow, dt, *outputs)

    return call


def rate(call, n_steps: int, min_seconds: float) -> float:
    """Best steps per second over repeated calls lasting at least min_seconds."""
    return rates([call], n_steps, min_seconds)[0]


def rates(calls, n_steps: int, min_seconds: float) -> list[float]:
    """rate() of each call, timed in turns so that all see the same machine load."""
    best = [math.inf] * len(calls)
    spent = 0.0
    runs = 0
    while spent < min_seconds * len(calls) or runs < 3:
        for k, call in enumerate(calls):
            start = time.perf_counter()
            call()
            elapsed = time.perf_counter() - start
            best[k] = min(best[k], elapsed)
            spent += elapsed
        runs += 1
        if runs >= 3 and spent > 10 * min_seconds * len(calls):
            break
    return [n_steps / b for b in best]


def same_outputs(first, second) -> bool:
    return all(a.tobytes() == b.tobytes() for a, b in zip(first, second))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter timings, up to 10^5 steps")
    parser.add_argument("--before", action="append", metavar="REV",
                        help="git revision timed beside today's library; may be given "
                             "more than once ('' for none; default "
                             + ", ".join(r[:12] for r in BEFORE_REVISIONS) + ")")
    options = parser.parse_args()
    step_counts = STEP_COUNTS[:3] if options.quick else STEP_COUNTS
    min_seconds = 0.05 if options.quick else 0.2

    model = load_model()
    python_route = model.build()
    try:
        import numba
    except ImportError:
        numba_route = walk_route = None
    else:
        numba_route = model.build(numba.njit(cache=False))
        walk_route = routing_peer.build(numba.njit(cache=False))

    revisions = [r for r in (options.before or BEFORE_REVISIONS) if r]
    scratch = tempfile.TemporaryDirectory(prefix="ravonel-before-")
    befores = []  # (revision, library or None)
    for k, revision in enumerate(revisions):
        try:
            befores.append((revision, build_library(revision, Path(scratch.name) / str(k))))
        except (OSError, subprocess.CalledProcessError) as error:
            print(f"before: revision {revision} not built ({error}); column left empty")
            befores.append((revision, None))

    print(f"library: {ravonel.library_path()}")
    for revision, library in befores:
        print(f"before:  {library if library is not None else '-'} (revision {revision[:12]})")
    before_heads = "".join(f" {revision[:10]:>12} {'x':>5}" for revision, _ in befores)
    print(f"{'curve':>5} {'reg':>3} {'bands':>5} {'steps':>9} {'native/s':>12} {'wrapper/s':>12}"
          f"{before_heads} {'walk/s':>12} {'x walk':>7} {'numba/s':>12} {'python/s':>11} {'x python':>9} "
          f"{'x numba':>8}")
    summary = {}
    for n_curve in CURVE_POINTS:
        for n_regimes in (1, 3):
            for bands in (False, True):
                small = reservoir(n_curve, n_regimes, bands, PYTHON_STEPS)
                python_call, python_out = model_pass(python_route, small)
                python_rate = rate(python_call, PYTHON_STEPS, 0.0)
                native_call, native_out = native_pass(small)
                native_call()
                if not all(np.array_equal(a, b) for a, b in zip(native_out, python_out)):
                    raise SystemExit("native and Python passes disagree")
                if numba_route is not None:
                    model_pass(numba_route, small)[0]()  # compile outside the timing
                    walk_call = walk_pass(walk_route, small)
                    if walk_call is not None:
                        walk_call()
                for n_steps in step_counts:
                    case = reservoir(n_curve, n_regimes, bands, n_steps)
                    native_call, native_out = native_pass(case)
                    wrapper_call, wrapper_out = wrapper_pass(case)
                    others = [(native_pass(case, library) if library is not None else None)
                              for _, library in befores]
                    timed = rates([native_call, wrapper_call]
                                  + [o[0] for o in others if o is not None], n_steps, min_seconds)
                    native_rate, wrapper_rate = timed[0], timed[1]
                    found = iter(timed[2:])
                    before_rates = [next(found) if o is not None else math.nan for o in others]
                    if not same_outputs(native_out, wrapper_out()):
                        raise SystemExit("the library and its wrapper disagree")
                    for (revision, _), other in zip(befores, others):
                        if other is not None and not same_outputs(native_out, other[1]):
                            raise SystemExit(f"the library and revision {revision} disagree")
                    before_rate = before_rates[0] if before_rates else math.nan
                    before_cells = "".join(f" {r:>12,.0f} {native_rate / r:>5.2f}"
                                           for r in before_rates)
                    numba_rate = (rate(model_pass(numba_route, case)[0], n_steps, min_seconds)
                                  if numba_route is not None else math.nan)
                    walk_call = walk_pass(walk_route, case) if walk_route is not None else None
                    walk_rate = rate(walk_call, n_steps, min_seconds) if walk_call is not None else math.nan
                    mark = " " if n_steps == PYTHON_STEPS else "~"
                    print(f"{n_curve:>5} {n_regimes:>3} {'yes' if bands else 'no':>5} "
                          f"{n_steps:>9} {native_rate:>12,.0f} {wrapper_rate:>12,.0f}"
                          f"{before_cells} {walk_rate:>12,.0f} {native_rate / walk_rate:>7.2f} "
                          f"{numba_rate:>12,.0f} "
                          f"{mark}{python_rate:>10,.0f} {native_rate / python_rate:>9.0f} "
                          f"{native_rate / numba_rate:>8.2f}")
                    summary[(n_curve, n_regimes, bands, n_steps)] = (
                        native_rate, numba_rate, python_rate, before_rate, wrapper_rate,
                        before_rates, walk_rate)

    largest = step_counts[-1]
    print()
    for key, goal, label in (((50, 1, False, largest), 3_000_000, "50-point curve, one regime"),
                             ((5000, 3, True, largest), 1_000_000,
                              "5000-point curve, three regimes, bands")):
        now, wrapped, thens = summary[key][0], summary[key][4], summary[key][5]
        earlier = ", ".join(f"{revision[:10]} {then:,.0f} ({now / then:.2f}x)"
                            for (revision, _), then in zip(befores, thens))
        print(f"{label}, {largest:,} steps: {now:,.0f} steps/s, through route_pass "
              f"{wrapped:,.0f}; before: {earlier or '-'} (goal >= {goal:,})")
    linear = summary[(50, 1, False, step_counts[0])][0] / summary[(50, 1, False, largest)][0]
    print(f"per-step cost at {largest:,} vs {step_counts[0]:,} steps: {linear:.2f}x "
          f"(1.00 = linear in steps)")
    for n_curve in CURVE_POINTS:
        print(f"  {n_curve:>5} curve points: {summary[(n_curve, 1, False, largest)][0]:>12,.0f}"
              " steps/s")
    ratios = [v[0] / v[2] for v in summary.values()]
    versus_numba = [v[0] / v[1] for v in summary.values()]
    for k, (revision, _) in enumerate(befores):
        versus = [v[0] / v[5][k] for v in summary.values()]
        print(f"native vs {revision[:10]}: {min(versus):.2f}x ... {max(versus):.2f}x")
    overhead = [v[0] / v[4] for v in summary.values()]
    print(f"native vs through route_pass: {min(overhead):.2f}x ... {max(overhead):.2f}x "
          "(the wrapper's own cost per call)")
    print(f"native vs plain Python: {min(ratios):,.0f}x ... {max(ratios):,.0f}x (goal >= 30x)")
    versus_walk = [v[0] / v[6] for v in summary.values() if not math.isnan(v[6])]
    if versus_walk:
        print(f"native vs the Numba segment-walk peer (one regime): {min(versus_walk):.2f}x ... "
              f"{max(versus_walk):.2f}x (steps/s; below 1 the peer is faster)")
    print(f"native vs the Numba build of the bisection model: {min(versus_numba):.2f}x ... "
          f"{max(versus_numba):.2f}x (goal >= 1x)")


if __name__ == "__main__":
    main()
