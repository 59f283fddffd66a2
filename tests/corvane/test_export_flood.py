"""The flood workbooks: "io.export-xlsx" of a "flood.regulation" result (a cover
with the inputs, one sheet per flood with its series and two charts), and the
sheet "调洪成果" that a projection with floods adds to the projection workbook;
both reopened, and converted by LibreOffice."""

from __future__ import annotations

import base64
import copy
import io
import os
import shutil
import subprocess

import openpyxl
import pytest

import _corvane

import worked_example as W

FLOOD = {
    "start_level_m": 107.0,
    "time_step_h": 1.0,
    "crest_level_m": 111.5,
    "discharge_curve": {"level_m": [104.0, 106.0, 108.0, 110.0], "discharge_m3_s": [0.0, 30.0, 120.0, 300.0]},
    "control_bands": {"level_m": [108.0], "max_outflow_m3_s": [60.0, 500.0]},
    "floods": [
        {"name": "设计洪水", "inflow_m3_s": [10, 60, 180, 240, 170, 100, 60, 30, 15, 10, 10, 10]},
        {"name": "P=0.1%/[校核]", "inflow_m3_s": [10, 90, 260, 330, 240, 140, 80, 40, 15, 10, 10, 10]},
    ],
}
SERIES_HEADER = ["时间(h)", "入库流量(m³/s)", "下泄流量(m³/s)", "库水位(m)"]


@pytest.fixture(scope="module")
def case():
    return {
        "project_name": "示例水库",
        "curve": W.curve_payload(),
        "distribution": {"normal_level_m": 108.0, "target_volume_wan_m3": 40.0, "reservoir_type": None},
        "detanor": {"annual_inflow_wan_m3": 520.0},
        "projection": {"annual_sediment_load_wan_t": 3.0, "dry_density_t_m3": 1.3, "years": 30,
                       "report_every_years": 10},
        "flood": copy.deepcopy(FLOOD),
    }


@pytest.fixture(scope="module")
def plugin():
    return _corvane.create_module()


@pytest.fixture(scope="module")
def regulation(plugin, case):
    return plugin.invoke_secure("flood.regulation", case)


@pytest.fixture(scope="module")
def answer(plugin, case, regulation):
    return plugin.invoke_secure("io.export-xlsx", {"project_name": "示例水库", "input": case, "result": regulation})


def load(answer):
    return openpyxl.load_workbook(io.BytesIO(base64.b64decode(answer["content_base64"])))


def rows(sheet):
    return [list(row) for row in sheet.iter_rows(values_only=True)]


def test_a_regulation_exports_its_own_workbook(answer, regulation):
    assert answer["filename"] == "示例水库-调洪成果.xlsx"
    workbook = load(answer)
    # Sheet titles cannot hold "/", "[" or "]".
    assert workbook.sheetnames == ["项目说明", "设计洪水", "P=0.1%__校核_"]
    for title, flood in zip(workbook.sheetnames[1:], regulation["flood"]["floods"], strict=True):
        ws = workbook[title]
        table = rows(ws)
        assert table[0] == SERIES_HEADER
        # (Numbers keep the 15 significant digits a spreadsheet keeps.)
        for column, key in zip(zip(*table[1:]), ("time_h", "inflow_m3_s", "outflow_m3_s", "level_m"), strict=True):
            assert list(column) == pytest.approx(flood[key], rel=1e-14), key
        assert ws.page_setup.orientation == "landscape" and ws.sheet_properties.pageSetUpPr.fitToPage
        assert ws.print_title_rows == "$1:$1" and ws.freeze_panes == "A2"
        assert ws["D2"].number_format == "0.000" and ws["B2"].number_format == "0.0"
        hydrograph, stage = ws._charts
        assert [s.tx.strRef.f for s in hydrograph.series] == [f"'{title}'!B1", f"'{title}'!C1"]
        assert [s.tx.strRef.f for s in stage.series] == [f"'{title}'!D1"]
        # Below the data, one above the other and the second on a page of its own, axes fitted to the values.
        assert [c.anchor._from.col for c in (hydrograph, stage)] == [0, 0]
        assert hydrograph.anchor._from.row >= len(table) and hydrograph.anchor._from.row + 15 <= stage.anchor._from.row
        assert stage.anchor._from.row - 1 in [b.id for b in ws.row_breaks.brk]
        assert stage.y_axis.scaling.min <= min(flood["level_m"]) < max(flood["level_m"]) <= stage.y_axis.scaling.max
        assert stage.y_axis.scaling.max - stage.y_axis.scaling.min <= 2 * (max(flood["level_m"]) - min(flood["level_m"]))
        assert hydrograph.y_axis.scaling.min == 0 and hydrograph.y_axis.scaling.max >= flood["peak_inflow_m3_s"]
        assert hydrograph.legend.position == "b"


