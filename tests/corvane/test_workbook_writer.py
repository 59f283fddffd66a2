"""The one writer of workbook values: it writes the legacy and the complete
results workbooks exactly as the workbook code did before (the kept
workbooks in golden/, made by golden/make.py), and refuses, before anything
is written, what a saved workbook cannot hold."""

from __future__ import annotations

import base64
import datetime
import decimal
import fractions
import io
import json
import re
import subprocess
import sys
import zipfile
from pathlib import Path

import numpy
import openpyxl
import pytest

import _corvane

sys.path.insert(0, str(Path(__file__).parent / "golden"))
import cases  # noqa: E402
from memory import memory_bound_kb  # noqa: E402

def parts(content: bytes) -> dict[str, bytes]:
    with zipfile.ZipFile(io.BytesIO(content)) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


def cells(book: openpyxl.Workbook) -> dict:
    """Each sheet's cells: value and type of every cell, the column widths,
    the frozen pane, the filter and the header row's fill and boldness (the
    styling they always had)."""
    out = {}
    for sheet in book.worksheets:
        rows = [[(cell.value, cell.data_type) for cell in row] for row in sheet.iter_rows()]
        widths = {key: dim.width for key, dim in sorted(sheet.column_dimensions.items())}
        header = [(cell.fill.fgColor.rgb, cell.font.b, cell.alignment.horizontal) for cell in sheet[1]]
        out[sheet.title] = (rows, widths, sheet.freeze_panes, sheet.auto_filter.ref, header)
    return out


CHART_FACTS = re.compile(rb"<c:(?:lineChart|barChart|scatterChart|areaChart)>|<c:f>[^<]*</c:f>|<a:t>[^<]*</a:t>")


def charts(files: dict[str, bytes]) -> dict:
    """Each chart's kind, its cell references and its texts, and where each drawing anchors it."""
    facts = {name: CHART_FACTS.findall(data) for name, data in files.items() if name.startswith("xl/charts/")}
    anchors = {name: re.findall(rb"<xdr:from>.*?</xdr:from>", data) for name, data in files.items()
               if name.startswith("xl/drawings/") and name.endswith(".xml")}
    return facts | anchors


@pytest.mark.parametrize("name", sorted(cases.payloads()))
def test_the_results_workbooks_hold_what_they_held_before(name):
    """Cells, widths, the header's styling and the charts' references as the kept
    workbooks; only presentation (print set-up, number formats, wrapping, the
    font) is new."""
    payload = cases.payloads()[name]
    answer = _corvane.create_module().invoke_secure("io.export-xlsx", payload)
    content = base64.b64decode(answer["content_base64"])
    kept_content = (cases.HERE / f"{name}.xlsx").read_bytes()
    written = openpyxl.load_workbook(io.BytesIO(content))
    kept = openpyxl.load_workbook(io.BytesIO(kept_content))
    assert written.sheetnames == kept.sheetnames
    assert cells(written) == cells(kept)
    assert charts(parts(content)) == charts(parts(kept_content))
    for sheet in written.worksheets:
        assert sheet.page_setup.orientation == "landscape" and sheet.page_setup.fitToWidth == 1
        assert sheet.print_title_rows == "$1:$1"


# ---- refusals that must come early, in a child process ------------------------

