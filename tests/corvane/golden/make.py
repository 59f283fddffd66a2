"""Writes the kept workbooks of cases.py with the plug-in installed in the
running interpreter. Run once, against the build of commit 583f22e:

    python tests/corvane/golden/make.py

It also computes the sample case's payloads (the full case of
examples/sample-case.xlsx, with a fixed calculation time) into
sample-payloads.json, unless that file exists."""

from __future__ import annotations

import base64
import json
import sys
from pathlib import Path

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))

import _corvane  # noqa: E402
import cases  # noqa: E402


def sample_payloads() -> dict:
    module = _corvane.create_module()
    content = (HERE.parents[2] / "examples" / "sample-case.xlsx").read_bytes()
    case_input = module.invoke_secure("io.import-xlsx", {"content_base64": base64.b64encode(content).decode()})["input"]
    result = module.invoke_secure("sedimentation.full-case", case_input)
    result["generated_at"] = "2026-05-01T10:00:00+08:00"
    return {
        "sample-legacy": {"project_name": "示例水库", "input": case_input, "result": result["detanor"]},
        "sample-complete": {"project_name": "示例水库", "input": case_input, "result": result},
    }


def main() -> None:
    target = HERE / "sample-payloads.json"
    if not target.exists():
        target.write_text(json.dumps(sample_payloads(), ensure_ascii=False, indent=1), encoding="utf-8")
    module = _corvane.create_module()
    for name, payload in cases.payloads().items():
        answer = module.invoke_secure("io.export-xlsx", payload)
        (HERE / f"{name}.xlsx").write_bytes(base64.b64decode(answer["content_base64"]))


if __name__ == "__main__":
    main()
