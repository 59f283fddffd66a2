"""The optional resurvey sheet "库容复测": what the template writes, what the
reader makes of a filled sheet (the case input's "surveys" list), the
refusals of cells it cannot read, and the projection workbook and the main
job of the sample case with its synthetic resurvey."""

from __future__ import annotations

import base64
import io
import os
import subprocess
import sys
from pathlib import Path

import openpyxl
import pytest

import _corvane
import velora_platform
from sediment_backend import tabrix
from sediment_backend.template import (
    SAMPLE_CURVE, SAMPLE_PARAMETERS, SAMPLE_PROJECTION, SAMPLE_SURVEYS, build_sample_case, build_template,
    fill_surveys, fill_template,
)

EXPECTED_SAMPLE = [
    {"year": 12.0, "capacity_wan_m3": 72.7},
    {"year": 25.0, "density_t_m3": 1.15,
     "curve": {"elevation_m": [100.0, 102.0, 104.0, 105.6, 106.0, 108.0, 110.0],
               "area_km2": [0.0, 0.0, 0.0, 0.0, 0.102, 0.3, 0.42],
               "capacity_wan_m3": [0.0, 0.0, 0.0, 0.0, 1.8, 42.01, 114.01]}},
]


def read(tmp_path, surveys=None, edit=None):
    workbook = build_template(projection=True, surveys=True)
    fill_template(workbook, SAMPLE_PARAMETERS, SAMPLE_CURVE, projection=SAMPLE_PROJECTION)
    if surveys is not None:
        fill_surveys(workbook, surveys)
    if edit is not None:
        edit(workbook[tabrix.SURVEY_SHEET])
    path = tmp_path / "case.xlsx"
    workbook.save(path)
    return tabrix.read_excel_input(path.read_bytes())


def test_the_sample_surveys_read_back_as_the_case_surveys(tmp_path):
    assert read(tmp_path, SAMPLE_SURVEYS)["surveys"] == EXPECTED_SAMPLE


def test_a_fresh_sheet_and_a_workbook_without_it(tmp_path):
    assert read(tmp_path)["surveys"] == []  # the empty first block is no survey
    workbook = build_template(projection=True)
    assert tabrix.SURVEY_SHEET not in workbook.sheetnames
    fresh = build_template(surveys=True)[tabrix.SURVEY_SHEET]
    labels = [fresh.cell(row=r, column=1).value for r in range(2, 6)]
    assert labels == [item[0] for item in tabrix.SURVEY_LAYOUT["items"]] + ["高程（m）"]


@pytest.mark.parametrize(("edit", "message"), [
    (lambda ws: ws.cell(row=2, column=2, value="十二年"),
     "“库容复测”页第2行的“复测年份”只能填写数字，不要带单位。"),
    (lambda ws: setattr(ws.cell(row=8, column=3), "value", None),
     "“库容复测”页第8行的复测库容曲线（高程（m）、面积（km²）、库容（万m³））须三列都填写。"),
    (lambda ws: ws.cell(row=2, column=1, value="年份"),
     "“库容复测”页第2行之前缺少“复测年份”：每次复测的一块须以复测年份开头。"),
    (lambda ws: setattr(ws.cell(row=2, column=2), "value", None),
     "“库容复测”页第2行的“复测年份”必须填写。"),
    (lambda ws: ws.cell(row=4, column=1, value="备注"),
     "“库容复测”页第4行的内容无法识别：每块复测只能有“复测年份”“实测干密度（t/m³）”“正常蓄水位处库容（万m³）”和库容曲线表头行及其下的曲线点。"),
])
def test_unreadable_cells_are_refused_by_row(tmp_path, edit, message):
    # The sample's rows: 2 year, 3 capacity, 4 blank; 5 year, 6 density, 7 the curve's header, 8… points.
    with pytest.raises(ValueError) as raised:
        read(tmp_path, SAMPLE_SURVEYS, edit)
    assert str(raised.value) == message


def run_command(*args):
    paths = [str(Path(_corvane.__file__).parent), str(Path(velora_platform.__file__).parent.parent)]
    if os.environ.get("PYTHONPATH"):
        paths.append(os.environ["PYTHONPATH"])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(paths)}
    return subprocess.run([sys.executable, "-m", "velora_platform", *map(str, args)], capture_output=True,
                          text=True, env=env, check=False)


