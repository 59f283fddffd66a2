"""The warnings of a case travel with its answer: one list, built by the
plug-in, in the results of our operations, on the covers of our workbooks
and, when the export is given it, on the last sheet "提示" of the results
workbook. A case without warnings shows none."""

from __future__ import annotations

import base64
import copy
import io
from pathlib import Path

import openpyxl
import pytest

import _corvane

SAMPLE = Path(__file__).resolve().parents[2] / "examples" / "sample-case-flood.xlsx"


@pytest.fixture(scope="module")
def plugin():
    return _corvane.create_module()


@pytest.fixture(scope="module")
def sample(plugin):
    """The sample case with its floods, without its resurvey (whose own warnings are the resurveys' tests')."""
    content = base64.b64encode(SAMPLE.read_bytes()).decode("ascii")
    case = plugin.invoke_secure("io.import-xlsx", {"content_base64": content})["input"]
    case.pop("surveys", None)
    return case


def in_cubic_metres(case):
    """The sample with its capacities (and so its volumes) written in m³."""
    case = copy.deepcopy(case)
    case["curve"]["capacity_wan_m3"] = [v * 1e4 for v in case["curve"]["capacity_wan_m3"]]
    case["distribution"]["target_volume_wan_m3"] *= 1e4
    case["detanor"]["reservoir_capacity_wan_m3"] *= 1e4
    return case


def trap_basis_at_the_top(case):
    """The sample with the trap efficiency's capacity the curve's last (the template's default when blank)."""
    case = copy.deepcopy(case)
    case["detanor"]["reservoir_capacity_wan_m3"] = case["curve"]["capacity_wan_m3"][-1]
    return case


CASES = {
    "sample": (lambda case: case, []),
    "capacities in m3": (in_cubic_metres, ["capacity_units"]),
    "trap basis at the curve top": (trap_basis_at_the_top, ["trap_capacity_basis"]),
}


@pytest.fixture(scope="module", params=list(CASES))
def answered(request, plugin, sample):
    make, codes = CASES[request.param]
    case = make(sample)
    full = plugin.invoke_secure("sedimentation.full-case", case)
    regulation = plugin.invoke_secure("flood.regulation", case)
    projection = plugin.invoke_secure("sedimentation.projection", case)
    return case, full, regulation, projection, codes


def codes(warnings):
    return [w["code"] for w in warnings]


def test_each_operation_carries_the_warnings_of_its_answer(answered, plugin):
    case, full, regulation, projection, expected = answered
    assert codes(regulation["warnings"]) == expected
    assert codes(projection["warnings"]) == expected
    assert codes(plugin.invoke_secure("sedimentation.projection-uncertainty",
                                      {**case, "uncertainty": {"samples": 4}})["warnings"]) == expected
    every = _corvane._case_warnings(case, full, regulation, projection)
    assert codes(every) == expected
    assert all(set(w) == {"code", "message"} and w["message"].endswith("。") for w in every)


def test_the_trap_basis_names_both_capacities_and_both_efficiencies(plugin, sample):
    case = trap_basis_at_the_top(sample)
    full = plugin.invoke_secure("sedimentation.full-case", case)
    projection = plugin.invoke_secure("sedimentation.projection", case)
    (warning,) = _corvane._case_warnings(case, full, None, projection)
    first = projection["projection"]["rows"][0]["trap_efficiency"]
    assert warning["message"] == (
        f"拦沙效率按库容 176.00 万m³ 计算，与正常蓄水位 108.000 m 处的初始库容 104.00 万m³ 不同；"
        f"淤积预测按正常蓄水位处的初始库容计算（完整计算拦沙效率 {full['detanor']['efficiency'] * 100:.2f} %，"
        f"淤积预测首年 {first * 100:.2f} %）。")
    # A trap efficiency that could not be computed has no basis to warn about.
    failed = {**full, "detanor": {"status": "failed", "message": "x"}}
    assert _corvane._case_warnings(case, failed) == []


def flood_case(required=None, start=107.0):
    floods = [{"name": "设计洪水", "inflow_m3_s": [0.0, 1.0]}]
    if required is not None:
        floods[0]["required_freeboard_m"] = required
    return {"distribution": {"normal_level_m": 108.0}, "flood": {"start_level_m": start, "floods": floods}}


def routed(**flood):
    return {"flood": {"crest_level_m": 110.0, "floods": [{"name": "设计洪水", "status": "ok", **flood}]}}


@pytest.mark.parametrize(("case", "regulation", "expected"), [
    (flood_case(), routed(peak_level_m=109.0, freeboard_m=1.0), []),
    (flood_case(start=108.5), routed(peak_level_m=109.0, freeboard_m=1.0), ["start_above_normal"]),
    # Above the crest: overtopping, from the levels when the result does not say.
    (flood_case(), routed(peak_level_m=110.4, freeboard_m=-0.4), ["overtopping"]),
    (flood_case(), routed(peak_level_m=110.4, freeboard_m=-0.4, overtopping=True), ["overtopping"]),
    (flood_case(), routed(peak_level_m=110.4, freeboard_m=-0.4, overtopping=False), []),
    (flood_case(), routed(peak_level_m=111.0, freeboard_m=-1.0, status="beyond_curve"),
     ["beyond_curve", "overtopping"]),
    # A freeboard below its requirement: the result's verdict, else the flood's requirement in the input.
    (flood_case(required=1.5), routed(peak_level_m=109.0, freeboard_m=1.0), ["freeboard_low"]),
    (flood_case(required=0.5), routed(peak_level_m=109.0, freeboard_m=1.0), []),
    (flood_case(), routed(peak_level_m=109.0, freeboard_m=1.0, required_freeboard_m=2.0, freeboard_ok=False),
     ["freeboard_low"]),
    (flood_case(required=1.5), routed(peak_level_m=109.0, freeboard_m=1.0, freeboard_ok=True), []),
])
def test_the_flood_rules(case, regulation, expected):
    warnings = _corvane._case_warnings(case, None, regulation)
    assert codes(warnings) == expected
    for warning in warnings:
        assert "设计洪水" in warning["message"] or warning["code"] == "start_above_normal"


