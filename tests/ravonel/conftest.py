"""Fixtures for the routing library: the raw export through ctypes, the
plain-Python model of the pass and the worked reservoir."""

from __future__ import annotations

import ctypes
import importlib.util
from pathlib import Path
from typing import NamedTuple

import numpy as np
import pytest

SENTINEL = 12345.5
SENTINEL_REGIME = -99
GUARD = 2  # output entries past n_steps that the pass must never write

# The worked reservoir: storage 0 ... 4e6, level 100 ... 104, one regime
# releasing 0 ... 2000, six points of 300 an hour apart, starting at 1e6.
WORKED = {
    "inflow": [300.0] * 6,
    "curve_level": [100.0, 101.0, 102.0, 103.0, 104.0],
    "curve_storage": [0.0, 1e6, 2e6, 3e6, 4e6],
    "outflow_table": [[0.0, 500.0, 1000.0, 1500.0, 2000.0]],
    "regime_levels": None,
    "start_storage": 1e6,
    "start_level": 101.0,
    "limit_levels": None,
    "limit_outflows": None,
    "dt": [3600.0] * 6,
    "rise_steps": 0,
    "max_outflow": 1e300,
    "uncapped_after_rise": 1,
    "cap_table_points": 0,
}

ARRAYS = ("inflow", "curve_level", "curve_storage", "outflow_table", "regime_levels",
          "limit_levels", "limit_outflows", "dt")
OUTPUTS = ("out_outflow", "out_storage", "out_level", "out_regime")
# Count parameters and the array whose length they default to.
COUNTS = {"n_steps": "inflow", "n_curve": "curve_storage", "n_regime_levels": "regime_levels",
          "n_limit_levels": "limit_levels", "n_limit_outflows": "limit_outflows", "n_dt": "dt"}


class Outcome(NamedTuple):
    status: int
    outflow: np.ndarray
    storage: np.ndarray
    level: np.ndarray
    regime: np.ndarray
    untouched: bool  # True when no output entry was written at all


def _bind(library: ctypes.CDLL):
    p = ctypes.c_void_p
    u = ctypes.c_uint64
    d = ctypes.c_double
    i = ctypes.c_int32
    function = library.rvl_route_pass_bound_v1
    function.argtypes = [p, u, p, u, p, p, u, p, u, d, d, p, u, p, u, p, u, u, d, i, i,
                         p, p, p, p]
    function.restype = i
    return function


@pytest.fixture(scope="session")
def native():
    """The exported function, bound by name from ravonel.library_path()."""
    import ravonel

    return _bind(ctypes.CDLL(str(ravonel.library_path())))


@pytest.fixture(scope="session")
def run(native):
    """run(**overrides) -> Outcome: the worked arguments with overrides.

    Arrays may be given as lists or None (a null pointer); counts default to
    the length of their array (0 for None) and may be overridden to disagree
    with it. Outputs are filled with a sentinel first, with guard entries
    past the end; the outcome holds the first len(inflow) entries.
    """

    def call(**overrides) -> Outcome:
        args = dict(WORKED)
        args.update({k: v for k, v in overrides.items() if not k.startswith(("n_", "out_"))})
        arrays = {}
        for name in ARRAYS:
            value = args[name]
            arrays[name] = None if value is None else np.ascontiguousarray(value, dtype=np.float64)
        counts = {key: (0 if arrays[source] is None else len(arrays[source]))
                  for key, source in COUNTS.items()}
        table = arrays["outflow_table"]
        counts["n_regimes"] = 0 if table is None else table.shape[0]
        counts.update({k: v for k, v in overrides.items() if k in counts})
        if table is not None:
            arrays["outflow_table"] = table.reshape(-1)

        size = (0 if arrays["inflow"] is None else len(arrays["inflow"])) + GUARD
        outputs = {"out_outflow": np.full(size, SENTINEL), "out_storage": np.full(size, SENTINEL),
                   "out_level": np.full(size, SENTINEL),
                   "out_regime": np.full(size, SENTINEL_REGIME, dtype=np.int32)}

        def pointer(array):
            return None if array is None else array.ctypes.data

        out_pointers = {k: (None if overrides.get(k, True) is None else pointer(v))
                        for k, v in outputs.items()}
        status = native(
            pointer(arrays["inflow"]), counts["n_steps"],
            pointer(arrays["curve_level"]), counts["n_curve"],
            pointer(arrays["curve_storage"]),
            pointer(arrays["outflow_table"]), counts["n_regimes"],
            pointer(arrays["regime_levels"]), counts["n_regime_levels"],
            args["start_storage"], args["start_level"],
            pointer(arrays["limit_levels"]), counts["n_limit_levels"],
            pointer(arrays["limit_outflows"]), counts["n_limit_outflows"],
            pointer(arrays["dt"]), counts["n_dt"],
            args["rise_steps"], args["max_outflow"],
            args["uncapped_after_rise"], args["cap_table_points"],
            *(out_pointers[k] for k in OUTPUTS))
        untouched = all(
            np.all(outputs[k] == (SENTINEL_REGIME if k == "out_regime" else SENTINEL))
            for k in OUTPUTS)
        for k in OUTPUTS:
            assert np.all(outputs[k][size - GUARD:] ==
                          (SENTINEL_REGIME if k == "out_regime" else SENTINEL)), \
                f"{k} written past n_steps"
        n = size - GUARD
        return Outcome(status, outputs["out_outflow"][:n], outputs["out_storage"][:n],
                       outputs["out_level"][:n], outputs["out_regime"][:n], untouched)

    return call


@pytest.fixture(scope="session")
def probe(run):
    """probe(storage, row, **overrides) -> outflow of one step with dt = 0.

    With a zero step length the end storage does not depend on the trial
    outflow, so the solve converges on the relation value at `storage`: a
    value within 0.001 below it (never above). Curve: storage 0 ... 4e6,
    level 100 ... 104 unless overridden.
    """

    def call(storage, row, **overrides):
        args = {"inflow": [0.0, 0.0], "dt": [0.0, 0.0], "start_storage": storage,
                "start_level": 0.0, "outflow_table": [row]}
        args.update(overrides)
        outcome = run(**args)
        assert outcome.status == 0
        return outcome.outflow[1]

    return call


def _load_model():
    path = Path(__file__).with_name("reference_pass.py")
    loader_spec = importlib.util.spec_from_file_location("ravonel_reference_pass", path)
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def model():
    """model(**arguments) -> Outcome from the plain-Python pass (same keys as run)."""
    route = _load_model().build()

    def call(**overrides) -> Outcome:
        args = dict(WORKED)
        args.update(overrides)
        arrays = {name: np.asarray([] if args[name] is None else args[name], dtype=np.float64)
                  for name in ARRAYS}
        table = arrays["outflow_table"].reshape(-1, len(arrays["curve_storage"]))
        n = len(arrays["inflow"])
        out = (np.zeros(n), np.zeros(n), np.zeros(n), np.zeros(n, dtype=np.int32))
        status = route(arrays["inflow"], arrays["curve_level"], arrays["curve_storage"], table,
                       arrays["regime_levels"], float(args["start_storage"]),
                       float(args["start_level"]), arrays["limit_levels"],
                       arrays["limit_outflows"], arrays["dt"], int(args["rise_steps"]),
                       float(args["max_outflow"]), bool(args["uncapped_after_rise"]),
                       bool(args["cap_table_points"]), *out)
        return Outcome(status, *out, False)

    return call
