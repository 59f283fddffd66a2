"""solve_empirical_area_reduction with the default 4000 scan points.

Times the solver on the worked example and on synthetic curves of 50, 500 and
5,000 points, measures its peak memory, and runs two other formulations of
the same method side by side:

- numpy: the method as it usually looks in Python, one vectorised trial per
  candidate (np.unique for the levels, np.interp, the type curve, the capped
  cumulative volume as a running minimum);
- numba: the same trial loop compiled with numba.njit;
- numba hoisted: the per-level values (levels, their original area and
  capacity and relative sediment area) computed once per solve, each trial
  then one compiled pass over the levels above h₀.

They must reach the same answers as the solver (checked before timing).
Beside the solver ("ours") runs its reference scan ("today": every candidate
through the plain trial kernel, kept for the tests), where the module has one.
A second table times curves of 100,000 and 1,000,000 points through the
plug-in's "distribution.empirical" operation.
Prints figures; asserts nothing.

    PYTHONPATH=... python bench/bench_empirical.py [repeats]
"""

from __future__ import annotations

import math
import os
import resource
import statistics
import subprocess
import sys
import time
import tracemalloc

# Idle BLAS threads spinning after np.polyfit would compete with the timed calls.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numba  # noqa: E402
import numpy as np  # noqa: E402

from sediment_backend import curve as C  # noqa: E402
from sediment_backend import empirical as E  # noqa: E402
from sediment_backend.models import (  # noqa: E402
    DistributionResult,
    DistributionRow,
    EmpiricalAreaReductionResult,
    ReservoirClassification,
)

SCAN_POINTS = 4000
RELATIVE_TOLERANCE = 1e-4
WORKED = ([100, 102, 104, 106, 108, 110], [0, 0.05, 0.12, 0.2, 0.3, 0.42], [0, 5, 22, 54, 104, 176], 108.0, 41.6617257)


def synthetic(points):
    """A bowl-shaped reservoir: area grows as depth^1.6, capacity is its trapezoidal integral."""
    z = np.linspace(300.0, 360.0, points)
    area = 25.0 * ((z - z[0]) / 60.0) ** 1.6
    capacity = np.concatenate([[0.0], np.cumsum(0.5 * (area[1:] + area[:-1]) * np.diff(z) * 100.0)])
    level = 300.0 + 60.0 * 0.83  # between curve points
    feasible = E.solve_empirical_area_reduction(C.make_curve(z.tolist(), area.tolist(), capacity.tolist()), level, 0.0)
    target = feasible.feasible_min_wan_m3 + 0.4 * (feasible.feasible_max_wan_m3 - feasible.feasible_min_wan_m3)
    return z.tolist(), area.tolist(), capacity.tolist(), level, target


CASES = {
    "worked example (6 points)": lambda: WORKED,
    "50 points": lambda: synthetic(50),
    "500 points": lambda: synthetic(500),
    "5,000 points": lambda: synthetic(5000),
}

# ------------------------------------------------------------------ shared plain-Python parts


def classify(e, c, level):
    keep = (e <= level + 1e-9) & (e > e[0]) & (c > 0)
    x, y = np.log(c[keep]), np.log(e[keep] - e[0])
    b, a = np.polyfit(x, y, 1)
    fitted = a + b * x
    ss_res, ss_tot = float(np.sum((y - fitted) ** 2)), float(np.sum((y - np.mean(y)) ** 2))
    r2 = 1.0 if ss_tot <= 1e-15 else 1.0 - ss_res / ss_tot
    t = 1 if b < 0.28 else 2 if b < 0.4 else 3 if b < 0.67 else 4
    return ReservoirClassification(
        reservoir_type=t, name=E.TYPE_NAMES[t], regression_slope_b=float(b), shape_exponent_m=1.0 / b, r_squared=r2
    )


def candidates(e, level, scan_points):
    eps = (level - e[0]) * 1e-7
    return np.unique(np.concatenate([np.linspace(e[0] + eps, level - eps, scan_points), e[(e > e[0]) & (e < level)]]))


