"""The projection workbook that "io.export-xlsx" writes for a sediment projection result."""

from __future__ import annotations

import base64
import io
import os
import re
import shutil
import subprocess
import zipfile

import openpyxl
import pytest

import _corvane

# The yearly table's chart does not fit below its 25 years: it has a sheet of its own.
SHEETS = ["项目说明", "逐年淤积过程", "逐年淤积过程图", "报告年份库容曲线", "库容分区"]
YEAR_HEADER = ["年份(年)", "拦沙效率(%)", "累计拦沙量(万t)", "干密度(t/m³)", "累计淤积体积(万m³)", "剩余库容(万m³)",
               "库容损失率(%)", "新零库容高程(m)", "状态", "分配方法"]
STATUS = {"ok": "正常", "full": "淤满", "infeasible": "无可行解"}
PLACEMENT = {"area-reduction": "经验面积缩减法", "area-increment": "面积增量法", "none": "未分配"}


@pytest.fixture(scope="module")
def case():
    return {
        "project_name": "示例水库",
        "sedimentation_years": 30,
        "curve": {
            "elevation_m": [100.0, 102.0, 104.0, 106.0, 108.0, 110.0],
            "area_km2": [0.0, 0.05, 0.12, 0.2, 0.3, 0.42],
            "capacity_wan_m3": [0.0, 5.0, 22.0, 54.0, 104.0, 176.0],
        },
        "distribution": {"normal_level_m": 108.0, "target_volume_wan_m3": 40.0, "reservoir_type": None},
        "detanor": {"annual_inflow_wan_m3": 520.0},
        "projection": {"annual_sediment_load_wan_t": 3.0, "clay_fraction": 0.3, "silt_fraction": 0.5,
                       "sand_fraction": 0.2, "years": 25, "report_every_years": 10, "dead_storage_level_m": 104.0},
    }


@pytest.fixture(scope="module")
def result(case):
    return _corvane.create_module().invoke_secure("sedimentation.projection", case)


def export(case, result, project_name="示例水库"):
    return _corvane.create_module().invoke_secure(
        "io.export-xlsx", {"project_name": project_name, "input": case, "result": result})


def load(answer):
    return openpyxl.load_workbook(io.BytesIO(base64.b64decode(answer["content_base64"])))


@pytest.fixture(scope="module")
def answer(case, result):
    return export(case, result)


@pytest.fixture(scope="module")
def workbook(answer):
    return load(answer)


def rows(sheet):
    return [list(row) for row in sheet.iter_rows(values_only=True)]


def test_file_record_and_sheets(answer, workbook):
    assert answer["filename"] == "示例水库-淤积预测.xlsx"
    assert answer["media_type"] == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
    assert workbook.sheetnames == SHEETS


def test_cover_sheet(workbook, result):
    p = result["projection"]
    cover = dict((row[0], row[1]) for row in rows(workbook["项目说明"])[1:])
    assert rows(workbook["项目说明"])[0][0] == "水库淤积预测成果"
    assert cover["项目名称"] == "示例水库" and cover["计算时间"] == result["generated_at"]
    assert (cover["正常蓄水位(m)"], cover["初始库容(万m³)"], cover["预测年限(年)"]) == (108.0, 104.0, 25)
    assert cover["干密度计算方法"] == "Lara-Pemberton初始干密度，Miller压密" and cover["水库运用方式"] == 1
    assert (cover["库容减半年份"], cover["淤满年份"], cover["淤积至死水位年份"]) == (
        p["half_life_year"], p["full_year"], p["dead_storage_year"])
    assert cover["淤满年份"] is None and cover["淤积至死水位年份"] == p["dead_storage_year"] is not None


def cover_of(case, result):
    """The cover's lines: label -> (value, remark)."""
    return {row[0]: (row[1], row[2]) for row in rows(load(export(case, result))["项目说明"])[1:]}


