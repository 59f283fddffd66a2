"""Several threads driving one plug-in object get the answers one thread gets."""

from __future__ import annotations

import base64
import io
from concurrent.futures import ThreadPoolExecutor

import pytest

openpyxl = pytest.importorskip("openpyxl")

THREADS = 8
ROUNDS = 6


def full_case_payload(curve, target):
    return {
        "project_name": f"水库{target}",
        "curve": curve,
        "distribution": {"normal_level_m": 108, "target_volume_wan_m3": target},
        "detanor": {"method": "brune", "reservoir_capacity_wan_m3": 104, "annual_inflow_wan_m3": 520},
    }


def strip_clock(result):
    return {k: v for k, v in result.items() if k != "generated_at"}


def test_full_cases_on_many_threads_match_one_thread(initialized_plugin, worked_curve_payload):
    targets = [20.0 + 7.5 * i for i in range(THREADS * ROUNDS // 4)]
    payloads = [full_case_payload(worked_curve_payload, t) for t in targets]
    expected = [strip_clock(initialized_plugin.invoke_secure("sedimentation.full-case", p)) for p in payloads]
    with ThreadPoolExecutor(THREADS) as pool:
        results = list(pool.map(lambda p: initialized_plugin.invoke_secure("sedimentation.full-case", p),
                                payloads * 4))
    assert [strip_clock(r) for r in results] == expected * 4


def test_imports_and_exports_on_many_threads(initialized_plugin, tmp_path):
    from sediment_backend.template import write_sample_case

    content = base64.b64encode(write_sample_case(tmp_path / "case.xlsx").read_bytes()).decode()

    def round_trip(_):
        imported = initialized_plugin.invoke_secure("io.import-xlsx", {"content_base64": content})["input"]
        result = initialized_plugin.invoke_secure("sedimentation.full-case", imported)
        exported = initialized_plugin.invoke_secure(
            "io.export-xlsx", {"project_name": imported["project_name"], "input": imported, "result": result}
        )
        workbook = openpyxl.load_workbook(io.BytesIO(base64.b64decode(exported["content_base64"])))
        return imported, strip_clock(result), workbook.sheetnames, exported["filename"]

    single = round_trip(None)
    with ThreadPoolExecutor(THREADS) as pool:
        results = list(pool.map(round_trip, range(THREADS * 2)))
    assert all(r == single for r in results)