def find_root(h0s, volumes, target, tolerance, evaluate):
    """Closest trial within the tolerance, else bisection of the highest bracket."""
    d = np.abs(volumes - target)
    best = int(np.argmin(d))
    if d[best] <= tolerance:
        return h0s[best]
    s = volumes - target
    brackets = np.nonzero(s[:-1] * s[1:] < 0)[0]
    if len(brackets) == 0:
        return None
    k = brackets[-1]
    left, right = (h0s[k], volumes[k]), (h0s[k + 1], volumes[k + 1])
    best = right if abs(right[1] - target) < abs(left[1] - target) else left
    for _ in range(100):
        h = 0.5 * (left[0] + right[0])
        vol, ok = evaluate(h)
        if not ok:
            left = (h, vol)
            continue
        if abs(vol - target) < abs(best[1] - target):
            best = (h, vol)
        if abs(vol - target) <= tolerance:
            return h
        if (left[1] - target) * (vol - target) <= 0:
            right = (h, vol)
        else:
            left = (h, vol)
    return best[0] if abs(best[1] - target) <= tolerance else None


def result(classification, e, a, c, level, target, t, fmin, fmax, h0, levels, sa, sv, total):
    rows = []
    for z, area, cap in zip(e.tolist(), a.tolist(), c.tolist()):
        if z <= level + 1e-10:
            s_a, s_v = float(np.interp(z, levels, sa)), float(np.interp(z, levels, sv))
        else:
            s_a, s_v = 0.0, total
        r_a, r_c = area - s_a, cap - s_v
        if r_a < -1e-7 or r_c < -1e-5:
            raise RuntimeError("经验面积缩减法生成了负面积或负库容，结果已拒绝输出。")
        rows.append(
            DistributionRow(
                elevation_m=z, original_area_km2=area, original_capacity_wan_m3=cap,
                sediment_area_km2=max(s_a, 0.0), sediment_volume_wan_m3=max(s_v, 0.0),
                revised_area_km2=max(r_a, 0.0), revised_capacity_wan_m3=max(r_c, 0.0),
            )
        )
    distribution = DistributionResult(
        method=f"经验面积缩减法-类型{t}", target_volume_wan_m3=target, computed_volume_wan_m3=total, rows=tuple(rows)
    )
    return EmpiricalAreaReductionResult(
        classification=classification, feasible_min_wan_m3=fmin, feasible_max_wan_m3=fmax,
        zero_capacity_elevation_m=h0, distribution=distribution, status="ok",
        message="计算完成，沉积面积、沉积体积和修正库容均通过边界检查。",
    )


def scan_each(trial, e, a, c, level, h0s, shape):
    """Volume and validity of every candidate, one trial call each."""
    volumes = np.empty_like(h0s)
    valid = np.empty(len(h0s), dtype=bool)
    for i, h in enumerate(h0s):
        _, _, _, volumes[i], violation = trial(e, a, c, level, h, shape)
        valid[i] = violation <= 1e-8
    return volumes, valid


def solve_with(trial, scan, curve, level, target):
    """The solver around trial(e, a, c, level, h0, (C, m1, m2)) -> (levels, sa, sv, total, violation)
    and scan(e, a, c, level, h0s, shape) -> (volumes, valid)."""
    e, a, c = (np.asarray(x, dtype=np.float64) for x in (curve.elevation_m, curve.area_km2, curve.capacity_wan_m3))
    classification = classify(e, c, level)
    t = classification.reservoir_type
    shape = E.TYPE_CURVES[t]
    h0s = candidates(e, level, SCAN_POINTS)
    volumes, valid = scan(e, a, c, level, h0s, shape)
    h0s, volumes = h0s[valid], volumes[valid]
    normal_capacity = float(np.interp(level, e, c))
    fmin, fmax = float(volumes.min()), max(normal_capacity, float(volumes.max()))
    tolerance = max(1e-6, max(1.0, target) * RELATIVE_TOLERANCE)

    def evaluate(h):
        *_, total, violation = trial(e, a, c, level, h, shape)
        return total, violation <= 1e-8

    h0 = find_root(h0s, volumes, target, tolerance, evaluate)
    levels, sa, sv, total, _ = trial(e, a, c, level, h0, shape)
    return result(classification, e, a, c, level, target, t, fmin, fmax, float(h0), levels, sa, sv, float(total))


