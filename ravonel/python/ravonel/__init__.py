"""Level-pool flood routing through a reservoir (native library ravonel).

The library exports one C function, ``rvl_route_pass_bound_v1``; its manual is
the header ``include/ravonel.h`` next to this file. This package locates the
installed library (:func:`library_path`) and offers :func:`route_pass`, a
convenience wrapper that takes numpy arrays, checks them, allocates the
outputs and calls the library through ctypes.
"""

from __future__ import annotations

import ctypes
import math
import operator
import threading
from pathlib import Path
from typing import NamedTuple

import numpy as np

__all__ = ["RoutePass", "RoutingError", "STATUS_MESSAGES", "header_path", "library_path",
           "route_pass"]

_PACKAGE_DIR = Path(__file__).resolve().parent
_LIBRARY_NAMES = ("libravonel.so", "libravonel.dylib", "ravonel.dll")

# Meaning of each negative status of rvl_route_pass_bound_v1.
STATUS_MESSAGES = {
    -1: "a required array pointer is null",
    -2: "fewer than 2 time points or 2 curve points, or the step lengths do not "
        "match the time points",
    -3: "no regime, or the number of regimes is not the number of regime levels + 1",
    -4: "regime levels counted but absent",
    -5: "band levels counted but absent",
    -6: "band outflows counted but absent",
    -7: "the regime index reached the number of regimes during a step's solve",
    -8: "the regime index reached the number of regimes after a step",
}


class RoutingError(RuntimeError):
    """The native pass returned a negative status (attribute ``status``)."""

    def __init__(self, status: int) -> None:
        self.status = status
        meaning = STATUS_MESSAGES.get(status, "unknown status")
        super().__init__(f"routing pass failed with status {status}: {meaning}")


class RoutePass(NamedTuple):
    """Outputs of one pass, one entry per time point."""

    outflow: np.ndarray   # float64
    storage: np.ndarray   # float64
    level: np.ndarray     # float64
    regime: np.ndarray    # int32, a row index of the outflow table


def library_path() -> Path:
    """Absolute path of the installed shared library."""
    for name in _LIBRARY_NAMES:
        candidate = _PACKAGE_DIR / name
        if candidate.is_file():
            return candidate
    raise FileNotFoundError(f"the ravonel shared library is not installed in {_PACKAGE_DIR}")


def header_path() -> Path:
    """Absolute path of the installed public header ravonel.h."""
    return _PACKAGE_DIR / "include" / "ravonel.h"


_double_p = ctypes.POINTER(ctypes.c_double)
_int32_p = ctypes.POINTER(ctypes.c_int32)
_u64 = ctypes.c_uint64
_U64_MAX = 2**64 - 1
_ARGTYPES = (
    _double_p, _u64,                       # inflow, n_steps
    _double_p, _u64,                       # curve_level, n_curve
    _double_p,                             # curve_storage
    _double_p, _u64,                       # outflow_table, n_regimes
    _double_p, _u64,                       # regime_levels, n_regime_levels
    ctypes.c_double, ctypes.c_double,      # start_storage, start_level
    _double_p, _u64,                       # limit_levels, n_limit_levels
    _double_p, _u64,                       # limit_outflows, n_limit_outflows
    _double_p, _u64,                       # dt, n_dt
    _u64, ctypes.c_double,                 # rise_steps, max_outflow
    ctypes.c_int32, ctypes.c_int32,        # uncapped_after_rise, cap_table_points
    _double_p, _double_p, _double_p,       # out_outflow, out_storage, out_level
    _int32_p,                              # out_regime
)

_function = None
_lock = threading.Lock()


def _route_function():
    """The bound native function, loaded on first use."""
    global _function
    with _lock:
        if _function is None:
            function = ctypes.CDLL(str(library_path())).rvl_route_pass_bound_v1
            function.argtypes = _ARGTYPES
            function.restype = ctypes.c_int32
            _function = function
        return _function


def _as_array(name: str, values) -> np.ndarray:
    try:
        return np.asarray(values)
    except ValueError as error:  # ragged nested sequences
        raise ValueError(f"{name} must be a rectangular array of numbers") from error


def _float_array(name: str, values, ndim: int = 1) -> np.ndarray:
    """values as a C-contiguous float64 array of ndim dimensions."""
    array = _as_array(name, values)
    if array.dtype.kind not in "fiu":
        raise TypeError(f"{name} must hold real numbers, not {array.dtype}")
    if array.ndim != ndim:
        raise ValueError(f"{name} must be {ndim}-dimensional, got {array.ndim} dimension(s)")
    return np.ascontiguousarray(array, dtype=np.float64)


