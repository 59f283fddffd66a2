"""The export payloads whose workbooks are kept in this folder, as the
workbook code wrote them before workbooks became values (the build of commit
583f22e): the sample case and a table of odd results. make.py writes them."""

from __future__ import annotations

import json
import math
from pathlib import Path

HERE = Path(__file__).parent

CURVE = {"elevation_m": [100.0, 102.0, 104.0, 106.0], "area_km2": [0.0, 0.05, 0.12, 0.2],
         "capacity_wan_m3": [0.0, 5.0, 22.0, 54.0]}


def sample_payloads() -> dict:
    """The sample case's legacy and complete payloads, as make.py computed them once."""
    return json.loads((HERE / "sample-payloads.json").read_text(encoding="utf-8"))


# Odd results: values of every type a payload can carry, in every place a
# workbook reads them, and results that lack or garble their parts.
ODD = {
    "legacy-odd-values": {
        "project_name": "=1+2",
        "input": {"note": "#N/A", "flag": True, "off": False, "big": 10**20, "neg": -(10**300), "nan": math.nan,
                  "inf": -math.inf, "zero": 0, "empty": "", "none": None, "list": [1, "a", None, [2]],
                  "tuple": (1, 2), "nested": {"a": {"b": {"c": 1.5}}, "d": []}, 7: "int key",
                  "curve": {"elevation_m": (1.0, 2.0, 3.0), "area_km2": [0, 1], "capacity_wan_m3": [0.5, True, "x"]}},
        "result": {"method": ["Brune", {"a": 1}], "efficiency": 1},
    },
    "legacy-imported-curve": {
        "input": {"imported_dataset": {"curve": CURVE}, "text": "多行\n文本\t制表"},
        "result": {"method": None, "efficiency": None},
    },
    "complete-odd-rows": {
        "project_name": "水库😀",
        "input": {"curve": {**CURVE, "elevation_m": [100.0, math.nan, 104.0, 106.0]}, "sedimentation_years": 30},
        "result": {
            "module_version": 2, "generated_at": None,
            "input_check": {"status": ["warn"], "issues": [None, {"severity": "error", "section": {"k": 1}},
                                                           {"message": 10**15}]},
            "distribution": {"status": "ok", "distribution": {
                "target_volume_wan_m3": "5", "computed_volume_wan_m3": 5.0001,
                "rows": [{"elevation_m": 100, "revised_capacity_wan_m3": 0}, "not a row",
                         {"elevation_m": 104.0, "revised_capacity_wan_m3": 17.5, "sediment_area_km2": True},
                         {"elevation_m": 104, "revised_capacity_wan_m3": 18.0}]}},
            "detanor": {"status": "ok", "message": None, "method": "chen", "efficiency": 0.25,
                        "ratio_name": "比值", "ratio_value": math.inf, "parameters": {"b": [1, 2], 3: None}},
            "delta": {"status": "infeasible", "message": "太大", "target_volume_m3": 10, "computed_volume_m3": None,
                      "rows": [{"distance_m": 0, "bed_elevation_m": 100.0, "delta_elevation_m": 101.0},
                               {"distance_m": 10.5, "bed_elevation_m": 99.0}, 5]},
        },
    },
    "complete-missing-parts": {
        "input": {"curve": CURVE},
        "result": {"distribution": {"status": "failed", "message": "无解"}, "detanor": "garbled", "delta": None,
                   "input_check": {"issues": "not a list"}},
    },
    "complete-nothing": {
        "input": {},
        "result": {"distribution": None},
    },
}


def payloads() -> dict:
    """Every kept payload by the name of its workbook file (without .xlsx)."""
    return {**sample_payloads(), **ODD}
