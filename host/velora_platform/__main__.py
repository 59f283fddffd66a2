"""Drive the plug-in as the host does.

    python -m velora_platform demo
    python -m velora_platform run INPUT.xlsx --out DIR [--data-dir DIR] [--strict]
    python -m velora_platform run-legacy CURVE.txt DESIGN.txt --out DIR [--data-dir DIR] [--strict]

``run`` imports the input workbook, runs the full case and saves the results
workbook under the name the plug-in chose (an existing file of that name is
replaced); when the case has a sediment projection it also runs that and
saves the projection workbook next to it, and when it has a flood sheet it
routes the floods (on the sedimented curves too, with a projection) and
saves the flood workbook next to it. ``run-legacy`` does the same from
the two legacy text files. Both
print a summary of what was computed, with the absolute path of the results
workbook, and check that the curve's capacities agree with its areas.

The summary ends with the case's warnings (the plug-in's one list of them:
the unit check, input-check issues of severity warning or error, the trap
efficiency's capacity basis, the floods' peaks beyond the curve, overtopping
and short freeboards), which also go on the workbooks.

Exit status: 0 when the case ran; 1 when the plug-in refused the input (its
message on one line on stderr, nothing written); with ``--strict``, 2 when the
case ran but has warnings (an informational note of the input check is none).
"""

from __future__ import annotations

import argparse
import base64
import contextlib
import os
import sys
import tempfile
from collections.abc import Iterator, Mapping
from pathlib import Path
from typing import Any

from velora_platform.contracts import ModuleContext

EXIT_RAN = 0
EXIT_REFUSED = 1
EXIT_NOT_CLEAN = 2  # with --strict: the case ran, but it has warnings

# The keys of a case input that the results workbook has always shown; the
# case's own further inputs (projection, flood, uncertainty, …) are shown on
# their own workbooks' covers instead.
RESULTS_WORKBOOK_INPUT = ("project_name", "sedimentation_years", "curve", "distribution", "detanor", "delta",
                          "imported_dataset")


class Refused(Exception):
    """The case could not be run; the message is for the user."""


def demo() -> int:
    import _corvane

    module = _corvane.create_module()
    with tempfile.TemporaryDirectory() as data_dir:
        module.initialize(ModuleContext(module_data_dir=Path(data_dir)))
        check = module.self_check_secure()
        print(f"自检: {check['status']}  样例拦沙效率 {check['sample_efficiency']:.4f}  版本 {check['module_version']}")
        brune = module.invoke_secure("detanor.brune", {"reservoir_capacity": 50, "annual_inflow_volume": 100})
        print(f"Brune: 库容 50 万m³, 年入流 100 万m³ -> 拦沙效率 {brune['efficiency']:.4f}")
        chen = module.invoke_secure(
            "detanor.chen", {"settling_velocity_m_s": 0.0001, "discharge_m3_s": 1000, "surface_area_km2": 10}
        )
        print(f"Chen: 沉速 0.0001 m/s, 流量 1000 m³/s, 水面 10 km² -> 拦沙效率 {chen['efficiency']:.4f}")
    return 0


# ---- the main job ---------------------------------------------------------


def _one_line(text: str) -> str:
    return " ".join(str(text).split())


def _message(error: BaseException) -> str:
    """The user's message of an error the plug-in raised."""
    if isinstance(error, KeyError) and error.args:
        return f"缺少必填项：{error.args[0]}"
    return _one_line(str(error)) or type(error).__name__


def _read_base64(path: Path) -> str:
    try:
        content = path.read_bytes()
    except OSError as error:
        raise Refused(f"无法读取文件：{path}（{error.strerror or error}）") from error
    return base64.b64encode(content).decode("ascii")


@contextlib.contextmanager
def _data_dir(given: Path | None) -> Iterator[Path]:
    if given is not None:
        yield given
        return
    with tempfile.TemporaryDirectory(prefix="velora-data-") as directory:
        yield Path(directory)


def _invoke(module: Any, operation: str, payload: Mapping[str, Any]) -> Any:
    try:
        return module.invoke_secure(operation, payload)
    except Exception as error:  # the plug-in reports bad input by raising
        raise Refused(_message(error)) from error


def _format_number(value: Any, digits: int) -> str:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return "—" if value is None else str(value)
    return f"{value:.{digits}f}"


def _component(result: Mapping[str, Any], key: str) -> Mapping[str, Any]:
    value = result.get(key)
    return value if isinstance(value, Mapping) else {}