def test_cover_states_every_assumption_and_the_thresholds(case):
    case = {**case, "projection": {**case["projection"], "flood_level_m": 110.0, "trap_efficiency_curve": "gill-fine",
                                   "loss_thresholds_percent": [50, 75, 99.5]}}
    result = _corvane.create_module().invoke_secure("sedimentation.projection", case)
    p = result["projection"]
    cover = cover_of(case, result)
    label, equation = cover["拦沙率曲线"]
    assert label == "Brune下包线·细颗粒（Gill 1979）" and equation.startswith("TE = x³/(1.02655x³")
    assert "Brune系数a(%)" not in cover  # the curve takes no coefficients
    assert (cover["初始干密度W₁(t/m³)"][0], cover["压密系数K(t/m³)"][0]) == (
        pytest.approx(p["initial_density_t_m3"]), pytest.approx(p["compaction_coefficient_t_m3"]))
    assert (cover["死水位(m)"][0], cover["防洪高水位(m)"][0]) == (104.0, 110.0)
    assert cover["小淤积量分配方法"] == ("面积增量法", "淤积量小于经验曲线最小可分配量的年份按面积增量法分配")
    assert cover["多年平均入库沙量(万t)"] == (3.0, "全期取常数")
    assert cover["淤满时刻(年)"] == (None, "预测期内未达到")
    for key, year in p["threshold_years"].items():
        assert cover[f"库容损失达到{key}%年份"] == (year, None if year is not None else "预测期内未达到")
    assert cover["库容损失达到99.5%年份"] == (None, "预测期内未达到")
    # A constant density, a load series and the fitted Brune form state theirs.
    constant = {**case, "projection": {"dry_density_t_m3": 1.3, "years": 5,
                                       "annual_sediment_load_series_wan_t": [3.0, 3.0, 1.0, 1.0, 1.0]}}
    result = _corvane.create_module().invoke_secure("sedimentation.projection", constant)
    cover = cover_of(constant, result)
    assert (cover["淤积物干密度(t/m³)"][0], cover["Brune系数a(%)"][0], cover["Brune系数b"][0]) == (1.3, 97.0, 6.42)
    assert cover["多年平均入库沙量(万t)"] == (pytest.approx(1.8), "按逐年序列（5个值），此为其平均值")
    assert cover["拦沙率曲线"][0] == "Brune拟合式"
    assert "死水位(m)" not in cover and "库容分区" not in load(export(constant, result)).sheetnames
    # A dead level at the bed: the year and why.
    bed = {**case, "projection": {**case["projection"], "dead_storage_level_m": 100.0}}
    assert cover_of(bed, _corvane.create_module().invoke_secure("sedimentation.projection", bed))["淤积至死水位年份"] == (
        1, "死水位不高于库底，死库容为0，死库容淤满年份记为第1年。")


def test_zone_table_of_the_reporting_years(workbook, result):
    ws = workbook["库容分区"]
    # Printed landscape, one page wide, the header and the year on every page; formatted numbers.
    assert ws.page_setup.orientation == "landscape" and ws.sheet_properties.pageSetUpPr.fitToPage
    assert (ws.page_setup.fitToWidth, ws.print_title_rows, ws.print_title_cols) == (1, "$1:$1", "$A:$A")
    assert [ws.cell(row=2, column=c).number_format for c in (1, 3, 4)] == ["0", "0.00", "0.0"]
    table = rows(ws)
    assert table[0] == ["年份(年)", "分配方法", "死库容剩余(万m³)", "死库容损失率(%)", "兴利库容剩余(万m³)",
                        "兴利库容损失率(%)", "防洪库容剩余(万m³)", "防洪库容损失率(%)"]
    methods = {row["year"]: row["method"] for row in result["projection"]["rows"]}
    assert [row[0] for row in table[1:]] == [10, 20, 25]
    for written, report in zip(table[1:], result["projection"]["reports"]):
        assert written == [report["year"], PLACEMENT[methods[report["year"]]],
                           *(report[key] if report[key] is None else pytest.approx(report[key], rel=1e-14) for key in ("dead_storage_left_wan_m3", "dead_storage_loss_percent",
                                                     "active_storage_left_wan_m3", "active_storage_loss_percent",
                                                     "flood_storage_left_wan_m3", "flood_storage_loss_percent"))]