def test_input_check_issues_of_warning_or_error_are_warnings_and_info_is_not():
    result = {"input_check": {"status": "failed", "issues": [
        {"severity": "info", "section": "几何三角洲", "message": "未启用几何三角洲计算。"},
        {"severity": "warning", "section": "库容分配", "message": "目标淤积量偏大。"},
        {"severity": "error", "section": "拦沙效率", "message": "多年平均年入流量必须大于0。"},
    ]}}
    assert _corvane._case_warnings({}, result) == [
        {"code": "input_check_warning", "message": "输入检查警告（库容分配）：目标淤积量偏大。"},
        {"code": "input_check_error", "message": "输入检查错误（拦沙效率）：多年平均年入流量必须大于0。"},
    ]


def load(answer):
    return openpyxl.load_workbook(io.BytesIO(base64.b64decode(answer["content_base64"])))


def block(sheet, heading):
    """The paragraphs of a cover's notes block, below its heading."""
    values = [row[0] for row in sheet.iter_rows(values_only=True)]
    start = values.index(heading) + 1
    end = next((i for i in range(start, len(values)) if values[i] is None), len(values))
    return values[start:end]


def test_each_of_our_covers_has_the_warnings_block(answered, plugin):
    case, full, regulation, projection, expected = answered
    for result in (regulation, projection):
        messages = [w["message"] for w in result["warnings"]] or ["无"]
        cover = load(plugin.invoke_secure("io.export-xlsx", {"input": case, "result": result}))["项目说明"]
        assert block(cover, "提示") == messages
        # Each paragraph merged across the table's width, as high as its lines.
        rows = [cell.row for cell in cover["A"] if cell.value in messages]
        assert all(any(r.min_row == row and r.max_col > 1 for r in cover.merged_cells.ranges) for row in rows)


def test_the_export_payload_may_bring_the_warnings_of_the_whole_case(answered, plugin):
    case, full, regulation, projection, expected = answered
    warnings = _corvane._case_warnings(case, full, regulation, projection)
    payload = {"project_name": "示例水库", "input": case, "result": full, "warnings": warnings}
    before = copy.deepcopy(payload)
    book = load(plugin.invoke_secure("io.export-xlsx", payload))
    assert payload == before
    plain = load(plugin.invoke_secure("io.export-xlsx", {k: v for k, v in payload.items() if k != "warnings"}))
    assert plain.sheetnames == ["项目说明", "输入体检", "参数汇总", "原始库容曲线", "库容分配", "拦沙效率", "三角洲结果", "成果复核"]
    # The given list, the last sheet: its kind and its sentence per warning (none for an empty list).
    assert book.sheetnames == plain.sheetnames + ["提示"]
    table = [list(row) for row in book["提示"].iter_rows(values_only=True)]
    kinds = {"capacity_units": "库容单位", "trap_capacity_basis": "拦沙效率库容"}
    assert table == [["类别", "提示"]] + [[kinds[w["code"]], w["message"]] for w in warnings]
    # On our own workbooks the payload's list is the cover's.
    cover = load(plugin.invoke_secure("io.export-xlsx", {"input": case, "result": regulation,
                                                          "warnings": [{"code": "x", "message": "整个算例的提示。"}]}))
    assert block(cover["项目说明"], "提示") == ["整个算例的提示。"]


@pytest.mark.parametrize("warnings", ["一条提示", [{"code": "x"}], ["x"], {"code": "x", "message": "y"}])
def test_warnings_that_are_not_a_list_of_warnings_are_refused(plugin, sample, warnings):
    payload = {"input": sample, "result": None, "warnings": warnings}
    before = copy.deepcopy(payload)
    with pytest.raises(TypeError, match="^warnings 必须是提示列表，每条提示为含 code 与 message 的对象$"):
        plugin.invoke_secure("io.export-xlsx", payload)
    assert payload == before


def test_statuses_are_shown_in_chinese(plugin, sample):
    regulation = plugin.invoke_secure("flood.regulation", sample)
    beyond = copy.deepcopy(regulation)
    flood = beyond["flood"]["floods"][1]
    flood.update(status="beyond_curve", peak_level_m=112.0, overtopping=True, message="最高水位超出库容曲线，为外延值。")
    cover = load(plugin.invoke_secure("io.export-xlsx", {"input": sample, "result": beyond}))["项目说明"]
    status = next(row for row in cover.iter_rows(values_only=True) if row[0] == "洪水").index("状态")
    rows = {row[0]: row for row in cover.iter_rows(values_only=True) if row[0] in ("设计洪水", "校核洪水")}
    assert rows["设计洪水"][status] == "正常" and rows["校核洪水"][status] == "超出库容曲线，漫顶"
    assert block(cover, "各洪水说明") == ["校核洪水：最高水位超出库容曲线，为外延值。"]
    assert _corvane._status_text("not_routed") == "未计算" and _corvane._status_text("ok") == "正常"