# ------------------------------------------------------------------ numpy formulation


def numpy_trial(e, a, c, level, h0, shape):
    cc, m1, m2 = shape
    zb = e[0]
    extra = [h0] if zb <= h0 <= level else []
    levels = np.unique(np.concatenate([e[e <= level], [level], extra]))
    oa, oc = np.interp(levels, e, a), np.interp(levels, e, c)
    p = np.clip((levels - zb) / (level - zb), 0.0, 1.0)
    rel = cc * p**m1 * (1.0 - p) ** m2
    p0 = min(max((h0 - zb) / (level - zb), 0.0), 1.0)
    a0 = cc * p0**m1 * (1.0 - p0) ** m2
    if a0 <= 1e-15:
        inf = np.full_like(levels, np.inf)
        return levels, inf, inf, math.inf, math.inf
    sa = float(np.interp(h0, e, a)) / a0 * rel
    filled = levels <= h0 + 1e-10
    sa[filled] = oa[filled]
    violation = float(np.max(sa - oa))
    start = int(np.searchsorted(levels, h0))
    # capped running volume v[i] = min(v[i-1] + slice[i], oc[i]) as a running minimum
    slices = np.concatenate([[0.0], 0.5 * (sa[:-1] + sa[1:]) * np.diff(levels) * 100.0])
    sums = np.cumsum(slices[start:])
    sv = oc.copy()
    sv[start:] = sums + np.minimum.accumulate(oc[start:] - sums)
    return levels, sa, sv, float(sv[-1]), violation


# ------------------------------------------------------------------ numba formulation


@numba.njit(cache=False)
def _interp(x, y, at):
    n = len(x)
    if at <= x[0]:
        return y[0]
    if at >= x[n - 1]:
        return y[n - 1]
    j = np.searchsorted(x, at, side="right") - 1
    if x[j] == at:
        return y[j]
    return (y[j + 1] - y[j]) / (x[j + 1] - x[j]) * (at - x[j]) + y[j]


@numba.njit(cache=False)
def _interp_sorted(x, y, points, out):
    """np.interp for ascending points, walking the curve once."""
    n = len(x)
    j = 0
    for i in range(len(points)):
        at = points[i]
        if at <= x[0]:
            out[i] = y[0]
        elif at >= x[n - 1]:
            out[i] = y[n - 1]
        else:
            while x[j + 1] <= at:
                j += 1
            if x[j] == at:
                out[i] = y[j]
            else:
                out[i] = (y[j + 1] - y[j]) / (x[j + 1] - x[j]) * (at - x[j]) + y[j]


@numba.njit(cache=False)
def _relative(p, cc, m1, m2):
    p = min(max(p, 0.0), 1.0)
    return cc * p**m1 * (1.0 - p) ** m2


@numba.njit(cache=False)
def _points_up_to(e, level):
    base = 0
    while base < len(e) and e[base] <= level:
        base += 1
    return base


