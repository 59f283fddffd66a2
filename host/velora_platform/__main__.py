"""Drive the plug-in as the host does.

    python -m velora_platform demo
    python -m velora_platform run INPUT.xlsx --out DIR [--data-dir DIR]
    python -m velora_platform run-legacy CURVE.txt DESIGN.txt --out DIR [--data-dir DIR]

``run`` imports the input workbook, runs the full case and saves the results
workbook under the name the plug-in chose; when the case has a sediment
projection it also runs that and saves the projection workbook next to it.
``run-legacy`` does the same from the two legacy text files. When the plug-in refuses the input, its message is
printed on one line to stderr and the command exits with status 1.
"""

from __future__ import annotations

import argparse
import base64
import contextlib
import sys
import tempfile
from collections.abc import Iterator, Mapping
from pathlib import Path
from typing import Any

from velora_platform.contracts import ModuleContext

EXIT_REFUSED = 1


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


def _summary(result: Mapping[str, Any], output: Path) -> list[str]:
    check = _component(result, "input_check")
    issues = [issue for issue in check.get("issues") or [] if isinstance(issue, Mapping)]
    lines = [f"项目: {result.get('project_name')}", f"检查: {check.get('status')}（{len(issues)} 条提示）"]
    for issue in issues:
        lines.append(f"  [{issue.get('severity')}] {issue.get('section')}: {_one_line(issue.get('message'))}")

    distribution = _component(result, "distribution")
    elevation = distribution.get("zero_capacity_elevation_m")
    lines.append(f"新零库容高程: {_format_number(elevation, 3)} m（{distribution.get('status')}）")

    trap = _component(result, "detanor")
    if trap.get("status") == "ok":
        efficiency = trap.get("efficiency")
        percent = efficiency * 100 if isinstance(efficiency, (int, float)) else efficiency
        lines.append(f"拦沙效率: {_format_number(percent, 2)} %（{trap.get('method')}）")
    else:
        lines.append(f"拦沙效率: 未计算（{trap.get('status')}: {_one_line(trap.get('message'))}）")

    delta = _component(result, "delta")
    if delta.get("status") in ("ok", "infeasible"):
        lines.append(
            f"三角洲体积: {_format_number(delta.get('computed_volume_m3'), 1)} m³"
            f"（目标 {_format_number(delta.get('target_volume_m3'), 1)} m³，{delta.get('status')}）"
        )
    else:
        lines.append(f"三角洲体积: 未计算（{delta.get('status')}: {_one_line(delta.get('message'))}）")
    lines.append(f"成果文件: {output}")
    return lines


def _year(value: Any) -> str:
    return "—" if value is None else f"第{value}年"


def _projection_summary(result: Mapping[str, Any], output: Path) -> list[str]:
    projection = _component(result, "projection")
    rows = [row for row in projection.get("rows") or [] if isinstance(row, Mapping)]
    last = rows[-1] if rows else {}
    return [
        f"淤积预测: {projection.get('years')} 年（初始库容 {_format_number(projection.get('initial_capacity_wan_m3'), 3)} 万m³）",
        f"  库容减半: {_year(projection.get('half_life_year'))}",
        f"  淤满: {_year(projection.get('full_year'))}",
        f"  淤积至死水位: {_year(projection.get('dead_storage_year'))}",
        f"  第{last.get('year')}年剩余库容: {_format_number(last.get('remaining_capacity_wan_m3'), 3)} 万m³",
        f"预测成果文件: {output}",
    ]


def _save(out: Path, exported: Mapping[str, Any]) -> Path:
    target = out / exported["filename"]
    try:
        out.mkdir(parents=True, exist_ok=True)
        target.write_bytes(base64.b64decode(exported["content_base64"], validate=True))
    except OSError as error:
        raise Refused(f"无法写入成果文件：{target}（{error.strerror or error}）") from error
    return target


def _run_case(import_operation: str, import_payload: Mapping[str, Any], out: Path, data_dir: Path | None) -> int:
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
        exported = _invoke(
            module,
            "io.export-xlsx",
            {"project_name": case_input.get("project_name"), "input": case_input, "result": result},
        )
        # Both are computed before anything is written, so a refused projection writes nothing.
        projection = projection_export = None
        if isinstance(case_input.get("projection"), Mapping):
            projection = _invoke(module, "sedimentation.projection", case_input)
            projection_export = _invoke(
                module,
                "io.export-xlsx",
                {"project_name": case_input.get("project_name"), "input": case_input, "result": projection},
            )
    target = _save(out, exported)
    lines = _summary(result, target)
    if projection is not None and projection_export is not None:
        lines += _projection_summary(projection, _save(out, projection_export))
    print("\n".join(lines))
    return 0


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
    return parser


def main(argv: list[str]) -> int:
    args = _parser().parse_args(argv or ["demo"])
    try:
        if args.command == "run":
            payload = {"content_base64": _read_base64(args.input)}
            return _run_case("io.import-xlsx", payload, args.out, args.data_dir)
        if args.command == "run-legacy":
            payload = {
                "curve_content_base64": _read_base64(args.curve),
                "design_content_base64": _read_base64(args.design),
            }
            return _run_case("io.import-legacy", payload, args.out, args.data_dir)
        return demo()
    except Refused as refused:
        print(refused, file=sys.stderr)
        return EXIT_REFUSED


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
