"""The main job end to end: ``python -m velora_platform run`` and ``run-legacy``."""

from __future__ import annotations

import base64
import os
import subprocess
import sys
from pathlib import Path

import openpyxl
import pytest

import _corvane
import velora_platform

REPO = Path(__file__).resolve().parents[1]
SAMPLE = REPO / "examples" / "sample-case.xlsx"
LEGACY_CURVE = REPO / "examples" / "legacy" / "curve.txt"
LEGACY_DESIGN = REPO / "examples" / "legacy" / "design.txt"
COMPLETE_SHEETS = ["项目说明", "输入体检", "参数汇总", "原始库容曲线", "库容分配", "拦沙效率", "三角洲结果", "成果复核"]


def run_command(*args, cwd=None):
    """Runs the host stand-in in a fresh interpreter that finds the same modules as this one."""
    paths = [str(Path(_corvane.__file__).parent), str(Path(velora_platform.__file__).parent.parent)]
    if os.environ.get("PYTHONPATH"):
        paths.append(os.environ["PYTHONPATH"])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(paths)}
    return subprocess.run(
        [sys.executable, "-m", "velora_platform", *map(str, args)],
        capture_output=True,
        text=True,
        encoding="utf-8",
        env=env,
        cwd=cwd,
        timeout=300,
    )


def in_process_result(input_payload):
    """What the plug-in computes for an input, for comparing with the printed summary."""
    module = _corvane.create_module()
    return module.invoke_secure("sedimentation.full-case", input_payload)


def summary_value(stdout, label):
    (line,) = [line for line in stdout.splitlines() if line.startswith(label)]
    return line[len(label) :].strip()


def import_sample():
    content = base64.b64encode(SAMPLE.read_bytes()).decode("ascii")
    return _corvane.create_module().invoke_secure("io.import-xlsx", {"content_base64": content})["input"]


def test_run_on_the_sample_case(tmp_path):
    out = tmp_path / "out"
    run = run_command("run", SAMPLE, "--out", out)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    # The sample case also has a projection, whose workbook lies next to the results workbook.
    (written,) = [path for path in out.iterdir() if path.name.endswith("-淤积成果.xlsx")]
    case_input = import_sample()
    assert written.name == _corvane._safe_filename(str(case_input["project_name"])) + "-淤积成果.xlsx"
    workbook = openpyxl.load_workbook(written)
    assert workbook.sheetnames == COMPLETE_SHEETS

    result = in_process_result(case_input)
    assert summary_value(run.stdout, "项目:") == result["project_name"]
    assert summary_value(run.stdout, "检查:").startswith(_corvane._status_text(result["input_check"]["status"]))
    elevation = result["distribution"].get("zero_capacity_elevation_m")
    if elevation is not None:
        assert summary_value(run.stdout, "新零库容高程:").startswith(f"{elevation:.3f} m")
    trap = result["detanor"]
    if trap["status"] == "ok":
        assert summary_value(run.stdout, "拦沙效率:").startswith(f"{trap['efficiency'] * 100:.2f} %")
    assert summary_value(run.stdout, "成果文件:") == str(written)
    for issue in result["input_check"]["issues"]:
        assert f"{_corvane._status_text(issue['severity'])} {issue['section']}" in run.stdout


def test_run_legacy_on_the_legacy_pair(tmp_path):
    out, data = tmp_path / "out", tmp_path / "data"
    run = run_command("run-legacy", LEGACY_CURVE, LEGACY_DESIGN, "--out", out, "--data-dir", data)
    assert run.returncode == 0, run.stderr
    (written,) = out.iterdir()
    assert written.name.endswith("-淤积成果.xlsx")
    # The legacy pair's input check has an error: the results workbook lists it on its last sheet.
    assert openpyxl.load_workbook(written).sheetnames == COMPLETE_SHEETS + ["提示"]
    # The plug-in's temporary files were written under the given data directory and removed again.
    assert (data / "temporary-imports").is_dir()
    assert list((data / "temporary-imports").iterdir()) == []


def write_workbook(path, sheets):
    workbook = openpyxl.Workbook()
    workbook.remove(workbook.active)
    for title, rows in sheets.items():
        sheet = workbook.create_sheet(title)
        for row in rows:
            sheet.append(row)
    workbook.save(path)


def bad_text_file(path):
    path.write_text("这不是工作簿", encoding="utf-8")


