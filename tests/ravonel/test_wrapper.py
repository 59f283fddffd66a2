"""The Python package: library location, the route_pass wrapper's checks
and results, and calls from several threads at once."""

from __future__ import annotations

import math
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import ravonel

WORKED = {
    "inflow": [300.0] * 6,
    "dt": [3600.0] * 6,
    "curve_storage": [0.0, 1e6, 2e6, 3e6, 4e6],
    "curve_level": [100.0, 101.0, 102.0, 103.0, 104.0],
    "outflow_table": [0.0, 500.0, 1000.0, 1500.0, 2000.0],
    "start_storage": 1e6,
    "start_level": 101.0,
}


def test_library_and_header_are_installed_in_the_package():
    path = ravonel.library_path()
    assert path.is_absolute() and path.is_file()
    header = ravonel.header_path()
    assert header.is_absolute() and "rvl_route_pass_bound_v1" in header.read_text()


def test_wrapper_gives_the_raw_pass(run):
    result = ravonel.route_pass(**WORKED)
    raw = run()
    for name in ("outflow", "storage", "level", "regime"):
        assert np.array_equal(getattr(result, name), getattr(raw, name))
    assert result.regime.dtype == np.int32 and result.outflow.dtype == np.float64
    assert abs(result.outflow[1] - 1040 / 1.9) < 0.001


TWO_ROWS = [[0.0, 500.0, 1000.0, 1500.0, 2000.0], [0.0, 900.0, 1800.0, 2700.0, 3600.0]]
RISING = [300.0, 800.0, 900.0, 200.0, 100.0, 0.0]
OPTIONS = [
    # (case, options, the same options without the one under test)
    ("regime_levels", {"outflow_table": TWO_ROWS, "regime_levels": [101.05]},
     {"outflow_table": TWO_ROWS, "regime_levels": [1e9]}),
    ("band limits", {"limit_levels": [101.8], "limit_outflows": [350.0, 900.0]}, {}),
    ("rise_steps", {"rise_steps": 4}, {}),
    ("max_outflow as the flow cap",
     {"uncapped_after_rise": False, "limit_outflows": [1e9], "max_outflow": 600.0},
     {"uncapped_after_rise": False, "limit_outflows": [1e9], "max_outflow": 1e6}),
    ("uncapped_after_rise",
     {"uncapped_after_rise": False, "limit_outflows": [1e9], "max_outflow": 600.0},
     {"uncapped_after_rise": True, "limit_outflows": [1e9], "max_outflow": 600.0}),
    ("cap_table_points", {"cap_table_points": True, "max_outflow": 600.0},
     {"cap_table_points": False, "max_outflow": 600.0}),
]


@pytest.mark.parametrize(("options", "without"), [c[1:] for c in OPTIONS],
                         ids=[c[0] for c in OPTIONS])
def test_wrapper_passes_each_option_to_its_parameter(run, options, without):
    result = ravonel.route_pass(**{**WORKED, "inflow": RISING, **options})
    raw = run(inflow=RISING, **{k: int(v) if isinstance(v, bool) else v
                                for k, v in options.items()})
    assert raw.status == 0
    for name in ("outflow", "storage", "level", "regime"):
        assert np.array_equal(getattr(result, name), getattr(raw, name))
    # The option changes the pass, so a misplaced one would show.
    assert not np.array_equal(ravonel.route_pass(**{**WORKED, "inflow": RISING, **without}).outflow,
                              result.outflow)


def test_strided_and_integer_inputs_are_read_as_their_values():
    wide = np.zeros((6, 3))
    wide[:, 1] = 300.0
    strided = ravonel.route_pass(**{**WORKED, "inflow": wide[:, 1],
                                    "dt": np.full(6, 3600, dtype=np.int64),
                                    "curve_storage": np.arange(10)[::2] * 500_000})
    plain = ravonel.route_pass(**WORKED)
    for got, want in zip(strided, plain):
        assert np.array_equal(got, want)


