"""Random operations and payloads never crash the plug-in nor change it.

Every call either answers plain data or raises one of the error kinds the host
handles; afterwards the module still holds its context, the payload is as it
was, and no temporary file is left behind.
"""

from __future__ import annotations

import base64
import binascii
import copy
import io
import math
from pathlib import Path

import openpyxl
import pytest
from hypothesis import event, given, settings, strategies as st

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


# ---- valid-looking payloads with random damage, so the calls get past the first checks


EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
SAMPLE_INPUT = _corvane.create_module().invoke_secure(
    "io.import-xlsx", {"content_base64": base64.b64encode((EXAMPLES / "sample-case.xlsx").read_bytes()).decode()}
)["input"]
SAMPLE_RESULT = _corvane.create_module().invoke_secure("sedimentation.full-case", SAMPLE_INPUT)
LEGACY = {name: (EXAMPLES / "legacy" / f"{name}.txt").read_bytes() for name in ("curve", "design")}
STATUSES = ("ok", "infeasible", "not_configured", "failed")


def node_paths(value, path=()):
    """The path (keys and indices) of every node of a nested value, the root included."""
    yield path
    if isinstance(value, dict):
        for key, item in value.items():
            yield from node_paths(item, (*path, key))
    elif isinstance(value, list):
        for index, item in enumerate(value):
            yield from node_paths(item, (*path, index))


def tweaks(value):
    """Changes that keep a value nearly valid, so checks further in get their turn."""
    if isinstance(value, float):
        return st.sampled_from([-value, value * 1e6, value + 1e-9, math.nan, math.inf, -math.inf, str(value), 0.0])
    if isinstance(value, list):
        return st.sampled_from([tuple(value), value[::-1], value[:2], value * 2, []])
    if isinstance(value, dict):
        return st.sampled_from([{}, {k: v for k, v in list(value.items())[1:]}, {**value, "enabled": True}])
    return st.sampled_from([None, "", str(value)])


@st.composite
def damaged(draw, value):
    """A deep copy of value with one to four random changes at random places."""
    value = copy.deepcopy(value)
    paths = list(node_paths(value))
    for _ in range(draw(st.integers(1, 4))):
        path = draw(st.sampled_from(paths))
        parent = value
        try:
            for key in path[:-1]:
                parent = parent[key]
            target = parent[path[-1]] if path else value
        except (KeyError, IndexError, TypeError):
            continue  # moved by an earlier change
        if path and not isinstance(parent, (dict, list)):
            continue  # inside a value an earlier change put there
        action = draw(st.sampled_from(["replace", "tweak", "tweak", "drop"]))
        new = draw(values) if action == "replace" else draw(tweaks(target))
        if not path:
            value = new
        elif action == "drop" and isinstance(parent, dict):
            del parent[path[-1]]
        elif action != "drop":
            parent[path[-1]] = new
    return value


def call(module, operation, payload):
    """invoke_secure, checked like every fuzzed call; the answer or None after a handled error."""
    before = snapshot(payload)
    try:
        result = module.invoke_secure(operation, payload)
    except ALLOWED as error:
        event(f"{operation}: {type(error).__name__}")
        result = None
    else:
        event(f"{operation}: answered")
        assert is_plain(result), (operation, result)
    assert snapshot(payload) == before, "the payload was changed"
    return result


@given(st.data())
def test_damaged_full_cases(data):
    payload = data.draw(damaged(SAMPLE_INPUT))
    result = call(_corvane.create_module(), "sedimentation.full-case", payload)
    if result is None:
        return
    assert list(result) == ["module_version", "generated_at", "project_name", "sedimentation_years", "input_check",
                            "distribution", "detanor", "delta"]
    for component in ("distribution", "detanor", "delta"):
        assert result[component]["status"] in STATUSES
    for issue in result["input_check"]["issues"]:
        assert list(issue) == ["severity", "section", "message"] and issue["severity"] in ("error", "warning", "info")


