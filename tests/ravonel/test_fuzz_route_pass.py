"""Random calls of the routing pass: a status always, and no access outside the caller's arrays.

Counts and lengths are random but consistent with the arrays handed over
(plus counts at and across the entry-check boundaries); values are anything a
double can hold (NaN, infinities, non-monotone curves, zero or negative step
lengths). Every array sits in a larger buffer with guard zones before and
after it: the output guards must stay untouched, the inputs (guards
included) unchanged, and a refused call must not write at all. Each call is
made twice with different guard contents and must give the same outputs bit
for bit, so a read past an input array would show as well.
"""

from __future__ import annotations

import numpy as np
from hypothesis import event, example, given, strategies as st

GUARD = 16
SENTINEL = 12345.5
SENTINEL_REGIME = -7777
# Two guard fillings: a read outside an array would see different values.
GUARDS = ((np.nan, -2_000_000_001), (-3.25e300, 2_000_000_001))
U64_MAX = 2**64 - 1

REQUIRED = ("inflow", "curve_level", "curve_storage", "outflow_table", "dt")
OUTPUTS = ("out_outflow", "out_storage", "out_level", "out_regime")

anything = st.floats(allow_nan=True, allow_infinity=True)
plausible = st.floats(-1e7, 1e7, allow_nan=False)
values = st.one_of(plausible, anything, st.sampled_from([0.0, -0.0, 1e-300, np.nan, np.inf, -np.inf, 1e308]))


def doubles(n):
    return st.lists(values, min_size=n, max_size=n)


@st.composite
def calls(draw):
    def rarely(strategy, otherwise):  # about one call in ten takes the rare branch
        return draw(strategy if draw(st.integers(0, 9)) == 0 else otherwise)

    n_steps = rarely(st.sampled_from([0, 1]), st.integers(2, 30))
    n_curve = rarely(st.sampled_from([0, 1]), st.integers(2, 9))
    n_regimes = rarely(st.just(0), st.integers(1, 4))
    n_regime_levels = rarely(st.sampled_from([n_regimes, max(n_regimes - 2, 0), U64_MAX]), st.just(max(n_regimes - 1, 0)))
    n_dt = rarely(st.sampled_from([n_steps + 1, max(n_steps - 1, 0)]), st.just(n_steps))
    n_limit_levels = draw(st.integers(0, 4))
    n_limit_outflows = draw(st.integers(0, 5))

    if draw(st.booleans()):  # a curve the pass can work with: storage strictly increasing
        start = draw(plausible)
        steps = draw(st.lists(st.floats(1e-3, 1e6), min_size=n_curve, max_size=n_curve))
        curve_storage = list(np.cumsum([start, *steps])[:n_curve])
    else:
        curve_storage = draw(doubles(n_curve))
    thresholds = min(n_regime_levels, 5)  # an absurd count is refused before any threshold is read
    if draw(st.booleans()):
        regime_levels = sorted(draw(st.lists(plausible, min_size=thresholds, max_size=thresholds)))
    else:
        regime_levels = draw(doubles(thresholds))

    arrays = {
        "inflow": draw(doubles(n_steps)),
        "curve_level": draw(doubles(n_curve)),
        "curve_storage": curve_storage,
        "outflow_table": draw(doubles(n_regimes * n_curve)),
        "regime_levels": regime_levels,
        "limit_levels": draw(doubles(n_limit_levels)),
        "limit_outflows": draw(doubles(n_limit_outflows)),
        "dt": draw(st.lists(st.sampled_from([3600.0, 0.0, -3600.0, np.nan, np.inf]) | values,
                            min_size=n_dt, max_size=n_dt)),
    }
    # Null pointers: sometimes a required one, and optional ones with or without their counts.
    nulls = {rarely(st.sampled_from(REQUIRED + OUTPUTS), st.none())} - {None}
    for name in ("regime_levels", "limit_levels", "limit_outflows"):
        if not arrays[name] and draw(st.booleans()) or draw(st.integers(0, 19)) == 0:
            nulls.add(name)
    return {
        "arrays": arrays,
        "nulls": nulls,
        "counts": {"n_steps": n_steps, "n_curve": n_curve, "n_regimes": n_regimes,
                   "n_regime_levels": n_regime_levels, "n_limit_levels": n_limit_levels,
                   "n_limit_outflows": n_limit_outflows, "n_dt": n_dt},
        "start_storage": draw(values),
        "start_level": draw(values),
        "rise_steps": draw(st.sampled_from([0, 1, n_steps, U64_MAX]) | st.integers(0, 40)),
        "max_outflow": draw(values),
        "uncapped_after_rise": draw(st.sampled_from([0, 1, -1]) | st.integers(-(2**31), 2**31 - 1)),
        "cap_table_points": draw(st.sampled_from([0, 1, -1]) | st.integers(-(2**31), 2**31 - 1)),
    }