def _status(code: Any) -> str:
    """A status or severity code in the user's words (the plug-in's one table of them)."""
    import _corvane

    return _corvane._status_text(code)


def _type_line(case_input: Mapping[str, Any], distribution: Mapping[str, Any]) -> str | None:
    classification = _component(distribution, "classification")
    if not classification:
        return None
    given = _component(case_input, "distribution").get("reservoir_type") not in (None, 0)
    if given:
        how = "给定"
    else:
        m = _format_number(classification.get("shape_exponent_m"), 3)
        r_squared = _format_number(classification.get("r_squared"), 4)
        how = f"按库容曲线自动分型：m = {m}，r² = {r_squared}"
    return f"  淤积类型: {classification.get('reservoir_type')} {classification.get('name')}（{how}）"


def _curve(case_input: Mapping[str, Any]) -> Any:
    """The case's curve as the backend's record (raises as make_curve does)."""
    from sediment_backend.curve import make_curve

    curve = _component(case_input, "curve")
    return make_curve(curve["elevation_m"], curve["area_km2"], curve["capacity_wan_m3"])


def _capacity_at_normal_level(case_input: Mapping[str, Any], level: Any) -> float | None:
    """The original capacity at the normal level, or None when it cannot be read."""
    from sediment_backend.curve import interpolate_curve

    try:
        return interpolate_curve(_curve(case_input), level)[1]
    except (KeyError, TypeError, ValueError):
        return None


def _distribution_lines(case_input: Mapping[str, Any], distribution: Mapping[str, Any]) -> list[str]:
    nested = _component(distribution, "distribution")
    requested = _component(case_input, "distribution")
    method = nested.get("method")
    if not method:
        classification = _component(distribution, "classification")
        if classification.get("reservoir_type") is not None:
            method = f"经验面积缩减法-类型{classification.get('reservoir_type')}"
        else:
            method = distribution.get("method_code")
    lines = [f"库容分配: {method}（{_status(distribution.get('status'))}）"]
    type_line = _type_line(case_input, distribution)
    if type_line:
        lines.append(type_line)
    target = nested.get("target_volume_wan_m3", requested.get("target_volume_wan_m3"))
    computed = nested.get("computed_volume_wan_m3")
    lines.append(f"  目标淤积量: {_format_number(target, 3)} 万m³，计算淤积量: {_format_number(computed, 3)} 万m³")
    if "feasible_min_wan_m3" in distribution:
        low = _format_number(distribution.get("feasible_min_wan_m3"), 3)
        high = _format_number(distribution.get("feasible_max_wan_m3"), 3)
        lines.append(f"  可行范围: {low}～{high} 万m³")
    level = requested.get("normal_level_m")
    before = _capacity_at_normal_level(case_input, level)
    if before is not None and isinstance(computed, (int, float)) and not isinstance(computed, bool):
        after = before - computed
        loss = f"{computed / before * 100:.2f} %" if before > 0 else "—"
        lines.append(
            f"  正常蓄水位 {_format_number(level, 3)} m 处库容: {before:.3f} → {after:.3f} 万m³（损失 {loss}）"
        )
    if distribution.get("status") != "ok":
        lines.append(f"  说明: {_one_line(distribution.get('message'))}")
    return lines


def _trap_line(trap: Mapping[str, Any]) -> str:
    if trap.get("status") != "ok":
        return f"拦沙效率: 未计算（{_status(trap.get('status'))}：{_one_line(trap.get('message'))}）"
    efficiency = trap.get("efficiency")
    percent = efficiency * 100 if isinstance(efficiency, (int, float)) else efficiency
    ratio = ""
    if trap.get("ratio_name"):
        ratio = f"，{trap.get('ratio_name')} = {_format_number(trap.get('ratio_value'), 4)}"
    return f"拦沙效率: {_format_number(percent, 2)} %（{trap.get('method')}{ratio}）"


def _unit_findings(case_input: Mapping[str, Any]) -> list[Mapping[str, Any]]:
    """What the backend's unit check finds in the case's curve."""
    from sediment_backend.curve import check_capacity_units

    try:
        return list(check_capacity_units(_curve(case_input)))
    except (KeyError, TypeError, ValueError) as error:
        return [{"severity": "info", "message": f"未能检查库容单位：{_message(error)}"}]