# Runs one export in a fresh interpreter and prints its outcome as JSON with
# the peak memory (kB) and whether the payload is unchanged. argv[1] is JSON:
# the case's name and its size.
CHILD = r"""
import json, sys
import _corvane

name, size = json.loads(sys.argv[1])
curve = {"elevation_m": [100.0, 102.0], "area_km2": [0.0, 1.0], "capacity_wan_m3": [0.0, 2.0]}

def shared(depth):  # 2**depth leaves from depth + 1 small mappings
    node = {"x": 1}
    for _ in range(depth):
        node = {"a": node, "b": node}
    return node

if name == "shared-legacy":
    payload = {"input": {"n": shared(size)}, "result": None}
elif name == "shared-complete":
    payload = {"input": {"n": shared(size)}, "result": {"distribution": None}}
elif name == "flood":  # a flood regulation with `size` values in each series (a tuple: one snapshot value)
    series = (0.5,) * size
    flood = {"name": "设计洪水", "time_h": series, "inflow_m3_s": series, "outflow_m3_s": series, "level_m": series}
    payload = {"input": {}, "result": {"flood": {"floods": [flood]}}}
elif name in ("flood-curve", "flood-count"):  # a cover with `size` discharge points, or `size` floods
    short = {"name": "设计洪水", "time_h": [0.0, 1.0], "inflow_m3_s": [1.0, 2.0], "outflow_m3_s": [0.0, 1.0],
             "level_m": [1.0, 2.0]}
    points = (100.0,) * size if name == "flood-curve" else (100.0, 101.0)
    floods = (short,) * size if name == "flood-count" else [short]
    payload = {"input": {"flood": {"discharge_curve": {"level_m": points, "discharge_m3_s": points}}},
               "result": {"flood": {"floods": floods}}}
elif name == "flood-years":  # a projection's floods by year: `size` floods in each of 1,001 years
    floods = [{"name": f"洪水{k}", "peak_level_m": 107.0, "rise_m": 0.1, "status": "ok"} for k in range(size)]
    years = [{"year": year, "floods": floods} for year in range(1001)]
    payload = {"input": {"curve": curve}, "result": {"projection": {"rows": [], "reports": [], "flood": years}}}
else:  # a projection result with `size` reporting years
    rows = [{"elevation_m": 100.0, "revised_capacity_wan_m3": 0.0}]
    reports = [{"year": y, "distribution_rows": rows} for y in range(1, size + 1)]
    payload = {"input": {"curve": curve}, "result": {"projection": {"rows": [], "reports": reports}}}
def snapshot(value, seen):  # each container once, however often it is shared
    if id(value) in seen:
        return ("seen", seen[id(value)])
    if isinstance(value, (dict, list)):
        seen[id(value)] = len(seen)
        items = value.items() if isinstance(value, dict) else enumerate(value)
        return (type(value).__name__, [(key, snapshot(item, seen)) for key, item in items])
    return value

before = snapshot(payload, {})
try:
    answer = _corvane.create_module().invoke_secure("io.export-xlsx", payload)
except Exception as error:
    outcome = {"error": type(error).__name__, "message": str(error)}
else:
    outcome = {"filename": answer["filename"]}
outcome["unchanged"] = snapshot(payload, {}) == before
# The peak of this process image (ru_maxrss would also count the parent's
# before exec); none where the system does not say.
try:
    with open("/proc/self/status") as status:
        outcome["peak_kb"] = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
except (OSError, StopIteration):
    outcome["peak_kb"] = None
print(json.dumps(outcome))
"""