def bad_empty_file(path):
    path.write_bytes(b"")


def bad_missing_curve_sheet(path):
    write_workbook(path, {"基本参数": [["参数代码", "填写值"], ["normal_level_m", 108]]})


def bad_short_curve(path):
    write_workbook(
        path,
        {
            "基本参数": [["参数代码", "填写值"], ["normal_level_m", 108], ["target_volume_wan_m3", 30]],
            "库容曲线": [["Z", "A", "V"], [100, 0, 0], [102, 0.05, 5]],
        },
    )


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (bad_text_file, "无法读取Excel文件，请确认文件为有效的.xlsx工作簿。"),
        (bad_empty_file, "未提供Excel文件内容"),
        (bad_missing_curve_sheet, "缺少工作表：库容曲线。请使用软件提供的输入模板。"),
        (bad_short_curve, "“库容曲线”页至少需要3行有效数据。"),
    ],
)
def test_run_on_a_bad_workbook_prints_the_message_and_fails(tmp_path, make, message):
    source = tmp_path / "bad.xlsx"
    make(source)
    out = tmp_path / "out"
    run = run_command("run", source, "--out", out)
    assert run.returncode == 1
    assert run.stderr == message + "\n"
    assert run.stdout == ""
    assert not out.exists()


def test_run_on_a_missing_file(tmp_path):
    run = run_command("run", tmp_path / "nowhere.xlsx", "--out", tmp_path / "out")
    assert run.returncode == 1
    assert run.stderr.startswith("无法读取文件：") and run.stderr.count("\n") == 1
    assert "Traceback" not in run.stderr


def test_run_legacy_with_a_bad_curve_file(tmp_path):
    curve = tmp_path / "curve.txt"
    curve.write_bytes(b"\x00\xff not a curve")
    run = run_command("run-legacy", curve, LEGACY_DESIGN, "--out", tmp_path / "out", "--data-dir", tmp_path / "data")
    assert run.returncode == 1
    assert run.stderr.count("\n") == 1 and run.stderr.strip()
    assert "Traceback" not in run.stderr
    assert not (tmp_path / "out").exists()
    assert list((tmp_path / "data" / "temporary-imports").iterdir()) == []


def test_demo_still_works():
    run = run_command("demo")
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("自检: ok")


def test_run_also_projects_the_sediment_of_a_case_with_a_projection(tmp_path):
    out = tmp_path / "out"
    run = run_command("run", SAMPLE, "--out", out)
    assert run.returncode == 0, run.stderr
    case_input = import_sample()
    name = _corvane._safe_filename(str(case_input["project_name"]))
    assert sorted(path.name for path in out.iterdir()) == [f"{name}-淤积成果.xlsx", f"{name}-淤积预测.xlsx"]
    assert openpyxl.load_workbook(out / f"{name}-淤积预测.xlsx").sheetnames == [
        "项目说明", "逐年淤积过程", "逐年淤积过程图", "报告年份库容曲线", "库容分区"]  # the sample has a dead-storage level

    projection = _corvane.create_module().invoke_secure("sedimentation.projection", case_input)["projection"]
    last = projection["rows"][-1]

    def year(value):
        return "期内未达到" if value is None else f"第{value}年"

    assert summary_value(run.stdout, "淤积预测:") == f"{projection['years']} 年（初始库容 {projection['initial_capacity_wan_m3']:.3f} 万m³）"
    assert summary_value(run.stdout, "  库容减半:") == year(projection["half_life_year"])
    assert summary_value(run.stdout, "  淤满:") == year(projection["full_year"])
    assert summary_value(run.stdout, "  淤积至死水位:") == year(projection["dead_storage_year"])
    assert summary_value(run.stdout, f"  第{last['year']}年剩余库容:") == f"{last['remaining_capacity_wan_m3']:.3f} 万m³"
    assert summary_value(run.stdout, "预测成果文件:") == str(out / f"{name}-淤积预测.xlsx")