def _summary(
    result: Mapping[str, Any],
    case_input: Mapping[str, Any],
    output: Path,
    unit_findings: list[Mapping[str, Any]],
) -> list[str]:
    check = _component(result, "input_check")
    issues = [issue for issue in check.get("issues") or [] if isinstance(issue, Mapping)]
    lines = [f"项目: {result.get('project_name')}", f"检查: {_status(check.get('status'))}（{len(issues)} 条提示）"]
    for issue in issues:
        lines.append(f"  {_status(issue.get('severity'))} {issue.get('section')}: {_one_line(issue.get('message'))}")
    if unit_findings:
        for finding in unit_findings:
            lines.append(f"单位检查: {_status(finding.get('severity'))} {_one_line(finding.get('message'))}")
    else:
        lines.append("单位检查: 库容增量与面积相符")

    distribution = _component(result, "distribution")
    lines.extend(_distribution_lines(case_input, distribution))
    elevation = distribution.get("zero_capacity_elevation_m")
    lines.append(f"新零库容高程: {_format_number(elevation, 3)} m（{_status(distribution.get('status'))}）")

    lines.append(_trap_line(_component(result, "detanor")))

    delta = _component(result, "delta")
    if delta.get("status") in ("ok", "infeasible"):
        lines.append(
            f"三角洲体积: {_format_number(delta.get('computed_volume_m3'), 1)} m³"
            f"（目标 {_format_number(delta.get('target_volume_m3'), 1)} m³，{_status(delta.get('status'))}）"
        )
    else:
        lines.append(f"三角洲体积: 未计算（{_status(delta.get('status'))}：{_one_line(delta.get('message'))}）")
    lines.append(f"成果文件: {os.path.abspath(output)}")
    return lines


NOT_REACHED = "期内未达到"


def _year(value: Any) -> str:
    """第10年 for a year (a fractional one, a percentile, rounded to the year); 期内未达到 for None."""
    if value is None:
        return NOT_REACHED
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return f"第{round(value)}年"
    return f"第{value}年"


def _half_life_band(uncertainty: Mapping[str, Any] | None) -> list[str]:
    if not isinstance(uncertainty, Mapping) or not isinstance(uncertainty.get("half_life_year"), Mapping):
        return []
    band = uncertainty["half_life_year"]
    cvs = uncertainty.get("coefficients_of_variation")
    cvs = cvs if isinstance(cvs, Mapping) else {}

    def cv(key: str) -> str:
        return "给定" if cvs.get(key) is None else f"{cvs[key]:g}"

    values = [band.get(key) for key in ("P5", "P50", "P95")]
    if all(value is None for value in values):
        years = NOT_REACHED
    else:
        years = "、".join(f"{_year(value)}（{key}）" for key, value in zip(("P5", "P50", "P95"), values))
    return [
        f"  库容减半年份: {years}（{uncertainty.get('samples')} 个样本，变差系数 沙量 {cv('load')}、"
        f"水量 {cv('inflow')}、干密度 {cv('density')}；期内未减半 {_format_number(100 * uncertainty.get('no_half_life_share', 0), 1)}%）"
    ]


def _percent(value: Any) -> str:
    return "—" if value is None else f"{value:+.2f}%"


def _calibration_lines(result: Mapping[str, Any], uncertainty: Mapping[str, Any] | None) -> list[str]:
    """With resurveys: the calibrated load, the best-fitting type, each survey's residual (their warnings
    are among the case's, at the end of the summary)."""
    calibration = _component(result, "projection").get("calibration")
    if not isinstance(calibration, Mapping):
        return []
    factor = calibration.get("factor")
    what = "沙量" if calibration.get("parameter") == "load" else "拦沙率"
    lines = [
        f"  复测率定: {what}系数 {_format_number(factor, 4)}，率定沙量 "
        f"{_format_number(calibration.get('calibrated_annual_sediment_load_wan_t'), 3)} 万t/年，"
        f"最佳淤积分布 {_status(calibration['best_fit']) if calibration.get('best_fit') else '—'}，"
        f"后验检验误差 {_percent(calibration.get('hindcast_error_percent'))}",
    ]
    if calibration.get("start_year"):
        lines.append(f"  自第{calibration['start_year']:g}年复测库容曲线起继续预测")
    for survey in calibration.get("surveys") or []:
        if not isinstance(survey, Mapping):
            continue
        used = "" if survey.get("used") else "（未参与率定）"
        lines.append(
            f"    第{survey.get('year'):g}年复测: 实测淤积 {_format_number(survey.get('measured_deposit_wan_m3'), 3)} 万m³，"
            f"预测 {_format_number(survey.get('projected_deposit_wan_m3'), 3)} 万m³，残差 "
            f"{_percent(survey.get('residual_percent'))}{used}"
        )
    if isinstance(uncertainty, Mapping) and uncertainty.get("effective_sample_size") is not None:
        lines.append(f"  按复测加权的有效样本数: {_format_number(uncertainty['effective_sample_size'], 1)}")
    return lines