@numba.njit(cache=False)
def _numba_trial(e, a, c, level, h0, cc, m1, m2):
    zb = e[0]
    base = _points_up_to(e, level)
    levels = np.empty(base + 2)
    levels[:base] = e[:base]
    n = base
    if levels[n - 1] != level:
        levels[n] = level
        n += 1
    if zb <= h0 <= level:
        pos = np.searchsorted(levels[:n], h0)
        if pos == n or levels[pos] != h0:
            levels[pos + 1 : n + 1] = levels[pos:n].copy()
            levels[pos] = h0
            n += 1
    levels = levels[:n]
    oa = np.empty(n)
    oc = np.empty(n)
    sa = np.empty(n)
    sv = np.empty(n)
    depth = level - zb
    a0 = _relative((h0 - zb) / depth, cc, m1, m2)
    _interp_sorted(e, a, levels, oa)
    _interp_sorted(e, c, levels, oc)
    if a0 <= 1e-15:
        sa[:] = np.inf
        sv[:] = np.inf
        return levels, sa, sv, np.inf, np.inf
    k = _interp(e, a, h0) / a0
    violation = -np.inf
    start = np.searchsorted(levels, h0)
    for i in range(n):
        if levels[i] <= h0 + 1e-10:
            sa[i] = oa[i]
        else:
            sa[i] = k * _relative((levels[i] - zb) / depth, cc, m1, m2)
        violation = max(violation, sa[i] - oa[i])
        if i <= start:
            sv[i] = oc[i]
        else:
            sv[i] = min(sv[i - 1] + 0.5 * (sa[i - 1] + sa[i]) * (levels[i] - levels[i - 1]) * 100.0, oc[i])
    return levels, sa, sv, sv[n - 1], violation


@numba.njit(cache=False)
def _numba_scan(e, a, c, level, h0s, cc, m1, m2):
    volumes = np.empty(len(h0s))
    valid = np.empty(len(h0s), dtype=np.bool_)
    for i in range(len(h0s)):
        _, _, _, total, violation = _numba_trial(e, a, c, level, h0s[i], cc, m1, m2)
        volumes[i] = total
        valid[i] = violation <= 1e-8
    return volumes, valid


@numba.njit(cache=False)
def _numba_hoisted_scan(e, a, c, level, h0s, cc, m1, m2):
    """The scan with everything that does not depend on h₀ computed once."""
    zb = e[0]
    base = _points_up_to(e, level)
    n = base if e[base - 1] == level else base + 1
    levels = np.empty(n)
    levels[:base] = e[:base]
    levels[n - 1] = level
    oa = np.empty(n)
    oc = np.empty(n)
    _interp_sorted(e, a, levels, oa)
    _interp_sorted(e, c, levels, oc)
    depth = level - zb
    rel = np.empty(n)
    for i in range(n):
        rel[i] = _relative((levels[i] - zb) / depth, cc, m1, m2)
    volumes = np.empty(len(h0s))
    valid = np.empty(len(h0s), dtype=np.bool_)
    for t in range(len(h0s)):
        h0 = h0s[t]
        a0 = _relative((h0 - zb) / depth, cc, m1, m2)
        if a0 <= 1e-15:
            volumes[t] = np.inf
            valid[t] = False
            continue
        nxt = np.searchsorted(levels, h0)
        if nxt < n and levels[nxt] == h0:
            area0 = oa[nxt]
            volume = oc[nxt]
            nxt += 1
        else:
            area0 = _interp(e, a, h0)
            volume = _interp(e, c, h0)
        k = area0 / a0
        violation = 0.0
        prev_level = h0
        prev_area = area0
        for i in range(nxt, n):
            d = oa[i] if levels[i] <= h0 + 1e-10 else k * rel[i]
            violation = max(violation, d - oa[i])
            volume = min(volume + 0.5 * (prev_area + d) * (levels[i] - prev_level) * 100.0, oc[i])
            prev_level = levels[i]
            prev_area = d
        volumes[t] = volume
        valid[t] = violation <= 1e-8
    return volumes, valid


def numba_hoisted_scan(e, a, c, level, h0s, shape):
    return _numba_hoisted_scan(e, a, c, level, h0s, *shape)


def numba_trial(e, a, c, level, h0, shape):
    return _numba_trial(e, a, c, level, float(h0), *shape)


def numba_scan(e, a, c, level, h0s, shape):
    return _numba_scan(e, a, c, level, h0s, *shape)


# ------------------------------------------------------------------ runs


def ours(curve, level, target):
    return E.solve_empirical_area_reduction(curve, level, target)


# The reference scan, when the module has one: every candidate through the plain trial kernel.
_REFERENCE = getattr(E, "_solve_with_scan", None)