def test_the_cover_states_the_inputs_and_every_flood(answer, regulation):
    cover = rows(load(answer)["项目说明"])
    assert cover[0][0] == "水库调洪计算成果"
    pairs = {row[0]: row[1] for row in cover if row and row[0]}
    assert (pairs["起调水位(m)"], pairs["时段长(h)"], pairs["坝顶高程(m)"]) == (107.0, 1.0, 111.5)
    start = next(i for i, row in enumerate(cover) if row[0] == "泄流能力曲线")
    assert [row[1:3] for row in cover[start + 1:start + 5]] == [[104, 0], [106, 30], [108, 120], [110, 300]]
    bands = next(i for i, row in enumerate(cover) if row[0] == "控泄")
    assert [row[1:3] for row in cover[bands + 1:bands + 3]] == [[108, 60], ["及以上", 500]]
    summary = next(i for i, row in enumerate(cover) if row[0] == "洪水")
    for row, flood in zip(cover[summary + 1:summary + 3], regulation["flood"]["floods"], strict=True):
        assert row[0] == flood["name"] and row[8] == flood["status"]
        assert row[1:4] + row[7:8] == pytest.approx(
            [flood["peak_inflow_m3_s"], flood["peak_outflow_m3_s"], flood["peak_level_m"], flood["freeboard_m"]], rel=1e-14)


def test_the_projection_workbook_adds_the_floods_by_year(plugin, case):
    projection = plugin.invoke_secure("sedimentation.projection", case)
    answer = plugin.invoke_secure("io.export-xlsx", {"project_name": "示例水库", "input": case, "result": projection})
    assert answer["filename"] == "示例水库-淤积预测.xlsx"
    workbook = load(answer)
    assert workbook.sheetnames == ["项目说明", "逐年淤积过程", "报告年份库容曲线", "调洪成果"]
    ws = workbook["调洪成果"]
    table = rows(ws)
    names = ["设计洪水", "P=0.1%/[校核]"]
    assert table[0] == ["年份(年)"] + [f"{n}{q}" for q in ("最高水位(m)", "水位抬高(m)", "最大下泄(m³/s)", "安全超高(m)")
                                      for n in names] + ["说明"]
    years = projection["projection"]["flood"]
    assert [row[0] for row in table[1:]] == [entry["year"] for entry in years] == [0, 10, 20, 30]
    for row, entry in zip(table[1:], years, strict=True):
        floods = entry["floods"]
        assert row[1:9] == pytest.approx(
            [f[key] for key in ("peak_level_m", "rise_m", "peak_outflow_m3_s", "freeboard_m") for f in floods],
            rel=1e-14, abs=1e-15)
    (chart,) = ws._charts
    assert type(chart).__name__ == "ScatterChart" and len(chart.series) == 2
    assert chart.anchor._from.row >= len(table)  # below the table, not over it
    assert chart.x_axis.scaling.min == 0 and chart.x_axis.scaling.max >= 30
    assert ws.page_setup.orientation == "landscape" and ws.print_title_rows == "$1:$1"


def test_a_projection_without_floods_keeps_its_three_sheets(plugin, case):
    bare = {key: value for key, value in case.items() if key != "flood"}
    projection = plugin.invoke_secure("sedimentation.projection", bare)
    answer = plugin.invoke_secure("io.export-xlsx", {"project_name": "示例水库", "input": bare, "result": projection})
    assert load(answer).sheetnames == ["项目说明", "逐年淤积过程", "报告年份库容曲线"]


