"""Plain-data conversion: _json_compatible and the record mappings of results."""

from __future__ import annotations

import collections
import json
import math
import threading
import types

import pytest

import _corvane
from sediment_backend.models import (
    DistributionResult,
    DistributionRow,
    EmpiricalAreaReductionResult,
    ReservoirClassification,
)


class Text(str):
    pass


class Rows(list):
    pass


class Pair(tuple):
    pass


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ((1, 2), [1, 2]),
        ((1, (2, (3,))), [1, [2, [3]]]),
        ([(1,), [2, ()]], [[1], [2, []]]),
        (Rows([1, (2,)]), [1, [2]]),
        (Pair((1, 2)), [1, 2]),
        ({1: "a", 2.5: "b", None: "c", (1, 2): "d"}, {"1": "a", "2.5": "b", "None": "c", "(1, 2)": "d"}),
        ({1: "int first", "1": "text later"}, {"1": "text later"}),
        ({"1": "text first", 1: "int later"}, {"1": "int later"}),
        (collections.OrderedDict([("b", (1,)), ("a", 2)]), {"b": [1], "a": 2}),
        (types.MappingProxyType({"k": ({"x": (0,)},)}), {"k": [{"x": [0]}]}),
        ({"rows": ({"z": 1.0}, {"z": 2.0})}, {"rows": [{"z": 1.0}, {"z": 2.0}]}),
    ],
    ids=[
        "tuple",
        "nested tuples",
        "tuples inside lists",
        "list subclass",
        "tuple subclass",
        "keys to text",
        "later text key wins",
        "later int key wins",
        "ordered dict",
        "mapping proxy",
        "rows of mappings",
    ],
)
def test_json_compatible_converts_containers(value, expected):
    result = _corvane._json_compatible(value)
    assert result == expected
    assert json.loads(json.dumps(result)) == expected


@pytest.mark.parametrize("value", [1, 2.5, True, None, "text", Text("sub"), b"bytes", {1, 2}, frozenset({3}), range(3)])
def test_json_compatible_leaves_other_values_unchanged(value):
    assert _corvane._json_compatible(value) is value


def test_json_compatible_containers_are_new_plain_objects():
    inner = [1, 2]
    source = {"a": inner, "b": Rows([3])}
    result = _corvane._json_compatible(source)
    assert result is not source and result["a"] is not inner
    assert type(result) is dict and type(result["a"]) is list and type(result["b"]) is list
    result["a"].append(99)
    assert source == {"a": [1, 2], "b": [3]}


def test_json_compatible_keeps_order_and_text_keys_plain():
    result = _corvane._json_compatible(collections.OrderedDict([(Text("z"), 1), (3, 2), ("a", 3)]))
    assert list(result) == ["z", "3", "a"]
    assert all(type(key) is str for key in result)


def test_json_compatible_keeps_nan_and_non_plain_leaves():
    marker = object()
    result = _corvane._json_compatible({"nan": math.nan, "object": marker})
    assert math.isnan(result["nan"]) and result["object"] is marker


@pytest.mark.parametrize("kind", ["list", "dict"])
def test_self_referencing_value_is_a_recursion_error_not_a_crash(kind):
    value = [] if kind == "list" else {}
    if kind == "list":
        value.append(value)
    else:
        value["self"] = value
    with pytest.raises(RecursionError):
        _corvane._json_compatible(value)


def test_deep_value_is_refused_on_a_small_thread_stack():
    deep = 0
    for _ in range(100_000):
        deep = [deep]
    outcome = []

    def convert():
        try:
            _corvane._json_compatible(deep)
        except RecursionError as error:
            outcome.append(error)

    previous = threading.stack_size(256 * 1024)
    try:
        worker = threading.Thread(target=convert)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(previous)
    assert len(outcome) == 1 and isinstance(outcome[0], RecursionError)


def test_moderately_nested_value_converts():
    value = "leaf"
    for _ in range(200):
        value = ({"k": value},)
    result = _corvane._json_compatible(value)
    for _ in range(200):
        result = result[0]["k"]
    assert result == "leaf"


def test_key_conversion_that_changes_the_source_is_harmless():
    source = {}

    class Meddling:
        def __str__(self):
            source.clear()
            source.update({f"new{i}": [i] for i in range(50)})
            return "meddling"

    source.update({Meddling(): (1,), "b": (2,)})
    assert _corvane._json_compatible(source) == {"meddling": [1], "b": [2]}


def test_mapping_whose_items_fail_reports_the_error():
    class Broken(collections.abc.Mapping):
        def __getitem__(self, key):
            raise LookupError("broken mapping")

        def __iter__(self):
            return iter(["a"])

        def __len__(self):
            return 1

    with pytest.raises(LookupError, match="broken mapping"):
        _corvane._json_compatible({"outer": Broken()})


def empirical_result() -> EmpiricalAreaReductionResult:
    rows = tuple(
        DistributionRow(
            elevation_m=z,
            original_area_km2=1.0,
            original_capacity_wan_m3=2.0,
            sediment_area_km2=0.5,
            sediment_volume_wan_m3=1.0,
            revised_area_km2=0.5,
            revised_capacity_wan_m3=1.0,
        )
        for z in (100.0, 102.0)
    )
    return EmpiricalAreaReductionResult(
        classification=ReservoirClassification(
            reservoir_type=3, name="丘陵型", regression_slope_b=0.45, shape_exponent_m=1.5, r_squared=0.99
        ),
        feasible_min_wan_m3=math.nan,
        feasible_max_wan_m3=104.0,
        zero_capacity_elevation_m=None,
        distribution=DistributionResult(
            method="经验面积缩减法-类型3", target_volume_wan_m3=1.0, computed_volume_wan_m3=1.0, rows=rows
        ),
        status="ok",
        message="m",
    )


def test_record_mapping_then_json_compatible_gives_plain_rows():
    import dataclasses

    record = empirical_result()
    mapping = dataclasses.asdict(record)
    assert mapping["classification"]["reservoir_type"] == 3
    assert isinstance(mapping["distribution"]["rows"], tuple)
    plain = _corvane._json_compatible(mapping)
    rows = plain["distribution"]["rows"]
    assert isinstance(rows, list) and [row["elevation_m"] for row in rows] == [100.0, 102.0]
    assert list(plain) == [field.name for field in dataclasses.fields(record)]
    assert plain["zero_capacity_elevation_m"] is None