def test_the_sample_with_its_resurvey_in_the_workbook_and_the_summary(tmp_path):
    source = tmp_path / "case.xlsx"
    build_sample_case(surveys=True).save(source)
    case = tabrix.read_excel_input(source.read_bytes())
    result = _corvane.create_module().invoke_secure("sedimentation.projection", case)
    calibration = result["projection"]["calibration"]
    # The synthetic survey was made with 3.2 万t a year: the calibration finds it (the survey is rounded).
    assert calibration["calibrated_annual_sediment_load_wan_t"] == pytest.approx(3.2, rel=0.01)
    assert calibration["best_fit"] == "type-3" and calibration["start_year"] == 25

    run = run_command("run", source, "--out", tmp_path / "out")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    (head,) = [line for line in lines if line.startswith("  复测率定:")]
    assert f"率定沙量 {calibration['calibrated_annual_sediment_load_wan_t']:.3f} 万t/年" in head
    assert "最佳淤积分布 类型3 山地型" in head
    for survey in calibration["surveys"]:
        (line,) = [line for line in lines if line.startswith(f"    第{survey['year']:g}年复测:")]
        assert line.endswith(f"残差 {survey['residual_percent']:+.2f}%")

    (path,) = (tmp_path / "out").glob("*-淤积预测.xlsx")
    workbook = openpyxl.load_workbook(path)
    # The table, then its charts on a sheet of their own (no table header printed above them).
    assert workbook.sheetnames[-2:] == ["复测对比", "复测对比图"]
    sheet = workbook["复测对比"]
    rows = [row for row in sheet.iter_rows(values_only=True)]
    assert rows[1][:6] == (12, 72.7, pytest.approx(C0 - calibration["surveys"][0]["projected_deposit_wan_m3"]),
                           pytest.approx(31.3), pytest.approx(calibration["surveys"][0]["projected_deposit_wan_m3"]),
                           pytest.approx(calibration["surveys"][0]["residual_percent"]))
    # Each method in the user's words.
    methods = ["类型1 湖泊型", "类型2 山麓型", "类型3 山地型", "类型4 峡谷型", "面积增量法"]
    fits = [row for row in rows if row[0] in methods]
    assert [row[0] for row in fits] == methods
    assert [row[2] for row in fits if row[2]] == ["最佳"] and fits[2][2] == "最佳"
    # Type 1 cannot hold the surveyed volume: said in words, without errors.
    assert fits[0][1:] == ("无法分配", None, 25, None, None, None, *fits[0][7:])
    assert {row[1] for row in fits[1:]} == {"可分配"}
    # The surveys are markers beside the projection's line; no header row of the first table is
    # printed or frozen above the others.
    charts = workbook["复测对比图"]._charts
    assert sheet._charts == [] and len(charts) == 2
    projected, surveyed = charts[0].series
    assert projected.marker.symbol is None and (surveyed.marker.symbol, surveyed.spPr.ln.noFill) == ("circle", True)
    assert sheet.print_title_rows is None and sheet.freeze_panes is None
    cover = {row[0]: row[1] for row in workbook["项目说明"].iter_rows(values_only=True) if row[0]}
    assert cover["率定系数"] == pytest.approx(calibration["factor"])
    assert cover["复测最佳淤积分布"] == "类型3 山地型" and cover["续算起始年份(年)"] == 25


C0 = 104.0


def test_a_projection_without_surveys_has_no_survey_sheet(tmp_path):
    source = tmp_path / "case.xlsx"
    build_sample_case().save(source)
    run = run_command("run", source, "--out", tmp_path / "out")
    assert run.returncode == 0, run.stderr
    assert "复测率定" not in run.stdout
    (path,) = (tmp_path / "out").glob("*-淤积预测.xlsx")
    assert "复测对比" not in openpyxl.load_workbook(path).sheetnames


def test_the_uncertainty_sheet_of_a_case_with_surveys_says_it_is_weighted(tmp_path):
    import base64
    import io

    source = tmp_path / "case.xlsx"
    build_sample_case(surveys=True).save(source)
    case = {**tabrix.read_excel_input(source.read_bytes()), "uncertainty": {"samples": 200}}
    module = _corvane.create_module()
    projection = module.invoke_secure("sedimentation.projection", case)
    spread = module.invoke_secure("sedimentation.projection-uncertainty", case)["uncertainty"]
    exported = module.invoke_secure("io.export-xlsx", {"project_name": "x", "input": case,
                                                       "result": dict(projection, uncertainty=spread)})
    workbook = openpyxl.load_workbook(io.BytesIO(base64.b64decode(exported["content_base64"])))
    rows = {row[0]: row[1] for row in workbook["不确定性分析"].iter_rows(values_only=True) if row[0]}
    assert rows["按复测加权的有效样本数"] == f"{spread['effective_sample_size']:.1f}"
    notes = [row[0] for row in workbook["不确定性分析"].iter_rows(values_only=True) if row[0]]
    assert any("似然加权" in note for note in notes[notes.index("说明") + 1:])
    assert workbook["不确定性分析"]["B4"].value == pytest.approx(
        spread["reports"][0]["remaining_capacity_wan_m3"]["P5"])


