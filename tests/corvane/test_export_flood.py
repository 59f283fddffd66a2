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
# How a flag of the results reads in a workbook.
YES_NO = {True: "是", False: "否", None: None}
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
    # Each flood's table, then its charts on a sheet of their own (no repeated header above them).
    assert workbook.sheetnames == ["项目说明", "设计洪水", "设计洪水图", "P=0.1%__校核_", "P=0.1%__校核_图"]
    crest = regulation["flood"]["crest_level_m"]
    for title, flood in zip(workbook.sheetnames[1::2], regulation["flood"]["floods"], strict=True):
        ws = workbook[title]
        table = rows(ws)
        assert table[0] == SERIES_HEADER + ["坝顶高程(m)", "库容(万m³)"]
        # (Numbers keep the 15 significant digits a spreadsheet keeps.)
        for column, key in zip(zip(*table[1:]), ("time_h", "inflow_m3_s", "outflow_m3_s", "level_m"), strict=False):
            assert list(column) == pytest.approx(flood[key], rel=1e-14), key
        assert [row[5] for row in table[1:]] == pytest.approx(flood["storage_wan_m3"], rel=1e-14)
        assert [row[4] for row in table[1:]] == [crest] * len(flood["time_h"])
        assert ws.page_setup.orientation == "landscape" and ws.sheet_properties.pageSetUpPr.fitToPage
        assert ws.print_title_rows == "$1:$1" and ws.freeze_panes == "A2"
        assert ws["D2"].number_format == "0.000" and ws["B2"].number_format == "0.0"
        assert ws._charts == []
        charts = workbook[title + "图"]
        assert charts.print_title_rows is None and charts["A1"].value.startswith("图：入库与下泄流量过程")
        hydrograph, stage = charts._charts
        assert [s.tx.strRef.f for s in hydrograph.series] == [f"'{title}'!B1", f"'{title}'!C1"]
        # The level chart draws the crest as a line beside the level.
        assert [s.tx.strRef.f for s in stage.series] == [f"'{title}'!D1", f"'{title}'!E1"]
        # One above the other, each on a page of its own under its caption, axes fitted to the values.
        assert [c.anchor._from.col for c in (hydrograph, stage)] == [0, 0]
        assert hydrograph.anchor._from.row + 15 <= stage.anchor._from.row
        assert stage.anchor._from.row - 1 in [b.id for b in charts.row_breaks.brk]
        assert charts.cell(stage.anchor._from.row, 1).value.startswith("图：库水位过程")
        assert stage.y_axis.scaling.min <= min(flood["level_m"]) < max(flood["level_m"]) <= stage.y_axis.scaling.max
        assert stage.y_axis.scaling.max >= crest
        assert hydrograph.y_axis.scaling.min == 0 and hydrograph.y_axis.scaling.max >= flood["peak_inflow_m3_s"]
        # The time axis ends at the last time point.
        assert hydrograph.x_axis.scaling.max == stage.x_axis.scaling.max == flood["time_h"][-1]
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
        assert row[0] == flood["name"] and row[10] == {"ok": "正常", "beyond_curve": "超出库容曲线"}[flood["status"]]
        assert len(row) == 11  # no column of messages: they go to the notes below
        assert row[1:4] + row[7:8] == pytest.approx(
            [flood["peak_inflow_m3_s"], flood["peak_outflow_m3_s"], flood["peak_level_m"], flood["freeboard_m"]], rel=1e-14)
        assert row[8:10] == [flood["required_freeboard_m"], YES_NO[flood["freeboard_ok"]]]