def expected_status(call) -> int:
    """The entry checks of the pass, in their order."""
    c, nulls = call["counts"], call["nulls"]
    if nulls & set(REQUIRED + OUTPUTS):
        return -1
    if c["n_steps"] < 2 or c["n_curve"] < 2 or c["n_dt"] != c["n_steps"]:
        return -2
    if c["n_regimes"] == 0 or c["n_regimes"] != (c["n_regime_levels"] + 1) % 2**64:
        return -3
    for status, count, name in ((-4, "n_regime_levels", "regime_levels"), (-5, "n_limit_levels", "limit_levels"),
                                (-6, "n_limit_outflows", "limit_outflows")):
        if c[count] > 0 and name in nulls:
            return status
    return 0


def regime_for_level(level, thresholds) -> int:
    """First index whose threshold is greater than the level, by the same binary search (any order)."""
    first, count = 0, len(thresholds)
    while count > 0:
        half = count // 2
        if thresholds[first + half] > level:
            count = half
        else:
            first += half + 1
            count -= half + 1
    return first


class Guarded:
    """An array in the middle of a buffer with GUARD entries of `fill` on each side."""

    def __init__(self, values, dtype, fill):
        values = np.asarray(values, dtype=dtype)
        self.buffer = np.full(len(values) + 2 * GUARD, fill, dtype=dtype)
        self.buffer[GUARD:GUARD + len(values)] = values
        self.initial = self.buffer.copy()
        self.size = len(values)

    @property
    def pointer(self):
        return self.buffer[GUARD:].ctypes.data

    @property
    def data(self):
        return self.buffer[GUARD:GUARD + self.size]

    def guards_untouched(self) -> bool:
        return (self.buffer[:GUARD].tobytes() == self.initial[:GUARD].tobytes()
                and self.buffer[GUARD + self.size:].tobytes() == self.initial[GUARD + self.size:].tobytes())

    def unchanged(self) -> bool:
        return self.buffer.tobytes() == self.initial.tobytes()


def route(native, call, guard_double, guard_int):
    counts = call["counts"]
    inputs = {name: Guarded(values, np.float64, guard_double) for name, values in call["arrays"].items()}
    n = counts["n_steps"]
    outputs = {name: Guarded(np.full(n, SENTINEL), np.float64, guard_double) for name in OUTPUTS[:3]}
    outputs["out_regime"] = Guarded(np.full(n, SENTINEL_REGIME), np.int32, guard_int)

    def pointer(name, guarded):
        return None if name in call["nulls"] else guarded.pointer

    p = {name: pointer(name, g) for name, g in {**inputs, **outputs}.items()}
    status = native(
        p["inflow"], n, p["curve_level"], counts["n_curve"], p["curve_storage"], p["outflow_table"],
        counts["n_regimes"], p["regime_levels"], counts["n_regime_levels"], call["start_storage"],
        call["start_level"], p["limit_levels"], counts["n_limit_levels"], p["limit_outflows"],
        counts["n_limit_outflows"], p["dt"], counts["n_dt"], call["rise_steps"], call["max_outflow"],
        call["uncapped_after_rise"], call["cap_table_points"], p["out_outflow"], p["out_storage"],
        p["out_level"], p["out_regime"])

    for name, guarded in outputs.items():
        assert guarded.guards_untouched(), f"{name} written outside its {n} entries"
    for name, guarded in inputs.items():
        assert guarded.unchanged(), f"input {name} changed"
    return status, {name: g.data.copy() for name, g in outputs.items()}


