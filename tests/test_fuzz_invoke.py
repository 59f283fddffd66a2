"""Random operations and payloads never crash the plug-in nor change it.

Every call either answers plain data or raises one of the error kinds the host
handles; afterwards the module still holds its context, the payload is as it
was, and no temporary file is left behind.
"""

from __future__ import annotations

import base64
import math

from hypothesis import given, strategies as st

import _corvane
from velora_platform.contracts import ModuleContext

OPERATIONS = [
    "detanor.brune", "detanor.chen", "classification.reservoir", "distribution.empirical",
    "distribution.shape", "delta.geometric", "sedimentation.full-case", "io.import-xlsx",
    "io.import-legacy", "io.export-xlsx",
]
ALLOWED = (ValueError, TypeError, KeyError, RuntimeError, ZeroDivisionError, OverflowError)
KEYS = [
    "curve", "distribution", "detanor", "delta", "elevation_m", "area_km2", "capacity_wan_m3",
    "normal_level_m", "target_volume_wan_m3", "reservoir_type", "method", "shape", "shape_exponent",
    "reservoir_capacity", "annual_inflow_volume", "a_percent", "b", "settling_velocity_m_s",
    "discharge_m3_s", "surface_area_km2", "enabled", "stations", "distance_m", "bed_elevation_m",
    "effective_width_m", "target_volume_m3", "pivot_elevation_m", "topset_slope", "foreset_slope",
    "project_name", "sedimentation_years", "content_base64", "curve_content_base64",
    "design_content_base64", "input", "result", "reservoir_capacity_wan_m3", "annual_inflow_wan_m3",
    "brune_a_percent", "brune_b", "rows", "status", "message", "efficiency", "imported_dataset",
]


class BadFloat:
    def __float__(self):
        raise ValueError("no float")


class BadIndex:
    def __index__(self):
        raise TypeError("no index")


class Huge:
    def __float__(self):
        return 1e308 * 10


scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(min_value=-(10**400), max_value=10**400),
    st.floats(allow_nan=True, allow_infinity=True), st.sampled_from([1e-320, -0.0, 1e308, 5e-324]),
    st.text(max_size=12), st.sampled_from(["", " ", "1.5", "auto", "自动", "empirical", "v_shape", "brune", "chen",
                                           "nan", "inf", "-1", "1e400"]),
    st.binary(max_size=12), st.sampled_from([BadFloat(), BadIndex(), Huge()]),
    st.binary(max_size=40).map(lambda b: base64.b64encode(b).decode()),
)


def containers(children):
    return st.one_of(
        st.lists(children, max_size=6),
        st.lists(children, max_size=6).map(tuple),
        st.dictionaries(st.sampled_from(KEYS) | st.text(max_size=4), children, max_size=6),
        st.frozensets(st.integers(), max_size=3),
    )


values = st.recursive(scalars, containers, max_leaves=30)
payloads = st.one_of(st.dictionaries(st.sampled_from(KEYS), values, max_size=10), values)


def is_plain(value) -> bool:
    if isinstance(value, dict):
        return all(type(k) is str and is_plain(v) for k, v in value.items())
    if isinstance(value, list):
        return all(is_plain(v) for v in value)
    return value is None or isinstance(value, (bool, int, float, str))


def snapshot(value):
    """A structural copy that compares NaN equal to NaN and keeps identity-only objects."""
    if isinstance(value, dict):
        return ("dict", tuple((snapshot(k), snapshot(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(snapshot(v) for v in value))
    if isinstance(value, float) and math.isnan(value):
        return ("nan",)
    if isinstance(value, (frozenset, set)):
        return ("set", tuple(sorted(value)))
    if isinstance(value, (BadFloat, BadIndex, Huge)):
        return ("object", id(value))
    return ("value", type(value).__name__, value)


@given(operation=st.sampled_from(OPERATIONS) | st.text(max_size=20), payload=payloads)
def test_random_calls_answer_plain_data_or_a_handled_error(tmp_path_factory, operation, payload):
    data_dir = tmp_path_factory.getbasetemp() / "fuzz-data"
    context = ModuleContext(module_data_dir=data_dir)
    module = _corvane.create_module()
    module.initialize(context)
    before = snapshot(payload)
    try:
        result = module.invoke_secure(operation, payload)
    except ALLOWED:
        pass
    else:
        assert is_plain(result), (operation, result)
    assert snapshot(payload) == before
    assert module.__reduce__()[2] is context
    leftovers = data_dir / "temporary-imports"
    assert not leftovers.exists() or not any(leftovers.iterdir())