def _optional_array(name: str, values) -> np.ndarray | None:
    if values is None:
        return None
    array = _float_array(name, values)
    return array if array.size else None


def _pointer(array: np.ndarray | None):
    return None if array is None else array.ctypes.data_as(_double_p)


def _length(array: np.ndarray | None) -> int:
    return 0 if array is None else array.shape[0]


def route_pass(inflow, dt, curve_storage, curve_level, outflow_table, *,
               start_storage: float, start_level: float, regime_levels=None,
               limit_levels=None, limit_outflows=None, rise_steps: int = 0,
               max_outflow: float = math.inf, uncapped_after_rise: bool = True,
               cap_table_points: bool = False) -> RoutePass:
    """Route ``inflow`` through the reservoir and return the four outputs.

    ``inflow`` and ``dt`` have one entry per time point (``dt[0]`` unused);
    ``curve_storage`` and ``curve_level`` one per curve point;
    ``outflow_table`` is one row of curve-point capacities per regime (a 1-D
    array is a single regime). ``regime_levels`` holds one threshold fewer
    than there are regimes; the band arrays may be omitted. Units are the
    caller's, consistent between flow, storage and step length.

    ``max_outflow`` (default: none) caps the table points when
    ``cap_table_points`` is set; with ``uncapped_after_rise=False`` and band
    limits it is also the flow cap after the rise steps and must be finite.

    Shapes and kinds that the library cannot check (the curve arrays and the
    table columns share one length) raise ``ValueError``/``TypeError`` before
    the call; a negative status of the pass raises :class:`RoutingError`.
    """
    inflow_a = _float_array("inflow", inflow)
    dt_a = _float_array("dt", dt)
    storage_a = _float_array("curve_storage", curve_storage)
    level_a = _float_array("curve_level", curve_level)
    table = _as_array("outflow_table", outflow_table)
    table_a = _float_array("outflow_table", table[np.newaxis] if table.ndim == 1 else table, 2)
    regime_levels_a = _optional_array("regime_levels", regime_levels)
    limit_levels_a = _optional_array("limit_levels", limit_levels)
    limit_outflows_a = _optional_array("limit_outflows", limit_outflows)

    n_curve = storage_a.shape[0]
    if level_a.shape[0] != n_curve:
        raise ValueError(f"curve_level has {level_a.shape[0]} points, curve_storage {n_curve}")
    if table_a.shape[1] != n_curve:
        raise ValueError(f"outflow_table rows have {table_a.shape[1]} points, "
                         f"curve_storage {n_curve}")
    try:
        rise = operator.index(rise_steps)
    except TypeError as error:
        raise TypeError(f"rise_steps must be an integer, not {type(rise_steps).__name__}") \
            from error
    if rise < 0:
        raise ValueError(f"rise_steps must not be negative, got {rise}")
    rise = min(rise, _U64_MAX)  # any count past the last step means every step
    scalars = (float(start_storage), float(start_level), float(max_outflow))
    if (not uncapped_after_rise and limit_outflows_a is not None
            and not math.isfinite(scalars[2])):
        # It is then the flow cap after the rise steps and bounds the solve.
        raise ValueError("max_outflow must be finite when it caps the outflow "
                         "(uncapped_after_rise=False with band limits)")

    n_steps = inflow_a.shape[0]
    outputs = RoutePass(np.zeros(n_steps), np.zeros(n_steps), np.zeros(n_steps),
                        np.zeros(n_steps, dtype=np.int32))
    status = _route_function()(
        _pointer(inflow_a), n_steps,
        _pointer(level_a), n_curve,
        _pointer(storage_a),
        _pointer(table_a), table_a.shape[0],
        _pointer(regime_levels_a), _length(regime_levels_a),
        scalars[0], scalars[1],
        _pointer(limit_levels_a), _length(limit_levels_a),
        _pointer(limit_outflows_a), _length(limit_outflows_a),
        _pointer(dt_a), dt_a.shape[0],
        rise, scalars[2],
        1 if uncapped_after_rise else 0, 1 if cap_table_points else 0,
        outputs.outflow.ctypes.data_as(_double_p), outputs.storage.ctypes.data_as(_double_p),
        outputs.level.ctypes.data_as(_double_p), outputs.regime.ctypes.data_as(_int32_p))
    if status < 0:
        raise RoutingError(status)
    return outputs