def today(curve, level, target):
    if _REFERENCE is None:
        return E.solve_empirical_area_reduction(curve, level, target)
    return _REFERENCE(curve, level, target, None, RELATIVE_TOLERANCE, SCAN_POINTS, "reference")


def numpy_solve(curve, level, target):
    return solve_with(numpy_trial, lambda *args: scan_each(numpy_trial, *args), curve, level, target)


def numba_solve(curve, level, target):
    return solve_with(numba_trial, numba_scan, curve, level, target)


def numba_hoisted_solve(curve, level, target):
    return solve_with(numba_trial, numba_hoisted_scan, curve, level, target)


FORMULATIONS = {"ours": ours, "numpy": numpy_solve, "numba": numba_solve, "hoisted": numba_hoisted_solve}


def same_answer(mine, other):
    if other.status != mine.status or other.classification.reservoir_type != mine.classification.reservoir_type:
        return False
    close = lambda x, y, tol: abs(x - y) <= tol * max(1.0, abs(x))  # noqa: E731
    if not (close(mine.feasible_min_wan_m3, other.feasible_min_wan_m3, 1e-9)
            and close(mine.feasible_max_wan_m3, other.feasible_max_wan_m3, 1e-9)
            and close(mine.zero_capacity_elevation_m, other.zero_capacity_elevation_m, 1e-9)):
        return False
    for r1, r2 in zip(mine.distribution.rows, other.distribution.rows):
        if not all(close(x, y, 1e-7) for x, y in zip(vars(r1).values(), vars(r2).values())):
            return False
    return len(mine.distribution.rows) == len(other.distribution.rows)