@given(st.data())
def test_damaged_single_operations(data):
    operation = data.draw(st.sampled_from(["classification.reservoir", "distribution.empirical",
                                           "distribution.shape", "delta.geometric"]))
    base = {"curve": SAMPLE_INPUT["curve"], **SAMPLE_INPUT["distribution"], **SAMPLE_INPUT["delta"]}
    if operation == "distribution.shape":
        base["method"] = data.draw(st.sampled_from(["v_shape", "elongated_taper", " V_Shape ", "cone"]))
    call(_corvane.create_module(), operation, data.draw(damaged(base)))


RESULTS = st.one_of(
    st.none(),
    st.just(SAMPLE_RESULT),
    st.builds(dict, st.just(SAMPLE_RESULT["detanor"])),  # a trap efficiency result alone
    st.just(SAMPLE_RESULT).flatmap(damaged),
    st.fixed_dictionaries({"distribution": values}, optional={"detanor": values, "delta": values,
                                                              "input_check": values, "project_name": values}),
)


# Characters an .xlsx cell cannot hold (what the workbook library refuses).
def export(payload):
    """The export's answer or None after a handled error; the content, when answered, is a workbook."""
    result = call(_corvane.create_module(), "io.export-xlsx", payload)
    if result is not None:
        assert list(result) == ["filename", "media_type", "content_base64"]
        assert result["filename"].endswith("-淤积成果.xlsx")
        content = binascii.a2b_base64(result["content_base64"], strict_mode=True)
        workbook = openpyxl.load_workbook(io.BytesIO(content))
        assert workbook.sheetnames and workbook.sheetnames[0] == "项目说明"
    return result


@settings(max_examples=max(10, settings.default.max_examples // 3))  # each export builds a workbook
@given(st.data())
def test_damaged_exports_answer_a_workbook(data):
    export({
        "project_name": data.draw(st.sampled_from(["示例水库", "", None, 0, "a/b:c", "  "]) | scalars),
        "input": data.draw(damaged(SAMPLE_INPUT)),
        "result": data.draw(RESULTS),
    })


@pytest.mark.parametrize("where", ["project_name", "input", "result"])
def test_control_character_in_an_exported_text(where):
    payload = {"project_name": "示例水库", "input": copy.deepcopy(SAMPLE_INPUT), "result": copy.deepcopy(SAMPLE_RESULT)}
    text = "青石岭\x1f水库"
    if where == "project_name":
        payload["project_name"] = text
    elif where == "input":
        payload["input"]["project_name"] = text
    else:
        payload["result"]["detanor"]["message"] = text
    with pytest.raises(ValueError) as info:
        _corvane.create_module().invoke_secure("io.export-xlsx", payload)
    assert str(info.value) == "导出内容含有工作表不允许的控制字符，请删除后再导出。"
    assert isinstance(info.value.__cause__, openpyxl.utils.exceptions.IllegalCharacterError)


def damaged_bytes(content: bytes):
    return st.lists(st.tuples(st.integers(0, len(content) - 1), st.integers(0, 255)), max_size=4).map(
        lambda changes: bytes(
            b if i not in dict(changes) else dict(changes)[i] for i, b in enumerate(content)
        )
    )


@given(curve=damaged_bytes(LEGACY["curve"]), design=damaged_bytes(LEGACY["design"]))
def test_damaged_legacy_imports_leave_no_file(tmp_path_factory, curve, design):
    data_dir = tmp_path_factory.getbasetemp() / "legacy-fuzz-data"
    module = _corvane.create_module()
    module.initialize(ModuleContext(module_data_dir=data_dir))
    payload = {"curve_content_base64": base64.b64encode(curve).decode(),
               "design_content_base64": base64.b64encode(design).decode()}
    result = call(module, "io.import-legacy", payload)
    if result is not None:
        assert list(result) == ["input"] and list(result["input"]["curve"]) == ["elevation_m", "area_km2",
                                                                                 "capacity_wan_m3"]
    assert not any((data_dir / "temporary-imports").iterdir())
