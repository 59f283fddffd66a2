"""The "io.import-xlsx" operation: Base64 content in, the reader's case input out."""

from __future__ import annotations

import base64
import io
from pathlib import Path

import openpyxl
import pytest

import worked_example as W
from sediment_backend import tabrix

SAMPLE_CASE = Path(__file__).resolve().parents[2] / "examples" / "sample-case.xlsx"


def encode(content: bytes) -> str:
    return base64.b64encode(content).decode("ascii")


def import_xlsx(plugin, payload):
    return plugin.invoke_secure("io.import-xlsx", payload)


def only_parameter_sheet() -> bytes:
    wb = openpyxl.Workbook()
    wb.active.title = "基本参数"
    wb.active.append(["参数代码", "填写值"])
    buffer = io.BytesIO()
    wb.save(buffer)
    return buffer.getvalue()


def test_sample_case_imports_as_the_reader_reads_it(plugin):
    content = SAMPLE_CASE.read_bytes()
    result = import_xlsx(plugin, {"content_base64": encode(content)})
    assert list(result) == ["input"]
    assert result["input"] == tabrix.read_excel_input(content)
    assert result["input"]["curve"]["elevation_m"] == list(W.ELEVATION_M)
    assert result["input"]["distribution"]["normal_level_m"] == W.NORMAL_LEVEL_M


def test_import_keeps_no_state_between_calls(plugin):
    payload = {"content_base64": encode(SAMPLE_CASE.read_bytes())}
    first = import_xlsx(plugin, payload)
    first["input"]["curve"]["elevation_m"].clear()
    assert import_xlsx(plugin, payload)["input"]["curve"]["elevation_m"][0] == 100.0
    assert payload == {"content_base64": encode(SAMPLE_CASE.read_bytes())}


@pytest.mark.parametrize(
    "payload, message",
    [
        ({}, "未提供Excel文件内容"),
        ({"content_base64": ""}, "未提供Excel文件内容"),
        ({"content_base64": SAMPLE_CASE.read_bytes()}, "未提供Excel文件内容"),
        ({"content_base64": "UEsDBA"}, "Excel文件内容损坏"),
        ({"content_base64": encode(b"Z,A,V\n100,0,0\n")}, "无法读取Excel文件，请确认文件为有效的.xlsx工作簿。"),
        ({"content_base64": encode(only_parameter_sheet())}, "缺少工作表：库容曲线。请使用软件提供的输入模板。"),
    ],
    ids=["absent", "empty", "bytes", "bad-base64", "not-a-workbook", "missing-sheet"],
)
def test_import_errors(plugin, payload, message):
    with pytest.raises(ValueError) as caught:
        import_xlsx(plugin, payload)
    assert str(caught.value) == message


def test_imported_sample_case_runs_as_a_full_case(plugin):
    imported = import_xlsx(plugin, {"content_base64": encode(SAMPLE_CASE.read_bytes())})["input"]
    result = plugin.invoke_secure("sedimentation.full-case", imported)
    assert result["input_check"] == {"status": "ok", "issues": []}
    # The worked example: this target volume fills the reservoir up to 104 m.
    assert result["distribution"]["zero_capacity_elevation_m"] == pytest.approx(104.0, abs=1e-6)
    assert result["detanor"]["status"] == "ok" and result["detanor"]["ratio_value"] == pytest.approx(104 / 520)
    assert result["delta"]["status"] == "ok"