def median_seconds(fn, args, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def median_seconds_side_by_side(fns, args, repeats):
    """Medians of calls that alternate between the functions, so a busy machine slows them alike."""
    times = [[] for _ in fns]
    for _ in range(repeats):
        for fn, samples in zip(fns, times):
            start = time.perf_counter()
            fn(*args)
            samples.append(time.perf_counter() - start)
    return [statistics.median(samples) for samples in times]


def _status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def _reset_peak_rss():
    """Returns heap pages to the system and restarts the peak-RSS mark; False where Linux does not allow it."""
    try:
        import ctypes

        ctypes.CDLL("libc.so.6").malloc_trim(0)
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def memory_child(name, case):
    """One call in this fresh process; prints tracemalloc peak (bytes), peak RSS growth (KiB) and how it was taken."""
    z, area, cap, level, target = CASES[case]()
    curve = C.make_curve(z, area, cap)
    fn = FORMULATIONS[name]
    fn(curve, level, target)  # warm (numba compiles here)
    tracemalloc.start()
    fn(curve, level, target)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    if _reset_peak_rss():
        before = _status_kib("VmRSS")
        fn(curve, level, target)
        print(peak, _status_kib("VmHWM") - before, "VmHWM")
    else:
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        fn(curve, level, target)
        print(peak, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before, "ru_maxrss")


def memory(name, case):
    out = subprocess.run(
        [sys.executable, __file__, "--memory", name, case], capture_output=True, text=True, check=True
    ).stdout.split()
    return int(out[0]), int(out[1]), out[2]


def main(repeats):
    print(f"solve_empirical_area_reduction, {SCAN_POINTS} scan points; median of the calls in ms")
    print("today: the reference scan (every candidate through the plain trial kernel)"
          + ("" if _REFERENCE is not None else " - not in this build, the public solver instead"))
    print(f"{'curve':28} {'ours':>10} {'today':>10} {'numpy':>10} {'numba':>10} {'hoisted':>10} "
          f"{'x today':>8} {'x numpy':>8} {'x numba':>8} {'x hoist':>8}  status")
    for case, make in CASES.items():
        z, area, cap, level, target = make()
        curve = C.make_curve(z, area, cap)
        mine = ours(curve, level, target)
        for name in ("numpy", "numba", "hoisted"):
            other = FORMULATIONS[name](curve, level, target)  # also compiles numba
            if not same_answer(mine, other):
                print(f"  {case}: the {name} formulation disagrees: {other.zero_capacity_elevation_m} "
                      f"vs {mine.zero_capacity_elevation_m}")
        if not same_answer(mine, today(curve, level, target)):
            print(f"  {case}: the reference scan disagrees")
        slow = max(1, repeats // 10)
        t_ours, t_today = median_seconds_side_by_side((ours, today), (curve, level, target), repeats)
        t_numpy = median_seconds(numpy_solve, (curve, level, target), slow)
        t_numba = median_seconds(numba_solve, (curve, level, target), max(1, repeats // 4))
        t_hoisted = median_seconds(numba_hoisted_solve, (curve, level, target), max(1, repeats // 4))
        print(f"{case:28} {t_ours * 1e3:10.3f} {t_today * 1e3:10.3f} {t_numpy * 1e3:10.1f} {t_numba * 1e3:10.3f} "
              f"{t_hoisted * 1e3:10.3f} {t_today / t_ours:8.2f} {t_numpy / t_ours:8.0f} {t_numba / t_ours:8.1f} "
              f"{t_hoisted / t_ours:8.2f}  {mine.status}")
    print("(the other answers were checked against ours first; a disagreement is printed above the row)")
    print()
    large_curves()
    print()
    print("peak memory of one call, each in a fresh process: tracemalloc peak (Python and numpy allocations)")
    print("/ peak RSS growth during the call (everything, the C++ core included)")
    for case, make in CASES.items():
        cells = []
        for name in ("ours", "numpy", "numba"):
            peak, rss, how = memory(name, case)
            cells.append(f"{name} {peak / 1024:7.1f} / {rss:6d} KiB")
        z, _, _, level, _ = make()
        e = np.asarray(z)
        held = len(candidates(e, level, SCAN_POINTS)) * 5 * (np.count_nonzero(e <= level) + 2) * 8
        print(f"  {case:26} " + "   ".join(cells) + f"   (holding every trial: {held / 2**20:.1f} MiB)")
    print(f"  (peak RSS from {how})")


# Today's scan and the hoisted loop take about 10 minutes on a million points, so they run on the
# smaller curve only; a build without the reference scan skips the million points altogether.
LARGE = {100_000: True, 1_000_000: False}


def large_curves():
    """Long curves through the plug-in object, as the host sends them: one call each, in seconds."""
    import _corvane

    plugin = _corvane.create_module()
    print('"distribution.empirical" through invoke_secure, one call each, seconds')
    print(f"{'curve':20} {'ours':>9} {'today':>9} {'solver':>9} {'hoisted':>9}  status")
    for points, with_today in LARGE.items():
        if not with_today and _REFERENCE is None:
            print(f"{points:>20,}  skipped: the solver without its fast scan would take about 10 minutes")
            continue
        z, area, cap, level, target = synthetic(points)
        payload = {"curve": {"elevation_m": z, "area_km2": area, "capacity_wan_m3": cap},
                   "normal_level_m": level, "target_volume_wan_m3": target}
        start = time.perf_counter()
        answer = plugin.invoke_secure("distribution.empirical", payload)
        t_plugin = time.perf_counter() - start
        curve = C.make_curve(z, area, cap)
        start = time.perf_counter()
        ours(curve, level, target)
        t_solver = time.perf_counter() - start
        t_today = "-"
        if with_today and _REFERENCE is not None:
            start = time.perf_counter()
            today(curve, level, target)
            t_today = f"{time.perf_counter() - start:9.2f}"
        t_hoisted = "-"
        if with_today:
            start = time.perf_counter()
            numba_hoisted_solve(curve, level, target)
            t_hoisted = f"{time.perf_counter() - start:9.2f}"
        print(f"{points:>20,} {t_plugin:9.2f} {t_today:>9} {t_solver:9.2f} {t_hoisted:>9}  {answer['status']}")
    print("(ours: the whole operation; solver: solve_empirical_area_reduction alone; today: its reference scan)")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--memory":
        memory_child(sys.argv[2], sys.argv[3])
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else 40)