def test_yearly_table(workbook, result):
    table = rows(workbook["逐年淤积过程"])
    assert table[0] == YEAR_HEADER
    assert len(table) == 1 + 25
    # Cells keep 15 significant digits or more.
    for written, row in zip(table[1:], result["projection"]["rows"]):
        assert written == [row["year"], pytest.approx(row["trap_efficiency"] * 100, rel=1e-14),
                           *(pytest.approx(row[key], rel=1e-14) for key in (
                               "trapped_mass_wan_t", "dry_density_t_m3", "deposit_volume_wan_m3",
                               "remaining_capacity_wan_m3", "capacity_loss_percent")),
                           row["new_zero_elevation_m"] and pytest.approx(row["new_zero_elevation_m"], rel=1e-14),
                           STATUS[row["status"]], PLACEMENT[row["method"]]]
    # The sample load places its first years by area increment.
    assert [row[-1] for row in table[1:4]] == ["面积增量法"] * 3 and table[-1][-1] == "经验面积缩减法"


def test_capacity_curves_of_the_reporting_years_side_by_side(workbook, result, case):
    table = rows(workbook["报告年份库容曲线"])
    assert table[0] == ["高程(m)", "第10年库容(万m³)", "第20年库容(万m³)", "第25年库容(万m³)"]
    assert [row[0] for row in table[1:]] == case["curve"]["elevation_m"]
    for column, report in enumerate(result["projection"]["reports"], start=1):
        expected = [r["revised_capacity_wan_m3"] for r in report["distribution_rows"]]
        assert [row[column] for row in table[1:]] == pytest.approx(expected, rel=1e-14)


@pytest.mark.parametrize(
    ("sheet", "holder", "title", "x_title", "y_title", "columns"),
    [
        ("逐年淤积过程", "逐年淤积过程图", "剩余库容变化过程", "年份（年）", "剩余库容（万m³）", ["F"]),
        ("报告年份库容曲线", "报告年份库容曲线", "各报告年份库容曲线", "高程（m）", "库容（万m³）", ["B", "C", "D"]),
    ],
)
def test_charts_are_straight_line_scatter_charts(workbook, sheet, holder, title, x_title, y_title, columns):
    ws = workbook[sheet]
    (chart,) = workbook[holder]._charts
    assert type(chart).__name__ == "ScatterChart" and chart.scatterStyle == "line"

    def text(title_):
        return "".join(run.t for paragraph in title_.tx.rich.p for run in paragraph.r)

    assert (text(chart.title), text(chart.x_axis.title), text(chart.y_axis.title)) == (title, x_title, y_title)
    last = ws.max_row
    quoted = f"'{sheet}'"
    assert [s.xVal.numRef.f for s in chart.series] == [f"{quoted}!$A$2:$A${last}"] * len(columns)
    assert [s.yVal.numRef.f for s in chart.series] == [f"{quoted}!${c}$2:${c}${last}" for c in columns]
    assert [s.tx.strRef.f for s in chart.series] == [f"{quoted}!{c}1" for c in columns]
    assert all(s.smooth is False for s in chart.series)
    assert (chart.x_axis.axPos, chart.y_axis.axPos, chart.x_axis.delete, chart.y_axis.delete) == ("b", "l", False, False)


def test_chart_lines_have_no_markers(answer):
    # openpyxl reads a "none" marker back as no symbol, so the chart parts are read directly.
    with zipfile.ZipFile(io.BytesIO(base64.b64decode(answer["content_base64"]))) as archive:
        charts = sorted(name for name in archive.namelist() if name.startswith("xl/charts/chart"))
        xml = [archive.read(name).decode() for name in charts]
    assert [(len(re.findall(r"<(?:c:)?ser>", part)), len(re.findall(r'<(?:c:)?symbol val="none"', part)))
            for part in xml] == [(1, 1), (3, 3)]