def test_the_projection_workbook_adds_the_floods_by_year(plugin, case):
    projection = plugin.invoke_secure("sedimentation.projection", case)
    answer = plugin.invoke_secure("io.export-xlsx", {"project_name": "示例水库", "input": case, "result": projection})
    assert answer["filename"] == "示例水库-淤积预测.xlsx"
    workbook = load(answer)
    assert workbook.sheetnames == ["项目说明", "逐年淤积过程", "逐年淤积过程图", "报告年份库容曲线", "调洪成果"]
    ws = workbook["调洪成果"]
    table = rows(ws)
    names = ["设计洪水", "P=0.1%/[校核]"]
    assert table[0] == ["年份(年)"] + [f"{n}{q}" for q in ("最高水位(m)", "水位抬高(m)", "最大下泄(m³/s)", "安全超高(m)",
                                                        "满足安全超高", "漫顶")
                                      for n in names]
    years = projection["projection"]["flood"]
    assert [row[0] for row in table[1:5]] == [entry["year"] for entry in years] == [0, 10, 20, 30]
    for row, entry in zip(table[1:5], years, strict=True):
        floods = entry["floods"]
        assert row[1:9] == pytest.approx(
            [f[key] for key in ("peak_level_m", "rise_m", "peak_outflow_m3_s", "freeboard_m") for f in floods],
            rel=1e-14, abs=1e-15)
        assert row[9:13] == [YES_NO[f[key]] for key in ("freeboard_ok", "overtopping") for f in floods]
    (chart,) = ws._charts
    assert type(chart).__name__ == "ScatterChart" and len(chart.series) == 2
    assert chart.anchor._from.row >= 5  # below the table, not over it
    assert chart.x_axis.scaling.min == 0 and chart.x_axis.scaling.max >= 30
    assert ws.page_setup.orientation == "landscape" and ws.print_title_rows == "$1:$1"


def test_a_projection_without_floods_keeps_its_three_sheets(plugin, case):
    bare = {key: value for key, value in case.items() if key != "flood"}
    projection = plugin.invoke_secure("sedimentation.projection", bare)
    answer = plugin.invoke_secure("io.export-xlsx", {"project_name": "示例水库", "input": bare, "result": projection})
    assert load(answer).sheetnames == ["项目说明", "逐年淤积过程", "逐年淤积过程图", "报告年份库容曲线"]


def test_not_routed_years_leave_their_cells_empty_and_say_why(plugin, case):
    heavy = copy.deepcopy(case)
    heavy["flood"]["start_level_m"] = 105.0
    heavy["projection"].update({"annual_sediment_load_wan_t": 8.0, "years": 40})
    projection = plugin.invoke_secure("sedimentation.projection", heavy)
    answer = plugin.invoke_secure("io.export-xlsx", {"project_name": "示例水库", "input": heavy, "result": projection})
    table = rows(load(answer)["调洪成果"])
    years = [row for row in table[1:] if isinstance(row[0], int)]
    last = years[-1]
    assert last[0] == 40 and last[1:13] == [None] * 12 and len(last) == 13
    assert years[0][1] is not None
    # Why, in the notes below the table: the year, the flood and its message.
    notes = [row[0] for row in table[table.index(last) + 1:] if row and isinstance(row[0], str)]
    assert notes[0] == "说明" and any(note.startswith("第40年P=0.1%/[校核]：") and "未调洪" in note for note in notes)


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
    # At most 30 characters, so that the title of its charts' sheet (and "图") fits in 31.
    (["洪" * 40, "洪" * 40 + "水"], ["洪" * 28, "洪" * 27 + "(2)"]),
    # A flood's charts go to the sheet of its title and "图", which no other flood may take.
    (["A", "A图"], ["A", "A图(2)"]),
])
def test_flood_sheet_titles_are_ones_every_spreadsheet_takes(plugin, names, titles):
    answer = plugin.invoke_secure("io.export-xlsx", {"project_name": "示例水库", "input": {},
                                                     "result": regulation_of(*names)})
    workbook = load(answer)
    assert workbook.sheetnames == ["项目说明", *[sheet for title in titles for sheet in (title, title + "图")]]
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
    assert text.count("图：入库与下泄流量过程") == 2 and text.count("图：库水位过程") == 2
    assert "水库调洪计算成果" in text
    projection = plugin.invoke_secure("sedimentation.projection", case)
    exported = plugin.invoke_secure("io.export-xlsx", {"project_name": "示例水库", "input": case, "result": projection})
    (tmp_path / "p").mkdir()
    assert "各报告年份调洪最高水位" in pdf_text(tmp_path / "p", base64.b64decode(exported["content_base64"]))