def test_run_with_an_unusable_projection_prints_its_message_and_writes_nothing(tmp_path):
    from sediment_backend.template import SAMPLE_CURVE, SAMPLE_PARAMETERS, build_template, fill_template

    source = tmp_path / "case.xlsx"
    projection = {"annual_sediment_load_wan_t": 2.0, "dry_density_t_m3": 1.2, "years": 2000}
    fill_template(build_template(projection=True), SAMPLE_PARAMETERS, SAMPLE_CURVE, projection=projection).save(source)
    run = run_command("run", source, "--out", tmp_path / "out")
    assert run.returncode == 1
    assert run.stderr == "预测年限（years）必须为1～1000的整数年。\n"
    assert not (tmp_path / "out").exists()


# ---- what the summary says --------------------------------------------------


def summary_lines(stdout, label):
    return [line for line in stdout.splitlines() if line.startswith(label)]


def test_summary_says_what_the_distribution_computed(tmp_path):
    # A relative --out: the summary still names the file by its absolute path.
    run = run_command("run", SAMPLE, "--out", "results", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    (written,) = [path for path in (tmp_path / "results").iterdir() if path.name.endswith("-淤积成果.xlsx")]
    assert summary_value(run.stdout, "成果文件:") == str(written.absolute())

    case_input = import_sample()
    result = in_process_result(case_input)
    distribution = result["distribution"]
    classification = distribution["classification"]
    nested = distribution["distribution"]
    assert classification["reservoir_type"] == 3  # the worked example: classified, not given
    assert summary_value(run.stdout, "库容分配:") == f"{nested['method']}（正常）"
    assert summary_value(run.stdout, "  淤积类型:") == (
        f"3 山地型（按库容曲线自动分型：m = {classification['shape_exponent_m']:.3f}，"
        f"r² = {classification['r_squared']:.4f}）"
    )
    assert summary_value(run.stdout, "  目标淤积量:") == (
        f"{nested['target_volume_wan_m3']:.3f} 万m³，计算淤积量: {nested['computed_volume_wan_m3']:.3f} 万m³"
    )
    assert summary_value(run.stdout, "  可行范围:") == "16.786～104.000 万m³"
    computed = nested["computed_volume_wan_m3"]
    assert summary_value(run.stdout, "  正常蓄水位") == (
        f"108.000 m 处库容: 104.000 → {104.0 - computed:.3f} 万m³（损失 {computed / 104.0 * 100:.2f} %）"
    )
    trap = result["detanor"]
    assert summary_value(run.stdout, "拦沙效率:") == (
        f"{trap['efficiency'] * 100:.2f} %（Brune，库容/多年平均年入库水量 = {trap['ratio_value']:.4f}）"
    )
    assert summary_value(run.stdout, "单位检查:") == "库容增量与面积相符"
    assert summary_lines(run.stdout, "  说明:") == []


def test_summary_names_each_issue_with_its_severity_in_chinese(tmp_path):
    run = run_command("run-legacy", LEGACY_CURVE, LEGACY_DESIGN, "--out", tmp_path / "out")
    assert run.returncode == 0, run.stderr
    assert summary_value(run.stdout, "检查:") == "计算失败（2 条提示）"
    assert "  错误 拦沙效率: 多年平均年入流量必须大于0。" in run.stdout.splitlines()
    assert "  提示 几何三角洲: 未启用几何三角洲计算。" in run.stdout.splitlines()


def write_case(path, changes=(), curve=None):
    """The sample case as a template workbook, with some parameters changed."""
    from sediment_backend import template

    parameters = {**template.SAMPLE_PARAMETERS, **dict(changes)}
    workbook = template.fill_template(
        template.build_template(), parameters, curve or template.SAMPLE_CURVE, template.SAMPLE_DELTA
    )
    workbook.save(path)
    return path


def sample_curve_with(capacity_factor=1.0, area_factor=1.0):
    from sediment_backend import template

    return [(z, a * area_factor, v * capacity_factor) for z, a, v in template.SAMPLE_CURVE]


@pytest.mark.parametrize(
    ("changes", "curve", "expected", "absent", "strict_status"),
    [
        pytest.param(
            {"reservoir_type": 2},
            None,
            {"  淤积类型:": "2 山麓型（给定）", "库容分配:": "经验面积缩减法-类型2（正常）"},
            [],
            0,
            id="type given",
        ),
        pytest.param(
            {"target_volume_wan_m3": 10, "delta_target_volume_m3": 30000},
            None,
            {
                "库容分配:": "经验面积缩减法-类型3（无可行解）",
                "  目标淤积量:": "10.000 万m³，计算淤积量: — 万m³",
                "  可行范围:": "16.786～104.000 万m³",
                "  说明:": "目标淤积量10.000万m³不在类型3的物理可行范围16.786～104.000万m³内。",
                "新零库容高程:": "— m（无可行解）",
            },
            ["  正常蓄水位"],
            2,
            id="infeasible target",
        ),
        pytest.param(
            {"distribution_method": "V形简化分配"},
            None,
            {"库容分配:": "简化形态-V形（正常）"},
            ["  淤积类型:", "  可行范围:"],
            0,
            id="simplified shape",
        ),
        pytest.param(
            {"target_volume_wan_m3": 41.6617257e4, "reservoir_capacity_wan_m3": 104e4},
            sample_curve_with(capacity_factor=1e4),
            {"单位检查:": "警告 库容与面积不符：5段曲线中有5段的库容增量与“平均面积×高差×100”相差3倍以上，"
             "约为其10⁴倍（库容可能按m³填写）。请确认面积单位为km²、库容单位为万m³。"},
            [],
            2,
            id="capacity in m3",
        ),
    ],
)
def test_summary_of_other_cases(tmp_path, changes, curve, expected, absent, strict_status):
    source = write_case(tmp_path / "case.xlsx", changes, curve)
    run = run_command("run", source, "--out", tmp_path / "out")
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    for label, value in expected.items():
        assert summary_value(run.stdout, label) == value, label
    for label in absent:
        assert summary_lines(run.stdout, label) == [], label

    strict = run_command("run", source, "--out", tmp_path / "strict", "--strict")
    assert strict.returncode == strict_status, strict.stderr
    assert strict.stdout == run.stdout.replace(str(tmp_path / "out"), str(tmp_path / "strict"))
    assert (strict.stderr != "") == (strict_status == 2)


@pytest.mark.parametrize(
    ("args", "status", "stderr"),
    [
        (("run", SAMPLE), 0, ""),
        (("run-legacy", LEGACY_CURVE, LEGACY_DESIGN), 2, "--strict：有 1 条提示。\n"),
    ],
)
def test_strict_exit_status(tmp_path, args, status, stderr):
    run = run_command(*args, "--out", tmp_path / "out", "--strict")
    assert (run.returncode, run.stderr) == (status, stderr)
    # The results workbook is written either way (the sample's projection workbook next to it).
    assert len([path for path in (tmp_path / "out").iterdir() if path.name.endswith("-淤积成果.xlsx")]) == 1


def test_strict_does_not_change_a_refusal(tmp_path):
    source = tmp_path / "bad.xlsx"
    bad_text_file(source)
    run = run_command("run", source, "--out", tmp_path / "out", "--strict")
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == "无法读取Excel文件，请确认文件为有效的.xlsx工作簿。\n"


# ---- flood regulation -------------------------------------------------------

FLOOD_SAMPLE = REPO / "examples" / "sample-case-flood.xlsx"


def test_the_committed_flood_sample_is_the_sample_with_its_floods(tmp_path):
    from sediment_backend import tabrix
    from sediment_backend.template import write_sample_case

    fresh = tabrix.read_excel_input(write_sample_case(tmp_path / "case.xlsx", flood=True, surveys=True).read_bytes())
    committed = tabrix.read_excel_input(FLOOD_SAMPLE.read_bytes())
    assert committed == fresh and {k: v for k, v in committed.items() if k not in ("flood", "surveys")} == import_sample()


def test_run_routes_the_floods_today_and_in_the_last_projection_year(tmp_path):
    out = tmp_path / "out"
    run = run_command("run", FLOOD_SAMPLE, "--out", out)
    assert run.returncode == 0, run.stderr
    content = base64.b64encode(FLOOD_SAMPLE.read_bytes()).decode("ascii")
    module = _corvane.create_module()
    case_input = module.invoke_secure("io.import-xlsx", {"content_base64": content})["input"]
    name = _corvane._safe_filename(str(case_input["project_name"]))
    assert sorted(path.name for path in out.iterdir()) == sorted(
        [f"{name}-淤积成果.xlsx", f"{name}-淤积预测.xlsx", f"{name}-调洪成果.xlsx"])
    assert openpyxl.load_workbook(out / f"{name}-淤积预测.xlsx").sheetnames[-1] == "调洪成果"

    today = module.invoke_secure("flood.regulation", case_input)["flood"]
    years = module.invoke_secure("sedimentation.projection", case_input)["projection"]["flood"]
    assert summary_value(run.stdout, "调洪计算:") == (
        f"起调水位 {today['start_level_m']:.2f} m，时段长 {today['time_step_h']:.2f} h，"
        f"坝顶高程 {today['crest_level_m']:.2f} m")
    last = years[-1]
    for now, then in zip(today["floods"], last["floods"], strict=True):
        assert summary_value(run.stdout, f"  {now['name']}:") == (
            f"现状最高水位 {now['peak_level_m']:.2f} m，安全超高 {now['freeboard_m']:.2f} m；"
            f"第{last['year']}年最高水位 {then['peak_level_m']:.2f} m，安全超高 {then['freeboard_m']:.2f} m，"
            f"抬高 {then['rise_m']:.3f} m")
    assert summary_value(run.stdout, "调洪成果文件:") == str(out / f"{name}-调洪成果.xlsx")


def import_flood_sample():
    content = base64.b64encode(FLOOD_SAMPLE.read_bytes()).decode("ascii")
    return _corvane.create_module().invoke_secure("io.import-xlsx", {"content_base64": content})["input"]


def test_run_calibrates_the_flood_sample_to_its_resurvey(tmp_path):
    """The main job's sample carries a synthetic resurvey made with a heavier load than its
    projection sheet's: the summary states the calibration, the workbook compares the surveys."""
    out = tmp_path / "out"
    run = run_command("run", FLOOD_SAMPLE, "--out", out)
    assert run.returncode == 0, run.stderr
    case_input = import_flood_sample()
    assert [survey["year"] for survey in case_input["surveys"]] == [12, 25]
    module = _corvane.create_module()
    projection = module.invoke_secure("sedimentation.projection", case_input)["projection"]
    calibration = projection["calibration"]
    # The survey was made with 3.2 万t a year, not the sheet's 2.6: the calibration finds the heavier load.
    assert case_input["projection"]["annual_sediment_load_wan_t"] == 2.6
    assert calibration["calibrated_annual_sediment_load_wan_t"] == pytest.approx(3.2, rel=0.01)
    assert summary_value(run.stdout, "  复测率定:") == (
        f"沙量系数 {calibration['factor']:.4f}，率定沙量 {calibration['calibrated_annual_sediment_load_wan_t']:.3f} 万t/年，"
        f"最佳淤积分布 类型3 山地型，后验检验误差 {calibration['hindcast_error_percent']:+.2f}%")
    assert summary_value(run.stdout, "  自第") == "25年复测库容曲线起继续预测"
    for survey in calibration["surveys"]:
        assert summary_value(run.stdout, f"    第{survey['year']:g}年复测:") == (
            f"实测淤积 {survey['measured_deposit_wan_m3']:.3f} 万m³，预测 {survey['projected_deposit_wan_m3']:.3f} 万m³，"
            f"残差 {survey['residual_percent']:+.2f}%")
    band = module.invoke_secure("sedimentation.projection-uncertainty", case_input)["uncertainty"]
    assert summary_value(run.stdout, "  按复测加权的有效样本数:") == f"{band['effective_sample_size']:.1f}"
    # The half-life and the years after the survey are the calibrated projection's.
    assert summary_value(run.stdout, "  库容减半:") == f"第{projection['half_life_year']}年"
    last = projection["rows"][-1]
    assert summary_value(run.stdout, f"  第{last['year']}年剩余库容:") == f"{last['remaining_capacity_wan_m3']:.3f} 万m³"

    name = _corvane._safe_filename(str(case_input["project_name"]))
    sheets = openpyxl.load_workbook(out / f"{name}-淤积预测.xlsx").sheetnames
    assert sheets[sheets.index("复测对比") + 1:sheets.index("复测对比") + 3] == ["复测对比图", "调洪成果"]


def test_the_resurveys_warnings_join_the_cases_list_once(tmp_path):
    """A survey measuring more than the original capacity is kept but left out of the
    calibration: its warning is in the case's one list (summary, --strict, the covers), once."""
    from sediment_backend.template import build_sample_case, fill_surveys

    source = tmp_path / "case.xlsx"
    workbook = build_sample_case(flood=True, surveys=True)
    fill_surveys(workbook, [{"year": 5, "capacity_wan_m3": 110.0}, {"year": 12, "capacity_wan_m3": 72.7}])
    # and a warning of the case itself: the trap efficiency on the curve top's capacity
    parameters = workbook["基本参数"]
    (row,) = [r for r in range(1, parameters.max_row + 1)
              if parameters.cell(row=r, column=1).value == "reservoir_capacity_wan_m3"]
    parameters.cell(row=row, column=3, value=120.0)
    workbook.save(source)
    case = _corvane.create_module().invoke_secure(
        "io.import-xlsx", {"content_base64": base64.b64encode(source.read_bytes()).decode("ascii")})["input"]
    answer = _corvane.create_module().invoke_secure("sedimentation.projection", case)
    (message,) = [w["message"] for w in answer["warnings"] if w["code"] == "survey_capacity_rises"]

    out = tmp_path / "out"
    run = run_command("run", source, "--out", out, "--strict")
    assert run.returncode == 2, run.stderr
    lines = run.stdout.splitlines()
    assert run.stdout.count(message) == 1
    assert sum(line.startswith("  拦沙效率按库容 120.00 万m³ 计算") for line in lines) == 1
    assert lines.index(f"  {message}") > next(i for i, line in enumerate(lines) if line.startswith("提示（"))
    name = _corvane._safe_filename(str(case["project_name"]))
    for book in ("淤积预测", "调洪成果"):
        cover = [row[0] for row in openpyxl.load_workbook(out / f"{name}-{book}.xlsx")["项目说明"].iter_rows(values_only=True)]
        assert message in cover, book


def test_run_with_an_unusable_flood_sheet_prints_its_message_and_writes_nothing(tmp_path):
    from sediment_backend.template import SAMPLE_FLOOD, build_sample_case, fill_flood

    source = tmp_path / "case.xlsx"
    workbook = build_sample_case(flood=True)
    fill_flood(workbook, {**SAMPLE_FLOOD, "parameters": {"start_level_m": 120}})
    workbook.save(source)
    run = run_command("run", source, "--out", tmp_path / "out")
    assert run.returncode == 1
    assert run.stderr == "起调水位（start_level_m）120 m超出库容曲线范围100～110 m。\n"
    assert not (tmp_path / "out").exists()


def test_run_prints_the_half_life_band_of_the_projection(tmp_path):
    run = run_command("run", SAMPLE, "--out", tmp_path / "out")
    assert run.returncode == 0, run.stderr
    band = _corvane.create_module().invoke_secure("sedimentation.projection-uncertainty", import_sample())
    h = band["uncertainty"]["half_life_year"]
    # Each percentile rounded to the year and named, or 期内未达到.
    expected = "、".join(("期内未达到" if h[k] is None else f"第{round(h[k])}年") + f"（{k}）" for k in ("P5", "P50", "P95"))
    share = 100 * band["uncertainty"]["no_half_life_share"]
    assert summary_value(run.stdout, "  库容减半年份:") == (
        f"{expected}（1000 个样本，变差系数 沙量 0.3、水量 0.1、干密度 0.15；期内未减半 {share:.1f}%）")
    # The sample case asks for no analysis: its projection workbook has none.
    (workbook,) = (tmp_path / "out").glob("*-淤积预测.xlsx")
    assert "不确定性分析" not in openpyxl.load_workbook(workbook).sheetnames


def test_a_case_that_asks_for_an_analysis_gets_it_in_the_workbook(tmp_path, monkeypatch, capsys):
    """The stand-in host passes the case's uncertainty options on; given multipliers
    of 1 leave no spread, so the band is the single projection's half-life."""
    import json

    from velora_platform import __main__ as main_job

    case = import_sample()
    samples = 8
    case["uncertainty"] = {"samples": samples, "load_multipliers": [1.0] * samples,
                           "inflow_multipliers": [1.0] * samples, "density_multipliers": [1.0] * samples}
    original = main_job._invoke

    def invoke(module, operation, payload):
        if operation == "io.import-xlsx":
            return {"input": json.loads(json.dumps(case))}
        return original(module, operation, payload)

    monkeypatch.setattr(main_job, "_invoke", invoke)
    assert main_job.main(["run", str(SAMPLE), "--out", str(tmp_path / "out")]) == 0
    (workbook,) = (tmp_path / "out").glob("*-淤积预测.xlsx")
    assert openpyxl.load_workbook(workbook).sheetnames[-2:] == ["不确定性分析", "不确定性分析图"]
    half_life = _corvane.create_module().invoke_secure("sedimentation.projection", case)["projection"]["half_life_year"]
    assert half_life is not None
    assert summary_value(capsys.readouterr().out, "  库容减半年份:") == (
        f"第{half_life}年（P5）、第{half_life}年（P50）、第{half_life}年（P95）（8 个样本，变差系数 沙量 给定、水量 给定、干密度 给定；期内未减半 0.0%）")


# ---- what the summary and the workbooks say of a case's warnings ------------------


def test_strict_is_not_moved_by_an_informational_note(tmp_path):
    from sediment_backend import template

    source = tmp_path / "case.xlsx"
    template.fill_template(template.build_template(), template.SAMPLE_PARAMETERS, template.SAMPLE_CURVE, ()).save(source)
    result = in_process_result(import_workbook_file(source))
    assert {issue["severity"] for issue in result["input_check"]["issues"]} == {"info"}
    run = run_command("run", source, "--out", tmp_path / "out", "--strict")
    assert (run.returncode, run.stderr) == (0, "")
    assert summary_lines(run.stdout, "提示: 无") == ["提示: 无"]


def import_workbook_file(path):
    content = base64.b64encode(path.read_bytes()).decode("ascii")
    return _corvane.create_module().invoke_secure("io.import-xlsx", {"content_base64": content})["input"]


def test_a_case_in_cubic_metres_says_so_in_the_summary_and_on_every_workbook(tmp_path):
    from sediment_backend.template import (
        SAMPLE_FLOOD, SAMPLE_PARAMETERS, SAMPLE_PROJECTION, build_template, fill_flood, fill_template,
    )

    source = tmp_path / "case.xlsx"
    parameters = {**SAMPLE_PARAMETERS, "target_volume_wan_m3": 41.6617257e4, "reservoir_capacity_wan_m3": 104e4}
    workbook = fill_template(build_template(projection=True, flood=True), parameters,
                             sample_curve_with(capacity_factor=1e4), (), SAMPLE_PROJECTION)
    fill_flood(workbook, SAMPLE_FLOOD)
    workbook.save(source)
    out = tmp_path / "out"
    run = run_command("run", source, "--out", out, "--strict")
    assert run.returncode == 2 and run.stderr == "--strict：有 1 条提示。\n"
    lines = run.stdout.splitlines()
    at = lines.index("提示（1 条）:")
    assert lines[at + 1].startswith("  库容与面积不符：")
    message = lines[at + 1].strip()
    (results,) = out.glob("*-淤积成果.xlsx")
    book = openpyxl.load_workbook(results)
    assert book.sheetnames == COMPLETE_SHEETS + ["提示"]
    assert [row for row in book["提示"].iter_rows(min_row=2, values_only=True)] == [("库容单位", message)]
    # The results workbook holds the inputs it has always shown: the others are on our workbooks' covers.
    names = [row[0] for row in book["参数汇总"].iter_rows(min_row=2, values_only=True)]
    assert not [name for name in names if name.split(".")[0] in ("projection", "flood")]
    for ending in ("-淤积预测.xlsx", "-调洪成果.xlsx"):
        (ours,) = out.glob(f"*{ending}")
        cover = [row[0] for row in openpyxl.load_workbook(ours)["项目说明"].iter_rows(values_only=True)]
        assert cover[cover.index("提示") + 1] == message


@pytest.mark.parametrize(("band", "expected"), [
    ({"P5": 9.95, "P50": 12.4, "P95": None}, "第10年（P5）、第12年（P50）、期内未达到（P95）"),
    ({"P5": None, "P50": None, "P95": None}, "期内未达到"),
    ({"P5": 8, "P50": 8, "P95": 8}, "第8年（P5）、第8年（P50）、第8年（P95）"),
])
def test_the_summary_writes_years_as_whole_years(band, expected):
    from velora_platform import __main__ as main_job

    (line,) = main_job._half_life_band({"half_life_year": band, "samples": 10, "no_half_life_share": 0.5,
                                        "coefficients_of_variation": {"load": 0.3}})
    assert line.startswith(f"  库容减半年份: {expected}（10 个样本")
    assert (main_job._year(9.95), main_job._year(None), main_job._year(26)) == ("第10年", "期内未达到", "第26年")