def test_each_call_returns_new_arrays():
    first = ravonel.route_pass(**WORKED)
    second = ravonel.route_pass(**WORKED)
    assert not np.shares_memory(first.outflow, second.outflow)


BAD_ARGUMENTS = [
    # (case, overrides, exception, text in the message)
    ("curve lengths differ", {"curve_level": [100.0, 101.0]}, ValueError, "curve_level"),
    ("table columns differ", {"outflow_table": [0.0, 500.0]}, ValueError, "outflow_table"),
    ("table of three dimensions", {"outflow_table": np.zeros((1, 1, 5))}, ValueError,
     "outflow_table"),
    ("ragged table", {"outflow_table": [[0.0] * 5, [0.0] * 4]}, ValueError, "outflow_table"),
    ("inflow of two dimensions", {"inflow": np.full((6, 1), 300.0)}, ValueError, "inflow"),
    ("complex inflow", {"inflow": np.full(6, 300 + 1j)}, TypeError, "inflow"),
    ("inflow with a None", {"inflow": [300.0, None, 300.0, 300.0, 300.0, 300.0]}, TypeError,
     "inflow"),
    ("text step lengths", {"dt": ["3600"] * 6}, TypeError, "dt"),
    ("boolean regime levels", {"regime_levels": [True]}, TypeError, "regime_levels"),
    ("negative rise steps", {"rise_steps": -1}, ValueError, "rise_steps"),
    ("fractional rise steps", {"rise_steps": 1.5}, TypeError, "rise_steps"),
    ("unbounded flow cap", {"uncapped_after_rise": False, "limit_outflows": [1e9]}, ValueError,
     "max_outflow"),
    ("NaN flow cap", {"uncapped_after_rise": False, "limit_outflows": [1e9],
                      "max_outflow": math.nan}, ValueError, "max_outflow"),
]


@pytest.mark.parametrize(("overrides", "error", "text"), [c[1:] for c in BAD_ARGUMENTS],
                         ids=[c[0] for c in BAD_ARGUMENTS])
def test_bad_arguments_are_refused_before_the_call(overrides, error, text):
    with pytest.raises(error, match=text):
        ravonel.route_pass(**{**WORKED, **overrides})


REFUSED_BY_THE_PASS = [
    ("one time point", {"inflow": [300.0], "dt": [3600.0]}, -2),
    ("step lengths one short", {"dt": [3600.0] * 5}, -2),
    ("one curve point", {"curve_storage": [0.0], "curve_level": [100.0],
                         "outflow_table": [0.0]}, -2),
    ("no regime row", {"outflow_table": np.zeros((0, 5))}, -3),
    ("thresholds do not match the rows", {"regime_levels": [101.0]}, -3),
]


@pytest.mark.parametrize(("overrides", "status"), [c[1:] for c in REFUSED_BY_THE_PASS],
                         ids=[c[0] for c in REFUSED_BY_THE_PASS])
def test_negative_status_raises_routing_error(overrides, status):
    with pytest.raises(ravonel.RoutingError, match=f"status {status}:") as caught:
        ravonel.route_pass(**{**WORKED, **overrides})
    assert caught.value.status == status


def test_passes_on_many_threads_at_once_match_serial_passes():
    rng = np.random.default_rng(7)
    cases = [{**WORKED, "inflow": rng.uniform(0.0, 3000.0, 4000), "dt": np.full(4000, 3600.0),
              "outflow_table": [[0.0, 500.0, 1000.0, 1500.0, 2000.0],
                                [0.0, 800.0, 1600.0, 2400.0, 3200.0]],
              "regime_levels": [101.0 + 0.3 * k]} for k in range(8)]
    serial = [ravonel.route_pass(**case) for case in cases]
    with ThreadPoolExecutor(max_workers=8) as pool:
        parallel = list(pool.map(lambda case: ravonel.route_pass(**case), cases * 4))
    for k, result in enumerate(parallel):
        for got, want in zip(result, serial[k % len(cases)]):
            assert np.array_equal(got, want)