WORKED_ARRAYS = {
    "inflow": [300.0] * 6, "curve_level": [100.0, 101.0, 102.0, 103.0, 104.0],
    "curve_storage": [0.0, 1e6, 2e6, 3e6, 4e6], "outflow_table": [0.0, 500.0, 1000.0, 1500.0, 2000.0],
    "regime_levels": [], "limit_levels": [], "limit_outflows": [], "dt": [3600.0] * 6,
}
WORKED = {"arrays": WORKED_ARRAYS, "nulls": {"regime_levels", "limit_levels", "limit_outflows"},
          "counts": {"n_steps": 6, "n_curve": 5, "n_regimes": 1, "n_regime_levels": 0, "n_limit_levels": 0,
                     "n_limit_outflows": 0, "n_dt": 6},
          "start_storage": 1e6, "start_level": 101.0, "rise_steps": 0, "max_outflow": 1e300,
          "uncapped_after_rise": 1, "cap_table_points": 0}


def variant(**changes):
    """The worked call with some arrays or scalars changed; counts follow the arrays unless given."""
    arrays = {**WORKED_ARRAYS, **{k: v for k, v in changes.items() if k in WORKED_ARRAYS}}
    counts = {"n_steps": len(arrays["inflow"]), "n_curve": len(arrays["curve_storage"]),
              "n_regimes": len(arrays["outflow_table"]) // len(arrays["curve_storage"]),
              "n_regime_levels": len(arrays["regime_levels"]), "n_limit_levels": len(arrays["limit_levels"]),
              "n_limit_outflows": len(arrays["limit_outflows"]), "n_dt": len(arrays["dt"])}
    counts.update({k: v for k, v in changes.items() if k in counts})
    nulls = {name for name in ("regime_levels", "limit_levels", "limit_outflows") if not arrays[name]}
    scalars = {k: v for k, v in changes.items() if k not in arrays and k not in counts}
    return {**WORKED, **scalars, "arrays": arrays, "counts": counts, "nulls": nulls}


@given(calls())
@example(WORKED)
@example(variant(inflow=[np.nan] * 6, dt=[np.nan] * 6))
@example(variant(curve_storage=[4e6, 3e6, 2e6, 1e6, 0.0], dt=[-3600.0] * 6))
@example(variant(curve_storage=[np.nan] * 5, start_storage=np.inf, start_level=np.nan))
@example(variant(outflow_table=[0.0] * 10, regime_levels=[np.nan], limit_levels=[np.inf],
                 limit_outflows=[np.nan, -1.0], rise_steps=U64_MAX, uncapped_after_rise=0))
@example(variant(inflow=[300.0, 300.0], dt=[3600.0]))  # n_dt one short: refused, nothing written
def test_random_calls_stay_inside_their_arrays(native, call):
    status, first = route(native, call, *GUARDS[0])
    again, second = route(native, call, *GUARDS[1])
    assert status == again == expected_status(call)
    event(f"status {status}")
    for name in OUTPUTS:
        assert first[name].tobytes() == second[name].tobytes(), f"{name} depends on memory outside the inputs"

    if status != 0:
        assert all(np.all(first[name] == SENTINEL) for name in OUTPUTS[:3])
        assert np.all(first["out_regime"] == SENTINEL_REGIME)
        return
    outflow, storage, level, regime = (first[name] for name in OUTPUTS)
    assert outflow[0] == 0.0
    assert storage[:1].tobytes() == np.float64(call["start_storage"]).tobytes()
    assert level[:1].tobytes() == np.float64(call["start_level"]).tobytes()
    # Regimes are row indices, start at the start level's regime and never fall.
    thresholds = np.asarray(call["arrays"]["regime_levels"], dtype=np.float64)
    assert regime[0] == regime_for_level(np.float64(call["start_level"]), thresholds)
    assert np.all((0 <= regime) & (regime < call["counts"]["n_regimes"]))
    assert np.all(np.diff(regime) >= 0)
    # Storage is never left below the start storage nor below the curve (NaN compares false too).
    bottom = np.float64(call["arrays"]["curve_storage"][0])
    assert not np.any(storage[1:] < np.float64(call["start_storage"]))
    assert not np.any(storage[1:] < bottom)