def _projection_summary(
    result: Mapping[str, Any], output: Path, uncertainty: Mapping[str, Any] | None = None
) -> list[str]:
    projection = _component(result, "projection")
    rows = [row for row in projection.get("rows") or [] if isinstance(row, Mapping)]
    last = rows[-1] if rows else {}
    return [
        f"淤积预测: {projection.get('years')} 年（初始库容 {_format_number(projection.get('initial_capacity_wan_m3'), 3)} 万m³）",
        f"  库容减半: {_year(projection.get('half_life_year'))}",
        *_half_life_band(uncertainty),
        *_calibration_lines(result, uncertainty),
        f"  淤满: {_year(projection.get('full_year'))}",
        f"  淤积至死水位: {_year(projection.get('dead_storage_year'))}",
        f"  第{last.get('year')}年剩余库容: {_format_number(last.get('remaining_capacity_wan_m3'), 3)} 万m³",
        f"预测成果文件: {os.path.abspath(output)}",
    ]


def _flood_peak(flood: Mapping[str, Any], crest: Any = None) -> str:
    """'最高水位 108.78 m，安全超高 2.72 m' of one routed flood (or why it was not routed)."""
    if flood.get("status") == "not_routed":
        return f"未调洪（{_one_line(flood.get('message'))}）"
    text = f"最高水位 {_format_number(flood.get('peak_level_m'), 2)} m，安全超高 {_format_number(flood.get('freeboard_m'), 2)} m"
    if flood.get("status") == "beyond_curve":
        text += "（超出库容曲线，外延值）"
    peak = flood.get("peak_level_m")
    if flood.get("overtopping") is True or (
        "overtopping" not in flood and isinstance(peak, (int, float)) and isinstance(crest, (int, float)) and peak > crest
    ):
        text += "（漫顶）"
    return text


def _flood_summary(regulation: Mapping[str, Any], projection: Mapping[str, Any] | None, output: Path) -> list[str]:
    """Per flood: the peak level and freeboard today and, with a projection, in its last year, and the rise."""
    flood = _component(regulation, "flood")
    lines = [
        f"调洪计算: 起调水位 {_format_number(flood.get('start_level_m'), 2)} m，时段长 "
        f"{_format_number(flood.get('time_step_h'), 2)} h，坝顶高程 {_format_number(flood.get('crest_level_m'), 2)} m"
    ]
    years = _component(projection, "projection").get("flood") if projection is not None else None
    last = years[-1] if isinstance(years, list) and len(years) > 1 and isinstance(years[-1], Mapping) else None
    later = {f.get("name"): f for f in last.get("floods") or [] if isinstance(f, Mapping)} if last else {}
    for routed in flood.get("floods") or []:
        if not isinstance(routed, Mapping):
            continue
        line = f"  {routed.get('name')}: 现状{_flood_peak(routed, flood.get('crest_level_m'))}"
        after = later.get(routed.get("name"))
        if after is not None:
            line += f"；第{last.get('year')}年{_flood_peak(after, flood.get('crest_level_m'))}"
            if after.get("status") != "not_routed":
                line += f"，抬高 {_format_number(after.get('rise_m'), 3)} m"
        lines.append(line)
    lines.append(f"调洪成果文件: {os.path.abspath(output)}")
    return lines


def _warning_lines(warnings: list[Mapping[str, Any]]) -> list[str]:
    if not warnings:
        return ["提示: 无"]
    return [f"提示（{len(warnings)} 条）:"] + [f"  {_one_line(w.get('message'))}" for w in warnings]


def _save(out: Path, exported: Mapping[str, Any]) -> Path:
    target = out / exported["filename"]
    try:
        out.mkdir(parents=True, exist_ok=True)
        target.write_bytes(base64.b64decode(exported["content_base64"], validate=True))
    except OSError as error:
        raise Refused(f"无法写入成果文件：{target}（{error.strerror or error}）") from error
    return target


