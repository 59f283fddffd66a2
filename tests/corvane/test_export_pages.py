"""The printed pages of every workbook the main job writes, as LibreOffice
prints them: the sample case and a 100-year case with a 16-point curve, two
floods and an uncertainty analysis. No page is nearly empty, none shows a
Python mapping or list (but the row of the delta's stations, which the
parameter sheet has always held as its text), none a number with more than
six decimals, no chart page repeats a table's header, and the results
workbook of the long case prints on 16 pages at most. Skipped without
LibreOffice and poppler."""

from __future__ import annotations

import base64
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import openpyxl
import pytest

import _corvane

SOFFICE = shutil.which("soffice") or shutil.which("libreoffice")
PDFTOTEXT = shutil.which("pdftotext")
PDFINFO = shutil.which("pdfinfo")
PDFFONTS = shutil.which("pdffonts")
SAMPLE = Path(__file__).resolve().parents[2] / "examples" / "sample-case-flood.xlsx"

pytestmark = pytest.mark.skipif(
    SOFFICE is None or PDFTOTEXT is None or PDFINFO is None,
    reason="LibreOffice (soffice) or poppler (pdftotext, pdfinfo) is not installed; cannot print the workbooks",
)


def sample_input():
    content = base64.b64encode(SAMPLE.read_bytes()).decode("ascii")
    return _corvane.create_module().invoke_secure("io.import-xlsx", {"content_base64": content})["input"]


def long_case():
    """The sample on a 16-point curve (the same reservoir), projected over 100 years with an analysis."""
    case = sample_input()
    z0, z1 = case["curve"]["elevation_m"][0], case["curve"]["elevation_m"][-1]
    given = list(zip(case["curve"]["elevation_m"], case["curve"]["area_km2"]))
    levels = [z0 + (z1 - z0) * i / 15 for i in range(16)]

    def area(z):
        for (za, aa), (zb, ab) in zip(given, given[1:]):
            if za <= z <= zb:
                return aa + (ab - aa) * (z - za) / (zb - za)
        return given[-1][1]

    areas = [area(z) for z in levels]
    capacities = [0.0]
    for i in range(1, 16):
        capacities.append(capacities[-1] + 100 * (areas[i] + areas[i - 1]) / 2 * (levels[i] - levels[i - 1]))
    case["curve"] = {"elevation_m": levels, "area_km2": areas, "capacity_wan_m3": capacities}
    case["detanor"]["reservoir_capacity_wan_m3"] = capacities[-1]  # the template's default: the curve top
    case["projection"].update(years=100, report_every_years=10)
    case["uncertainty"] = {"samples": 200, "seed": 3}
    return case


def run_main_job(directory: Path, case) -> list[Path]:
    from velora_platform import __main__ as main_job

    original = main_job._invoke

    def invoke(module, operation, payload):
        if operation == "io.import-xlsx":
            return {"input": json.loads(json.dumps(case))}
        return original(module, operation, payload)

    main_job._invoke = invoke
    try:
        assert main_job.main(["run", str(SAMPLE), "--out", str(directory)]) == 0
    finally:
        main_job._invoke = original
    return sorted(directory.glob("*.xlsx"))


def printed(directory: Path, workbook: Path) -> tuple[Path, list[str]]:
    env = {key: value for key, value in os.environ.items() if key not in ("LD_PRELOAD", "PYTHONMALLOC")}
    env["HOME"] = str(directory)
    run = subprocess.run(
        [SOFFICE, f"-env:UserInstallation={(directory / 'profile').as_uri()}", "--headless", "--convert-to", "pdf",
         "--outdir", str(directory), str(workbook)], capture_output=True, timeout=300, env=env)
    assert run.returncode == 0, run.stderr.decode(errors="replace")
    pdf = directory / (workbook.stem + ".pdf")
    info = subprocess.run([PDFINFO, str(pdf)], capture_output=True, text=True, check=True).stdout
    count = int(re.search(r"^Pages:\s+(\d+)", info, re.M).group(1))
    pages = [subprocess.run([PDFTOTEXT, "-layout", "-f", str(n), "-l", str(n), str(pdf), "-"], capture_output=True,
                            text=True, check=True).stdout for n in range(1, count + 1)]
    return pdf, pages


@pytest.fixture(scope="module", params=["sample", "100 years, 16 points, two floods, analysis"])
def workbooks(request, tmp_path_factory):
    directory = tmp_path_factory.mktemp("pages")
    case = sample_input() if request.param == "sample" else long_case()
    written = run_main_job(directory / "out", case)
    return request.param, {path.name: (path, *printed(directory, path)) for path in written}


MAPPING_OR_LIST = re.compile(r"\{'|\['|': ")
LONG_DECIMALS = re.compile(r"\d\.\d{7,}")


def test_every_page_is_worth_printing(workbooks):
    _, books = workbooks
    assert len(books) == 3
    for name, (_, _, pages) in books.items():
        for number, text in enumerate(pages, start=1):
            where = f"{name} p.{number}"
            assert len("".join(text.split())) >= 30, where
            # The delta's stations: the parameter sheet has always held their list as text.
            if "delta.stations" not in text and "'distance_m'" not in text:
                assert not MAPPING_OR_LIST.search(text), where
            assert not LONG_DECIMALS.search(text), where
            assert "not_configured" not in text and "beyond_curve" not in text, where


def test_no_chart_page_repeats_a_table_header(workbooks):
    _, books = workbooks
    for name, (path, _, pages) in books.items():
        book = openpyxl.load_workbook(path)
        for text in pages:
            caption = re.match(r"\s*图：.*?（数据见工作表“(.+?)”", text)
            if not caption:
                continue
            table = book[caption.group(1)]
            headers = [cell.value for cell in table[1] if isinstance(cell.value, str)]
            # A repeated header is a line with the header's titles (the chart's own texts name a few of them).
            lines = [line for line in text.splitlines() if sum(h in line for h in headers) >= min(3, len(headers))]
            assert not lines, f"{name}: {caption.group(0)}"
        for sheet in book.worksheets:
            if sheet._charts and sheet.print_title_rows:
                # A chart on a table's sheet lies on the table's first page, under its header.
                assert not sheet.row_breaks.brk, f"{name}: {sheet.title}"


def test_the_results_workbook_prints_as_a_short_report(workbooks):
    case, books = workbooks
    ((_, _, pages),) = [entry for name, entry in books.items() if name.endswith("-淤积成果.xlsx")]
    assert len(pages) <= 16
    if case != "sample":
        # The curve top's trap efficiency is a warning: the last sheet says so.
        assert "拦沙效率按库容" in pages[-1]


@pytest.mark.skipif(PDFFONTS is None, reason="pdffonts (poppler-utils) is not installed")
def test_the_chinese_text_prints_in_the_named_cjk_font(workbooks):
    _, books = workbooks
    for name, (path, pdf, _) in books.items():
        fonts = subprocess.run([PDFFONTS, str(pdf)], capture_output=True, text=True, check=True).stdout
        assert "NotoSansCJK" in fonts, name
        book = openpyxl.load_workbook(path)
        named = {cell.font.name for sheet in book.worksheets for row in sheet.iter_rows() for cell in row
                 if cell.value is not None}
        assert named == {_corvane.REPORT_FONT}, name
