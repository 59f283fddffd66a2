"""Full case on the worked example through invoke_secure: median time per call and the solvers' share.

Then the full case on a 500-point curve, and the empirical result turned into
its mapping two ways: through the records and dataclasses.asdict (the
ordinary path) and straight from the solver's results, where the module has
that path.

Also times the solvers on their own with the same inputs, and the decoding of a
20 MB import, so that the module's own overhead can be read off.
Run: scripts/run-bench full_case
"""

from __future__ import annotations

import base64
import dataclasses
import statistics
import time

import numpy as np

import _corvane
from sediment_backend.curve import make_curve
from sediment_backend.delta import solve_geometric_delta
from sediment_backend.detanor import brune_detanor
from sediment_backend import empirical
from sediment_backend.empirical import solve_empirical_area_reduction
from sediment_backend.models import DeltaStation

CURVE = {
    "elevation_m": [100.0, 102.0, 104.0, 106.0, 108.0, 110.0],
    "area_km2": [0.0, 0.05, 0.12, 0.2, 0.3, 0.42],
    "capacity_wan_m3": [0.0, 5.0, 22.0, 54.0, 104.0, 176.0],
}
STATIONS = [
    {"distance_m": 0.0, "bed_elevation_m": 104.0, "effective_width_m": 120.0},
    {"distance_m": 400.0, "bed_elevation_m": 103.0, "effective_width_m": 150.0},
    {"distance_m": 900.0, "bed_elevation_m": 101.5, "effective_width_m": 180.0},
    {"distance_m": 1500.0, "bed_elevation_m": 100.0, "effective_width_m": 220.0},
]
PAYLOAD = {
    "project_name": "示例水库",
    "sedimentation_years": 50,
    "curve": CURVE,
    "distribution": {"method": "empirical", "normal_level_m": 108.0, "target_volume_wan_m3": 41.6617257},
    "detanor": {"method": "brune", "reservoir_capacity_wan_m3": 104.0, "annual_inflow_wan_m3": 2500.0},
    "delta": {"stations": STATIONS, "target_volume_m3": 80000.0, "pivot_elevation_m": 104.5,
              "topset_slope": 0.0004, "foreset_slope": 0.01},
}


def median_seconds(call, repeat: int) -> float:
    call()  # warm-up
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main() -> None:
    plugin = _corvane.create_module()
    result = plugin.invoke_secure("sedimentation.full-case", PAYLOAD)
    states = [result[k]["status"] for k in ("distribution", "detanor", "delta")]
    assert states == ["ok", "ok", "ok"], states

    repeat = 30
    full = median_seconds(lambda: plugin.invoke_secure("sedimentation.full-case", PAYLOAD), repeat)

    curve = make_curve(CURVE["elevation_m"], CURVE["area_km2"], CURVE["capacity_wan_m3"])
    empirical = median_seconds(lambda: solve_empirical_area_reduction(curve, 108.0, 41.6617257, None), repeat)
    stations = [DeltaStation(**{k: float(v) for k, v in s.items()}) for s in STATIONS]
    delta = median_seconds(lambda: solve_geometric_delta(stations, 80000.0, 104.5, 0.0004, 0.01), repeat)
    brune = median_seconds(lambda: brune_detanor(104.0, 2500.0), repeat)
    solvers = empirical + delta + brune

    print(f"full case via invoke_secure: median {full * 1e3:8.3f} ms per call ({repeat} calls)")
    print(f"  empirical solver alone:    median {empirical * 1e3:8.3f} ms ({empirical / full:6.1%} of the call)")
    print(f"  delta solver alone:        median {delta * 1e3:8.3f} ms ({delta / full:6.1%})")
    print(f"  Brune formula alone:       median {brune * 1e6:8.3f} µs")
    print(f"  solvers together:          {solvers / full:6.1%}; module overhead {(full - solvers) * 1e3:.3f} ms")

    long_curve()

    text = base64.b64encode(b"\x5a" * _corvane.MAX_IMPORT_BYTES).decode("ascii")
    decode = median_seconds(lambda: _corvane._decode_content(text, "Excel"), 10)
    reference = median_seconds(lambda: base64.b64decode(text, validate=True), 10)
    print(f"decode 20 MB import: median {decode * 1e3:.1f} ms (host base64.b64decode: {reference * 1e3:.1f} ms)")


def bowl(points: int):
    """A bowl-shaped reservoir: area grows as depth^1.6, capacity is its trapezoidal integral."""
    z = np.linspace(300.0, 360.0, points)
    area = 25.0 * ((z - z[0]) / 60.0) ** 1.6
    capacity = np.concatenate([[0.0], np.cumsum(0.5 * (area[1:] + area[:-1]) * np.diff(z) * 100.0)])
    return {"elevation_m": z.tolist(), "area_km2": area.tolist(), "capacity_wan_m3": capacity.tolist()}


def long_curve() -> None:
    points = 500
    curve = bowl(points)
    level = 349.8
    target = 14000.0
    payload = dict(PAYLOAD, curve=curve,
                   distribution={"method": "empirical", "normal_level_m": level, "target_volume_wan_m3": target})
    plugin = _corvane.create_module()
    result = plugin.invoke_secure("sedimentation.full-case", payload)
    assert result["distribution"]["status"] == "ok", result["distribution"]["message"]
    repeat = 20
    full = median_seconds(lambda: plugin.invoke_secure("sedimentation.full-case", payload), repeat)
    record = make_curve(curve["elevation_m"], curve["area_km2"], curve["capacity_wan_m3"])
    solver = median_seconds(lambda: solve_empirical_area_reduction(record, level, target, None), repeat)
    ordinary = median_seconds(
        lambda: _corvane._json_compatible(
            dataclasses.asdict(solve_empirical_area_reduction(record, level, target, None))), repeat)
    print(f"full case, {points}-point curve: median {full * 1e3:8.3f} ms per call ({repeat} calls)")
    print(f"  empirical solver (records):            median {solver * 1e3:8.3f} ms")
    print(f"  solver, records, asdict, plain data:   median {ordinary * 1e3:8.3f} ms")
    direct = getattr(empirical, "_solve_mapping", None)
    if direct is not None:
        plain = median_seconds(lambda: direct(record, level, target, None), repeat)
        print(f"  solver straight to plain data:         median {plain * 1e3:8.3f} ms "
              f"({ordinary / plain:.2f}x the ordinary path)")


if __name__ == "__main__":
    main()