def test_file_name_of_a_long_project_name_stays_within_255_bytes(case, result):
    answer = export(case, result, project_name="很长的水库名称" * 40)
    assert answer["filename"].endswith("-淤积预测.xlsx") and len(answer["filename"].encode()) <= 255


def test_house_style(workbook):
    for ws in workbook.worksheets:
        if ws.title.endswith("图"):  # a chart's own sheet: a caption, no header
            assert ws.freeze_panes is None and ws.print_title_rows is None and ws._charts
            continue
        assert ws.freeze_panes == "A2"
        # (The cells a title is merged over are read back without a style of their own.)
        assert all(cell.fill.fgColor.rgb == "001F5D4A" and cell.font.b for cell in ws[1] if cell.coordinate not in ws.merged_cells)


def test_a_projection_without_distributed_years_still_exports(case):
    bare = {"projection": {"rows": [{"year": 1, "trap_efficiency": None, "status": "infeasible"}],
                           "reports": [{"year": 1, "distribution_rows": []}]}}
    workbook = load(export({}, bare))
    assert workbook.sheetnames == ["项目说明", "逐年淤积过程", "报告年份库容曲线"]  # no zone table, one year: no chart sheet
    assert rows(workbook["逐年淤积过程"])[1][:2] == [1, None]
    assert rows(workbook["报告年份库容曲线"]) == [["高程(m)", "第1年库容(万m³)"]]
    assert workbook["报告年份库容曲线"]._charts == []


def test_results_of_the_specified_kinds_export_as_before(case, result):
    # A full-case result wins over a projection in the same mapping; a projection that is no mapping is nothing.
    full = _corvane.create_module().invoke_secure("sedimentation.full-case", case)
    answer = export(case, {**full, "projection": result["projection"]})
    assert answer["filename"] == "示例水库-淤积成果.xlsx" and len(load(answer).sheetnames) == 8
    answer = export(case, {"projection": [1, 2]})
    assert answer["filename"] == "示例水库-淤积成果.xlsx" and load(answer).sheetnames == ["项目说明", "计算参数", "库容曲线", "计算结果"]


# ---- a real client opens the workbook -------------------------------------

SOFFICE = shutil.which("soffice") or shutil.which("libreoffice")
PDFTOTEXT = shutil.which("pdftotext")


@pytest.fixture(scope="module")
def pdf_text(tmp_path_factory, answer):
    if SOFFICE is None or PDFTOTEXT is None:
        pytest.skip("LibreOffice (soffice) or pdftotext is not installed; cannot check the workbook in a real client")
    directory = tmp_path_factory.mktemp("libreoffice")
    source = directory / "projection.xlsx"
    source.write_bytes(base64.b64decode(answer["content_base64"]))
    profile = (directory / "profile").as_uri()  # a private profile: no clash with other soffice runs
    env = {key: value for key, value in os.environ.items() if key not in ("LD_PRELOAD", "PYTHONMALLOC")}
    env["HOME"] = str(directory)
    run = subprocess.run(
        [SOFFICE, f"-env:UserInstallation={profile}", "--headless", "--convert-to", "pdf", "--outdir", str(directory),
         str(source)],
        capture_output=True, timeout=180, env=env,
    )
    assert run.returncode == 0, run.stderr.decode(errors="replace")
    pdf = source.with_suffix(".pdf")
    assert pdf.read_bytes().startswith(b"%PDF")
    return subprocess.run([PDFTOTEXT, str(pdf), "-"], capture_output=True, check=True, timeout=60).stdout.decode()


def test_libreoffice_draws_both_charts_with_their_titles(pdf_text):
    assert "剩余库容变化过程" in pdf_text
    assert "各报告年份库容曲线" in pdf_text
