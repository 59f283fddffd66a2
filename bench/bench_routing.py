"""The flood regulation's router beside its Numba peer (bench/routing_peer.py:
the relation built once per call, per step a walk to the right piece and its
exact linear solve), on the same inputs, timed in alternating runs.

Goals:
- 10^4 steps on a 20-point and a 5,000-point curve, with and without bands:
  the backend `regulate_flood` given float64 arrays costs at most 1.5x the
  peer per step;
- "flood.regulation" with plain lists at most 1.5x the peer plus the floor of
  its lists (the inflow list read into an array, each result series made a
  list);
- a 72-step flood on a 5,000-point curve at most 3x the peer's whole run.
Both answers must agree. Prints figures; asserts nothing.

    PYTHONPATH=... python bench/bench_routing.py [repeats]
"""

from __future__ import annotations

import os
import statistics
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _corvane  # noqa: E402
from sediment_backend.curve import make_curve  # noqa: E402
from sediment_backend.flood import regulate_flood  # noqa: E402

import routing_peer  # noqa: E402
from bench_projection import synthetic  # noqa: E402

SERIES = ("time_h", "inflow_m3_s", "outflow_m3_s", "level_m", "storage_wan_m3")


def alternating(calls, repeats):
    """The median seconds of each call, the calls timed in turn."""
    times = [[] for _ in calls]
    for _ in range(repeats):
        for k, call in enumerate(calls):
            start = time.perf_counter()
            call()
            times[k].append(time.perf_counter() - start)
    return [statistics.median(t) for t in times]


def hydrograph(steps):
    """Floods of 8,000 m³/s every 300 hours over a base flow of 600 m³/s."""
    t = np.arange(steps)
    return 600.0 + 7400.0 * np.sin(np.pi * (t % 300) / 300.0) ** 4


def flood_input(inflow, bands):
    flood = {
        "start_level_m": 345.0,
        "time_step_h": 1.0,
        "crest_level_m": 370.0,
        "discharge_curve": {"level_m": [340.0, 345.0, 350.0, 355.0, 360.0],
                            "discharge_m3_s": [0.0, 800.0, 3000.0, 7000.0, 12000.0]},
        "floods": [{"name": "设计洪水", "inflow_m3_s": inflow}],
    }
    if bands:
        flood["control_bands"] = {"level_m": [348.0, 352.0, 356.0], "max_outflow_m3_s": [1500.0, 3500.0, 6000.0, 9000.0]}
    return flood


class Peer:
    def __init__(self, route, z, v, flood):
        self.route = route
        self.level = np.asarray(z, dtype=float)
        self.capacity = np.asarray(v, dtype=float)
        d = flood["discharge_curve"]
        self.dz = np.asarray(d["level_m"], dtype=float)
        self.dq = np.asarray(d["discharge_m3_s"], dtype=float)
        b = flood.get("control_bands") or {"level_m": [], "max_outflow_m3_s": []}
        self.bl = np.asarray(b["level_m"], dtype=float)
        self.bm = np.asarray(b["max_outflow_m3_s"], dtype=float)
        self.z0 = flood["start_level_m"]
        self.dt = flood["time_step_h"] * 3600.0

    def __call__(self, inflow):
        n = inflow.shape[0]
        out = (np.empty(n), np.empty(n), np.empty(n))
        self.route(self.level, self.capacity * 1e4, self.dz, self.dq, self.bl, self.bm, self.z0, inflow, self.dt, *out)
        return out


def floor(inflow_list, n):
    """The unavoidable list work of the operation: the inflow read, the series made lists."""
    inflow = np.asarray(inflow_list, dtype=float)
    for _ in SERIES:
        np.empty(n).tolist()
    return inflow


def main(argv):
    repeats = int(argv[0]) if argv else 31
    route = routing_peer.build()
    plugin = _corvane.create_module()
    print(f"{'curve':>5} {'bands':>5} {'steps':>6} {'ours µs':>9} {'peer µs':>9} {'ns/step':>8} {'peer':>6} "
          f"{'ratio':>6}   {'op µs':>9} {'peer+floor':>10} {'ratio':>6}")
    worst_backend = worst_op = 0.0
    for points in (20, 5000):
        z, a, v, _ = synthetic(points)
        curve = make_curve(z, a, v)
        for bands in (False, True):
            for steps in (10_000, 72):
                inflow = hydrograph(steps) if steps > 100 else 800.0 + 7200.0 * np.sin(np.pi * np.arange(steps) / 71) ** 2
                flood = flood_input(inflow, bands)
                peer = Peer(route, z, v, flood)
                ours = regulate_flood(curve, flood).floods[0]
                outflow, storage, level = peer(inflow)
                if not (np.allclose(ours.outflow_m3_s, outflow, rtol=1e-9, atol=1e-9)
                        and np.allclose(ours.level_m, level, rtol=1e-12)):
                    raise SystemExit(f"the router and its peer disagree ({points} points, bands {bands})")
                listed = {**flood, "floods": [{"name": "设计洪水", "inflow_m3_s": inflow.tolist()}]}
                payload = {"curve": {"elevation_m": z, "area_km2": a, "capacity_wan_m3": v}, "flood": listed}
                inflow_list = listed["floods"][0]["inflow_m3_s"]
                t_ours, t_peer, t_op, t_floor = alternating(
                    [lambda: regulate_flood(curve, flood), lambda: peer(inflow),
                     lambda: plugin.invoke_secure("flood.regulation", payload),
                     lambda: (floor(inflow_list, steps), peer(inflow))], repeats)
                ratio, op_ratio = t_ours / t_peer, t_op / t_floor
                print(f"{points:>5} {'yes' if bands else 'no':>5} {steps:>6} {t_ours * 1e6:>9.1f} {t_peer * 1e6:>9.1f} "
                      f"{t_ours / steps * 1e9:>8.2f} {t_peer / steps * 1e9:>6.2f} {ratio:>6.2f}   "
                      f"{t_op * 1e6:>9.1f} {t_floor * 1e6:>10.1f} {op_ratio:>6.2f}")
                if steps > 100:
                    worst_backend, worst_op = max(worst_backend, ratio), max(worst_op, op_ratio)
                elif points == 5000:
                    print(f"      72 steps on 5,000 points: {ratio:.2f}x the peer's whole run (goal <= 3x)")
    print(f"10^4 steps: backend per step at most {worst_backend:.2f}x the peer (goal <= 1.5x); "
          f"operation at most {worst_op:.2f}x the peer plus its list floor (goal <= 1.5x)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
