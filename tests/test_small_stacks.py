"""Deeply nested payloads on threads with small stacks.

Every walk over a nested value, and every str() of one, must fit the calling
thread's C stack: a value too deep for it is a RecursionError, never a crash.
Each case runs in a child process, on threads of 64, 128 and 256 KiB and on
one of the default size.
"""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

STACKS_KIB = [64, 128, 256]
DEPTHS = [3, 300, 700, 1000, 5000]

CHILD = textwrap.dedent(
    """
    import json, sys, threading
    import _corvane

    case, stacks, depths = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])

    def nest(depth, wrap):
        value = 0
        for _ in range(depth):
            value = wrap(value)
        return value

    def lists(d): return nest(d, lambda v: [v])
    def dicts(d): return nest(d, lambda v: {"k": v})
    def tuples(d): return nest(d, lambda v: (v,))

    module = _corvane.create_module()
    curve = {"elevation_m": [100, 102, 104], "area_km2": [0, 1, 2], "capacity_wan_m3": [0, 100, 400]}

    def export(input, result=None, name="深度"):
        return lambda: module.invoke_secure("io.export-xlsx", {"project_name": name, "input": input, "result": result})

    def call_for(depth):
        if case == "export nested mappings":
            return export({"x": dicts(depth)})
        if case == "export nested list":
            return export({"x": [lists(depth)]})
        if case == "export nested tuple key":
            return export({tuples(depth): 1})
        if case == "export nested curve cell":
            return export({"curve": {"elevation_m": [dicts(depth)], "area_km2": [1], "capacity_wan_m3": [1]}})
        if case == "export complete workbook cell":
            rows = [{"elevation_m": lists(depth), "revised_capacity_wan_m3": 1}]
            return export({"x": dicts(depth)}, {"distribution": {"distribution": {"rows": rows}}})
        if case == "export project name":
            return export({}, name=lists(depth))
        if case == "full case trap method":
            payload = {"curve": curve, "distribution": {"normal_level_m": 104, "target_volume_wan_m3": 1},
                       "detanor": {"method": lists(depth)}}
            return lambda: module.invoke_secure("sedimentation.full-case", payload)
        if case == "shape method":
            payload = {"curve": curve, "method": dicts(depth), "normal_level_m": 104, "target_volume_wan_m3": 1}
            return lambda: module.invoke_secure("distribution.shape", payload)
        if case == "plain data":
            value = {tuples(depth): 1, "a": dicts(depth - 1)}  # `depth` open containers at most
            return lambda: _corvane._json_compatible(value)
        if case == "flatten":
            value = {"a": dicts(depth), "b": [lists(depth)]}
            return lambda: _corvane._flatten(value)
        raise SystemExit(f"unknown case {case}")

    def outcome_of(call, kib):
        outcome = []
        def run():
            try:
                call()
                outcome.append("ok")
            except Exception as error:
                outcome.append(f"{type(error).__name__}: {error}")
        threading.stack_size(kib * 1024)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        return outcome[0]

    for depth in depths:
        call = call_for(depth)  # built here: building and freeing deep values is the caller's business
        for kib in [0] + stacks:
            print(json.dumps([kib, depth, outcome_of(call, kib)], ensure_ascii=False), flush=True)
    """
)

CASES = [
    "export nested mappings",
    "export nested list",
    "export nested tuple key",
    "export nested curve cell",
    "export complete workbook cell",
    "export project name",
    "full case trap method",
    "shape method",
    "plain data",
    "flatten",
]


@pytest.mark.parametrize("case", CASES)
def test_deep_values_on_small_stacks_are_refused_not_crashes(case):
    child = subprocess.run(
        [sys.executable, "-c", CHILD, case, json.dumps(STACKS_KIB), json.dumps(DEPTHS)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    lines = child.stdout.splitlines()
    assert child.returncode == 0, (child.returncode, lines[-1:] if lines else None, child.stderr[-1000:])
    outcomes = {(kib, depth): outcome for kib, depth, outcome in map(json.loads, lines)}
    assert set(outcomes) == {(kib, depth) for kib in [0] + STACKS_KIB for depth in DEPTHS}
    for depth in DEPTHS:
        # On the default stack the operation gives its normal answer, and
        # CPython's or our limit decides beyond a thousand levels.
        usual = outcomes[0, depth]
        assert usual.startswith("RecursionError") == (depth > 1000), (depth, usual)
        for kib in STACKS_KIB:
            small = outcomes[kib, depth]
            assert small == usual or small == "RecursionError: maximum nesting depth exceeded", (kib, depth, small)
    # A shallow value is no reason to refuse, even on the smallest stack.
    assert all(outcomes[kib, 3] == outcomes[0, 3] for kib in STACKS_KIB)
