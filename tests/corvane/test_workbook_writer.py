"""The one writer of workbook values: it writes the legacy and the complete
results workbooks exactly as the workbook code did before (the kept
workbooks in golden/, made by golden/make.py), and refuses, before anything
is written, what a saved workbook cannot hold."""

from __future__ import annotations

import base64
import io
import sys
import zipfile
from pathlib import Path

import pytest

import _corvane

sys.path.insert(0, str(Path(__file__).parent / "golden"))
import cases  # noqa: E402

# The one part that differs between two saves: the creation time.
VARYING_PARTS = {"docProps/core.xml"}


def parts(content: bytes) -> dict[str, bytes]:
    with zipfile.ZipFile(io.BytesIO(content)) as archive:
        return {name: archive.read(name) for name in archive.namelist() if name not in VARYING_PARTS}


@pytest.mark.parametrize("name", sorted(cases.payloads()))
def test_the_results_workbooks_are_written_as_before(name):
    payload = cases.payloads()[name]
    answer = _corvane.create_module().invoke_secure("io.export-xlsx", payload)
    written = parts(base64.b64decode(answer["content_base64"]))
    kept = parts((cases.HERE / f"{name}.xlsx").read_bytes())
    # Same parts, and in each the same bytes: cells, styles, widths, charts, drawings.
    assert sorted(written) == sorted(kept)
    for part in kept:
        assert written[part] == kept[part], part