def export_in_child(name: str, size: int) -> dict:
    run = subprocess.run([sys.executable, "-c", CHILD, json.dumps([name, size])],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, f"child ended with {run.returncode}: {run.stderr[-2000:]}"
    return json.loads(run.stdout)


ROWS_REFUSED = "“{}”页的数据超过工作表能容纳的 1048575 行，请减少数据后再导出。"
COLUMNS_REFUSED = "“报告年份库容曲线”页的数据超过工作表能容纳的 16384 列，请减少数据后再导出。"


@pytest.mark.parametrize("name, size, expected", [
    # 2**22 and 2**25 parameter rows: refused once the count passes the sheet's rows.
    ("shared-legacy", 22, {"error": "ValueError", "message": ROWS_REFUSED.format("计算参数")}),
    ("shared-legacy", 25, {"error": "ValueError", "message": ROWS_REFUSED.format("计算参数")}),
    ("shared-complete", 25, {"error": "ValueError", "message": ROWS_REFUSED.format("参数汇总")}),
    ("shared-legacy", 10, {"filename": "未命名项目-淤积成果.xlsx"}),  # 1,024 rows are written
    # A column per reporting year after the elevations: 16,383 fit, one more does not.
    ("reports", 16_384, {"error": "ValueError", "message": COLUMNS_REFUSED}),
    ("reports", 40_000, {"error": "ValueError", "message": COLUMNS_REFUSED}),
    ("reports", 16_383, {"filename": "未命名项目-淤积预测.xlsx"}),
    # A flood of 10,000,000 values: refused before its sheet is built (2.3 GB before).
    ("flood", 10_000_000, {"error": "ValueError", "message": ROWS_REFUSED.format("设计洪水")}),
    # The cover lists the discharge curve and every flood: counted before a row (or a flood's sheet) is built.
    ("flood-curve", 10_000_000, {"error": "ValueError", "message": ROWS_REFUSED.format("项目说明")}),
    ("flood-count", 1_100_000, {"error": "ValueError", "message": ROWS_REFUSED.format("项目说明")}),
    # Four columns per flood after the year: 4,096 floods do not fit, refused before the rows are built.
    ("flood-years", 4_096, {"error": "ValueError", "message": COLUMNS_REFUSED.replace("报告年份库容曲线", "调洪成果")}),
])
def test_what_a_worksheet_cannot_hold_is_refused_in_the_users_words(name, size, expected):
    outcome = export_in_child(name, size)
    peak_kb = outcome.pop("peak_kb")
    assert outcome == expected | {"unchanged": True}
    # Memory bounded by the sheet's limit, not by the 2**25 rows asked for (about 6 GB without the bound).
    assert peak_kb is None or peak_kb < memory_bound_kb(600_000)


class Opaque:
    def __str__(self):
        return "不透明"


@pytest.mark.parametrize("value, written", [
    (decimal.Decimal("1.5"), 1.5),
    (fractions.Fraction(1, 4), 0.25),
    (numpy.float32(2.5), 2.5),
    (numpy.int64(-7), -7),
    (numpy.array([1, 2]), "[1 2]"),  # a number type without a single value
    (datetime.date(2026, 1, 2), "2026-01-02"),
    (Opaque(), "不透明"),
])
def test_values_of_other_types_are_written_by_their_value_or_their_text(value, written):
    payload = {"input": {}, "result": {"distribution": None, "detanor": {"parameters": {"p": value}}}}
    answer = _corvane.create_module().invoke_secure("io.export-xlsx", payload)
    book = openpyxl.load_workbook(io.BytesIO(base64.b64decode(answer["content_base64"])))
    (row,) = [row for row in book["拦沙效率"].iter_rows(values_only=True) if row[0] == "p"]
    assert row[1] == written and type(row[1]) is type(written)


@pytest.mark.parametrize(("sheet", "formats"), [
    ("原始库容曲线", ["0.000", "0.0000", "0.00", "0.00"]),
    ("库容分配", ["0.000", "0.0000", "0.00", "0.0000", "0.00", "0.0000", "0.00"]),
    ("三角洲结果", ["0.00", "0.000", "0.000", "0.000", "0.00", "0.00"]),
    ("成果复核", [None, "0.00", "0.00", "0.0000", None]),
])
def test_the_results_workbook_rounds_what_it_shows_not_what_it_holds(sheet, formats):
    answer = _corvane.create_module().invoke_secure("io.export-xlsx", cases.payloads()["sample-complete"])
    ws = openpyxl.load_workbook(io.BytesIO(base64.b64decode(answer["content_base64"])))[sheet]
    numbers = [cell for row in ws.iter_rows(min_row=2) for cell in row if isinstance(cell.value, float)]
    assert numbers
    for cell in numbers:
        expected = formats[cell.column - 1] or "0.0#####"
        assert cell.number_format == expected, cell.coordinate


def test_long_texts_wrap_within_the_widths_they_always_had():
    answer = _corvane.create_module().invoke_secure("io.export-xlsx", cases.payloads()["sample-complete"])
    book = openpyxl.load_workbook(io.BytesIO(base64.b64decode(answer["content_base64"])))
    (stations,) = [row for row in book["参数汇总"].iter_rows(min_row=2) if row[0].value == "delta.stations"]
    width = book["参数汇总"].column_dimensions["B"].width
    assert width == 45 and len(stations[1].value) > 2 * width
    assert stations[1].alignment.wrap_text and stations[1].alignment.vertical == "top"
    assert book["参数汇总"].row_dimensions[stations[1].row].height > 15 * len(stations[1].value) / width
    efficiency = [row for row in book["拦沙效率"].iter_rows(min_row=2) if row[0].value == "拦沙效率"][0][1]
    assert efficiency.number_format == "0.0"