def test_run_with_an_unusable_survey_prints_its_message_and_writes_nothing(tmp_path):
    source = tmp_path / "case.xlsx"
    workbook = build_sample_case(surveys=True)
    fill_surveys(workbook, [SAMPLE_SURVEYS[0], {**SAMPLE_SURVEYS[1], "year": 61}])
    workbook.save(source)
    run = run_command("run", source, "--out", tmp_path / "out")
    assert run.returncode == 1
    assert run.stderr == "第2次复测（surveys[1]）的年份（year）不能超过预测年限（years）。\n"
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("flood_level", [None, 109.5], ids=["no-flood-level", "flood-level"])
def test_the_survey_table_shows_the_flood_zone_when_the_projection_has_one(flood_level):
    case = tabrix.read_excel_input(_sample_bytes())
    if flood_level is not None:
        case["projection"]["flood_level_m"] = flood_level
    module = _corvane.create_module()
    result = module.invoke_secure("sedimentation.projection", case)
    answer = module.invoke_secure("io.export-xlsx", {"project_name": "示例水库", "input": case, "result": result})
    sheet = openpyxl.load_workbook(io.BytesIO(base64.b64decode(answer["content_base64"])))["复测对比"]
    rows = list(sheet.iter_rows(values_only=True))
    header = [title for title in rows[0] if title]
    zones = ["死库容剩余(万m³)", "兴利库容剩余(万m³)", "死库容损失(%)", "兴利库容损失(%)"]
    flood = ["防洪库容剩余(万m³)", "防洪库容损失(%)"] if flood_level is not None else []
    assert header[6:] == zones + flood + ["干密度(t/m³)", "参与率定"]
    surveys = result["projection"]["calibration"]["surveys"]
    for row, survey in zip(rows[1:1 + len(surveys)], surveys, strict=True):
        values = dict(zip(header, row))
        assert values["干密度(t/m³)"] == pytest.approx(survey["density_t_m3"]) and values["参与率定"] == "是"
        if flood_level is not None:
            assert (values["防洪库容剩余(万m³)"], values["防洪库容损失(%)"]) == (
                pytest.approx(survey["flood_storage_left_wan_m3"]), pytest.approx(survey["flood_storage_loss_percent"]))
    if flood_level is not None:
        # The surveyed curve measures the flood zone: above the normal level the deposit takes some of it.
        assert 0 < surveys[-1]["flood_storage_loss_percent"] < 100


def _sample_bytes():
    stream = io.BytesIO()
    build_sample_case(surveys=True).save(stream)
    return stream.getvalue()


def read_with_calibration(tmp_path, calibration):
    workbook = build_sample_case(surveys=True)
    fill_surveys(workbook, SAMPLE_SURVEYS, calibration)
    path = tmp_path / "case.xlsx"
    workbook.save(path)
    return tabrix.read_excel_input(path.read_bytes())


def test_the_calibration_table_of_a_fresh_sheet(tmp_path):
    ws = build_template(surveys=True)[tabrix.SURVEY_SHEET]
    table = tabrix.SURVEY_LAYOUT["calibration"]
    first = table["first_column"]
    # Under the sheet's note, which runs on along row 1.
    assert all(ws.cell(row=1, column=column).value is None for column in range(5, first + 5))
    assert [ws.cell(row=2, column=first + i).value for i in range(5)] == ["参数代码", "参数名称", "填写值", "单位", "说明"]
    assert [ws.cell(row=r, column=first).value for r in (3, 4)] == ["parameter", "error_cv"]
    assert [ws.cell(row=r, column=first + 2).value for r in (3, 4)] == [None, None]  # blank: the defaults
    validations = {str(v.sqref): v for v in ws.data_validations.dataValidation}
    assert validations["H3"].type == "list" and validations["H3"].formula1 == '"入库沙量,拦沙率"'
    assert validations["H4"].type == "decimal"
    # A sheet whose table is left blank gives the projection no calibration options.
    assert "calibration" not in read_with_calibration(tmp_path, None)["projection"]


@pytest.mark.parametrize(("filled", "options"), [
    ({"parameter": "拦沙率"}, {"parameter": "trap_efficiency"}),
    ({"parameter": " trap_efficiency "}, {"parameter": "trap_efficiency"}),
    ({"parameter": "入库沙量", "error_cv": "0.1"}, {"parameter": "load", "error_cv": 0.1}),
    ({"error_cv": 0.2}, {"error_cv": 0.2}),
], ids=["label", "code", "both", "error-only"])
def test_the_calibration_table_reads_into_the_projection(tmp_path, filled, options):
    case = read_with_calibration(tmp_path, filled)
    assert case["projection"]["calibration"] == options
    calibration = _corvane.create_module().invoke_secure("sedimentation.projection", case)["projection"]["calibration"]
    assert calibration["parameter"] == options.get("parameter", "load")
    assert calibration["error_cv"] == options.get("error_cv", 0.05)


@pytest.mark.parametrize(("filled", "message"), [
    ({"parameter": "沙量"}, "“库容复测”页率定参数只能从下拉列表选择（load或trap_efficiency）。"),
    ({"error_cv": "百分之五"}, "参数error_cv必须填写数字。"),
])
def test_an_unreadable_calibration_cell_is_refused(tmp_path, filled, message):
    with pytest.raises(ValueError) as raised:
        read_with_calibration(tmp_path, filled)
    assert str(raised.value) == message


def test_a_calibration_option_out_of_range_is_refused_by_the_projection(tmp_path):
    case = read_with_calibration(tmp_path, {"error_cv": 0})
    with pytest.raises(ValueError) as raised:
        _corvane.create_module().invoke_secure("sedimentation.projection", case)
    assert str(raised.value) == "复测库容测量误差变差系数（calibration.error_cv）必须大于0。"