def _run_case(
    import_operation: str, import_payload: Mapping[str, Any], out: Path, data_dir: Path | None, strict: bool = False
) -> int:
    try:
        import _corvane
    except ImportError as error:
        raise Refused(f"无法加载淤积计算插件：{_one_line(str(error))}") from error

    module = _corvane.create_module()
    with _data_dir(data_dir) as directory:
        module.initialize(ModuleContext(module_data_dir=directory))
        try:
            module.self_check_secure()
        except Exception as error:
            raise Refused(_message(error)) from error
        case_input = _invoke(module, import_operation, import_payload)["input"]
        result = _invoke(module, "sedimentation.full-case", case_input)
        # Everything is computed before anything is written, so a refused projection writes nothing.
        projection = uncertainty = regulation = spread = None
        if isinstance(case_input.get("projection"), Mapping):
            projection = _invoke(module, "sedimentation.projection", case_input)
            # The half-life's band: the case's uncertainty options, else the defaults; the
            # workbook shows the analysis when the case asks for one.
            spread = _invoke(module, "sedimentation.projection-uncertainty", case_input)
            uncertainty = spread["uncertainty"]
        if isinstance(case_input.get("flood"), Mapping):
            regulation = _invoke(module, "flood.regulation", case_input)
        # The case's one list of warnings, on every workbook and in the summary.
        warnings = _corvane._case_warnings(case_input, result, regulation, projection)
        # With resurveys, the projection and its spread add warnings of their own (a survey left
        # out, few effective samples); the case's own kinds they repeat are already in the list,
        # said there with the full case's figures.
        case_codes = {warning["code"] for warning in warnings}
        for answer in (projection, spread) if projection is not None else ():
            for warning in answer.get("warnings") or []:
                if warning["code"] not in case_codes and warning not in warnings:
                    warnings.append(warning)
        name = case_input.get("project_name")
        shown_input = {key: value for key, value in case_input.items() if key in RESULTS_WORKBOOK_INPUT}
        results_payload = {"project_name": name, "input": shown_input, "result": result}
        if warnings:
            results_payload["warnings"] = warnings
        exported = _invoke(module, "io.export-xlsx", results_payload)
        projection_export = regulation_export = None
        if projection is not None:
            shown = dict(projection, warnings=warnings)
            if "uncertainty" in case_input:
                shown["uncertainty"] = uncertainty
            projection_export = _invoke(
                module, "io.export-xlsx", {"project_name": name, "input": case_input, "result": shown}
            )
        if regulation is not None:
            regulation_export = _invoke(
                module,
                "io.export-xlsx",
                {"project_name": name, "input": case_input, "result": dict(regulation, warnings=warnings)},
            )
    target = _save(out, exported)
    projection_target = _save(out, projection_export) if projection_export is not None else None
    regulation_target = _save(out, regulation_export) if regulation_export is not None else None
    unit_findings = _unit_findings(case_input)
    lines = _summary(result, case_input, target, unit_findings)
    if projection is not None and projection_target is not None:
        lines += _projection_summary(projection, projection_target, uncertainty)
    if regulation is not None and regulation_target is not None:
        lines += _flood_summary(regulation, projection, regulation_target)
    lines += _warning_lines(warnings)
    print("\n".join(lines))
    if strict and warnings:
        print(f"--strict：有 {len(warnings)} 条提示。", file=sys.stderr)
        return EXIT_NOT_CLEAN
    return EXIT_RAN


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m velora_platform")
    commands = parser.add_subparsers(dest="command")
    commands.add_parser("demo", help="self-check and two trap efficiency samples")
    run = commands.add_parser("run", help="full case from an input workbook")
    run.add_argument("input", type=Path, help="input workbook (.xlsx)")
    legacy = commands.add_parser("run-legacy", help="full case from the two legacy text files")
    legacy.add_argument("curve", type=Path, help="legacy capacity-curve file")
    legacy.add_argument("design", type=Path, help="legacy design-data file")
    for command in (run, legacy):
        command.add_argument("--out", type=Path, required=True, help="directory for the results workbook")
        command.add_argument("--data-dir", type=Path, default=None, help="plug-in data directory (default: temporary)")
        command.add_argument(
            "--strict",
            action="store_true",
            help="exit with status 2 when the case has warnings (not for an informational note)",
        )
    return parser


def main(argv: list[str]) -> int:
    args = _parser().parse_args(argv or ["demo"])
    try:
        if args.command == "run":
            payload = {"content_base64": _read_base64(args.input)}
            return _run_case("io.import-xlsx", payload, args.out, args.data_dir, args.strict)
        if args.command == "run-legacy":
            payload = {
                "curve_content_base64": _read_base64(args.curve),
                "design_content_base64": _read_base64(args.design),
            }
            return _run_case("io.import-legacy", payload, args.out, args.data_dir, args.strict)
        return demo()
    except Refused as refused:
        print(refused, file=sys.stderr)
        return EXIT_REFUSED


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