def test_not_routed_years_leave_their_cells_empty_and_say_why(plugin, case):
    heavy = copy.deepcopy(case)
    heavy["flood"]["start_level_m"] = 105.0
    heavy["projection"].update({"annual_sediment_load_wan_t": 8.0, "years": 40})
    projection = plugin.invoke_secure("sedimentation.projection", heavy)
    answer = plugin.invoke_secure("io.export-xlsx", {"project_name": "示例水库", "input": heavy, "result": projection})
    table = rows(load(answer)["调洪成果"])
    last = table[-1]
    assert last[0] == 40 and last[1:9] == [None] * 8 and "未调洪" in last[9]
    assert table[1][1] is not None and not table[1][9]


def regulation_of(*names):
    """A regulation result with a short flood under each name."""
    series = {"time_h": [0.0, 1.0], "inflow_m3_s": [10.0, 20.0], "outflow_m3_s": [0.0, 5.0], "level_m": [107.0, 107.1]}
    return {"flood": {"floods": [{"name": name, **series} for name in names]}}


@pytest.mark.parametrize("names, titles", [
    # Titles a spreadsheet takes as the same whatever their case get a number (openpyxl renamed
    # the second "a1" behind the workbook's back), and so does Excel's reserved "History".
    (["A", "a"], ["A", "a(2)"]),
    (["洪水Ä", "洪水ä"], ["洪水Ä", "洪水ä(2)"]),
    (["History", "HISTORY"], ["History(2)", "HISTORY(3)"]),
    (["项目说明"], ["项目说明(2)"]),
    # An apostrophe cannot begin or end a sheet title; inside one it can.
    (["'x'", "O'Neil"], ["_x_", "O'Neil"]),
    (["   ", None], ["洪水", "洪水(2)"]),
    (["洪" * 40, "洪" * 40 + "水"], ["洪" * 28, "洪" * 28 + "(2)"]),
])
def test_flood_sheet_titles_are_ones_every_spreadsheet_takes(plugin, names, titles):
    answer = plugin.invoke_secure("io.export-xlsx", {"project_name": "示例水库", "input": {},
                                                     "result": regulation_of(*names)})
    workbook = load(answer)
    assert workbook.sheetnames == ["项目说明", *titles]
    for title in titles:  # each sheet's charts and print titles name it
        assert workbook[title].print_title_rows == "$1:$1"


SOFFICE = shutil.which("soffice") or shutil.which("libreoffice")
PDFTOTEXT = shutil.which("pdftotext")


def pdf_text(directory, content):
    if SOFFICE is None or PDFTOTEXT is None:
        pytest.skip("LibreOffice (soffice) or pdftotext is not installed; cannot check the workbook in a real client")
    source = directory / "flood.xlsx"
    source.write_bytes(content)
    env = {key: value for key, value in os.environ.items() if key not in ("LD_PRELOAD", "PYTHONMALLOC")}
    env["HOME"] = str(directory)
    run = subprocess.run(
        [SOFFICE, f"-env:UserInstallation={(directory / 'profile').as_uri()}", "--headless", "--convert-to", "pdf",
         "--outdir", str(directory), str(source)],
        capture_output=True, timeout=180, env=env,
    )
    assert run.returncode == 0, run.stderr.decode(errors="replace")
    return subprocess.run([PDFTOTEXT, str(source.with_suffix(".pdf")), "-"], capture_output=True, check=True,
                          timeout=60).stdout.decode()


def test_libreoffice_draws_the_flood_charts(tmp_path, answer, plugin, case):
    text = pdf_text(tmp_path, base64.b64decode(answer["content_base64"]))
    # Each chart once per flood: none is cut by a page break into two.
    assert text.count("入库与下泄流量过程") == 2 and text.count("库水位过程") == 2
    assert "水库调洪计算成果" in text
    projection = plugin.invoke_secure("sedimentation.projection", case)
    exported = plugin.invoke_secure("io.export-xlsx", {"project_name": "示例水库", "input": case, "result": projection})
    (tmp_path / "p").mkdir()
    assert "各报告年份调洪最高水位" in pdf_text(tmp_path / "p", base64.b64decode(exported["content_base64"]))
