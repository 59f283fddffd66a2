"""The input workbook template that users fill in, and the sample case.

``write_template(path)`` writes a fresh template with the three sheets that
``sediment_backend.tabrix.read_excel_input`` reads: the parameter sheet
("基本参数", one row per parameter code with its name, unit and a note), the
elevation–area–capacity curve ("库容曲线") and the delta longitudinal profile
("三角洲纵剖面"). The method cells carry drop-down lists. With
``projection=True`` the template also has the optional sediment projection
sheet ("淤积预测", laid out like the parameter sheet, with a drop-down list
of the reservoir operation types).
``write_sample_case(path)`` writes the template filled with the worked
example reservoir, projection sheet included.

The cells to fill carry a light fill; numeric cells accept only numbers and
show what to enter (name, unit, note) when selected.

Command line::

    python -m sediment_backend.template OUT.xlsx                # empty template
    python -m sediment_backend.template --projection OUT.xlsx   # with the projection sheet
    python -m sediment_backend.template --sample OUT.xlsx       # the sample case
    python -m sediment_backend.template --force OUT.xlsx        # replace an existing file

An existing file is never replaced without ``--force``; errors are printed on
one line and the command exits with status 1 (2 for a wrong command line).
"""

from __future__ import annotations

import argparse
import io
import os
import sys
import tempfile
from pathlib import Path

from openpyxl import Workbook
from openpyxl.styles import Alignment, Font, PatternFill
from openpyxl.worksheet.datavalidation import DataValidation

from sediment_backend.tabrix import CURVE_SHEET, DELTA_SHEET, PARAMETER_SHEET

PROJECTION_SHEET = "淤积预测"

PARAMETER_HEADERS = ("参数代码", "参数名称", "填写值", "单位", "说明")
CODE_COLUMN = "A"
VALUE_COLUMN = "C"

DISTRIBUTION_METHODS = ("经验面积缩减法", "V形简化分配", "长锥形简化分配")
DETANOR_METHODS = ("Brune", "Chen")
RESERVOIR_TYPES = ("自动", "1", "2", "3", "4")
# Lara and Pemberton's reservoir operation types, each led by its number.
OPERATION_TYPES = ("1 泥沙始终或基本淹没", "2 中等至较大消落", "3 水库通常放空", "4 河床泥沙")

# (code, name, unit, note, value written into a fresh template)
PARAMETERS = (
    ("project_name", "工程名称", "", "留空时为“未命名水库”", None),
    ("normal_level_m", "正常蓄水位", "m", "必填，须在库容曲线高程范围内", None),
    ("target_volume_wan_m3", "目标淤积量", "万m³", "必填", None),
    ("distribution_method", "库容分配方法", "", "从下拉列表选择", DISTRIBUTION_METHODS[0]),
    ("reservoir_type", "经验法淤积类型", "", "自动，或1、2、3、4", RESERVOIR_TYPES[0]),
    ("shape_exponent", "简化形状指数", "", "简化分配方法使用，可留空", None),
    ("detanor_method", "拦沙效率方法", "", "Brune或Chen", DETANOR_METHODS[0]),
    ("reservoir_capacity_wan_m3", "拦沙效率计算库容", "万m³", "留空时取库容曲线最高点的库容", None),
    ("annual_inflow_wan_m3", "多年平均入库水量", "万m³", "Brune法使用，留空时为0", None),
    ("brune_a_percent", "Brune系数a", "%", "留空时为97", None),
    ("brune_b", "Brune系数b", "", "留空时为6.42", None),
    ("settling_velocity_m_s", "泥沙沉速", "m/s", "Chen法使用，留空时为0", None),
    ("discharge_m3_s", "流量", "m³/s", "Chen法使用，留空时为0", None),
    ("surface_area_km2", "水面面积", "km²", "Chen法使用，留空时为0", None),
    ("sedimentation_years", "淤积年限", "年", "取整数部分，留空时为0", None),
    ("coarse_fraction", "三角洲淤积比例", "", "目标淤积量中形成三角洲的份额，留空时为1", None),
    ("delta_target_volume_m3", "三角洲目标淤积量", "m³", "留空时为目标淤积量×10000×三角洲淤积比例", None),
    ("pivot_elevation_m", "三角洲转折点高程", "m", "留空时取正常蓄水位", None),
    ("topset_slope", "三角洲顶坡坡度", "", "留空时为0", None),
    ("foreset_slope", "三角洲前坡坡度", "", "可留空（垂直前坡）", None),
)

# The projection sheet, laid out like the parameter sheet.
PROJECTION_PARAMETERS = (
    ("annual_sediment_load_wan_t", "多年平均入库沙量", "万t", "必填，大于0", None),
    ("annual_inflow_wan_m3", "多年平均入库水量", "万m³", "Brune法使用；留空时取“基本参数”页的值", None),
    ("brune_a_percent", "Brune系数a", "%", "留空时取“基本参数”页的值，再留空为97", None),
    ("brune_b", "Brune系数b", "", "留空时取“基本参数”页的值，再留空为6.42", None),
    ("dry_density_t_m3", "淤积物干密度", "t/m³", "填写时按恒定干密度计算（不计压密），此时不填泥沙组成", None),
    ("clay_fraction", "黏土比例", "", "0～1；不填干密度时按Lara-Pemberton法计算，三者之和为1", None),
    ("silt_fraction", "粉砂比例", "", "0～1", None),
    ("sand_fraction", "砂比例", "", "0～1", None),
    ("operation_type", "水库运用方式", "", "从下拉列表选择，留空时为1", OPERATION_TYPES[0]),
    ("years", "预测年限", "年", "1～1000的整数；留空时取“基本参数”页的淤积年限", None),
    ("report_every_years", "成果输出间隔", "年", "每隔几年输出一次库容分配，留空时为10", None),
    ("dead_storage_level_m", "死水位", "m", "可留空；须在库容曲线高程范围内", None),
)

CURVE_HEADERS = ("Z", "A", "V")
CURVE_NOTE = "Z：高程（m）；A：水面面积（km²）；V：库容（万m³）。每行一个曲线点，高程自下而上递增。"
DELTA_HEADERS = ("X", "ZB", "B")
DELTA_NOTE = "X：距离（m，自库尾向坝前递增）；ZB：河床高程（m）；B：有效宽度（m）。不计算三角洲时可不填。"

# The worked example: the reservoir curve with normal pool level 108 m and a
# target volume that the empirical method places with zero-capacity level 104 m.
SAMPLE_PARAMETERS = {
    "project_name": "示例水库",
    "normal_level_m": 108,
    "target_volume_wan_m3": 41.6617257,
    "distribution_method": "经验面积缩减法",
    "reservoir_type": "自动",
    "detanor_method": "Brune",
    "reservoir_capacity_wan_m3": 104,
    "annual_inflow_wan_m3": 520,
    "sedimentation_years": 50,
    "coarse_fraction": 0.3,
    "topset_slope": 0.0002,
    "foreset_slope": 0.01,
}
# A plausible projection for it: 2.6 万t of sediment a year, mostly silt,
# always submerged, over 60 years reported every 10, dead storage at 104 m.
SAMPLE_PROJECTION = {
    "annual_sediment_load_wan_t": 2.6,
    "clay_fraction": 0.25,
    "silt_fraction": 0.55,
    "sand_fraction": 0.2,
    "operation_type": OPERATION_TYPES[0],
    "years": 60,
    "report_every_years": 10,
    "dead_storage_level_m": 104,
}
SAMPLE_CURVE = (
    (100, 0, 0),
    (102, 0.05, 5),
    (104, 0.12, 22),
    (106, 0.2, 54),
    (108, 0.3, 104),
    (110, 0.42, 176),
)
SAMPLE_DELTA = (
    (0, 107.5, 120),
    (1000, 106, 180),
    (2000, 104.5, 240),
    (3000, 103, 300),
    (4000, 101.5, 360),
)

_HEADER_FONT = Font(bold=True)
_HEADER_FILL = PatternFill(fill_type="solid", start_color="DDEBF7", end_color="DDEBF7")
_NOTE_FONT = Font(italic=True, color="666666")


# The cells the user fills in.
_INPUT_FILL = PatternFill(fill_type="solid", start_color="FFF2CC", end_color="FFF2CC")
# Enough rows for any surveyed curve or delta profile.
_LAST_INPUT_ROW = 5000

# Parameters that are numbers, with the values the spreadsheet accepts:
# "any" for a real number, "non_negative", or "fraction" (0 to 1).
NUMERIC_PARAMETERS = {
    "normal_level_m": "any",
    "target_volume_wan_m3": "non_negative",
    "shape_exponent": "non_negative",
    "reservoir_capacity_wan_m3": "non_negative",
    "annual_inflow_wan_m3": "non_negative",
    "brune_a_percent": "non_negative",
    "brune_b": "any",
    "settling_velocity_m_s": "non_negative",
    "discharge_m3_s": "non_negative",
    "surface_area_km2": "non_negative",
    "sedimentation_years": "non_negative",
    "coarse_fraction": "fraction",
    "delta_target_volume_m3": "non_negative",
    "pivot_elevation_m": "any",
    "topset_slope": "non_negative",
    "foreset_slope": "non_negative",
}
NUMERIC_PROJECTION_PARAMETERS = {
    "annual_sediment_load_wan_t": "non_negative",
    "annual_inflow_wan_m3": "non_negative",
    "brune_a_percent": "non_negative",
    "brune_b": "non_negative",
    "dry_density_t_m3": "non_negative",
    "clay_fraction": "fraction",
    "silt_fraction": "fraction",
    "sand_fraction": "fraction",
    "years": "non_negative",
    "report_every_years": "non_negative",
    "dead_storage_level_m": "any",
}
# (column, title of the input message, message, accepted values) of the two point sheets.
CURVE_COLUMNS = (
    ("A", "Z 高程（m）", "曲线点的高程，自下而上递增，只填数字。", "any"),
    ("B", "A 水面面积（km²）", "该高程的水面面积，单位km²，只填数字。", "non_negative"),
    ("C", "V 库容（万m³）", "该高程以下的累计库容，单位万m³（1万m³ = 10000 m³），只填数字。", "non_negative"),
)
DELTA_COLUMNS = (
    ("A", "X 距离（m）", "自库尾向坝前递增的距离，单位m，只填数字。", "any"),
    ("B", "ZB 河床高程（m）", "该断面的河床高程，单位m，只填数字。", "any"),
    ("C", "B 有效宽度（m）", "该断面的有效宽度，单位m，只填数字。", "non_negative"),
)
_NUMBER_RULES = {  # operator, formula1, formula2, what the error message asks for
    "any": ("between", "-1E+15", "1E+15", "请填写数字，不要带单位。"),
    "non_negative": ("greaterThanOrEqual", "0", None, "请填写不小于0的数字，不要带单位。"),
    "fraction": ("between", "0", "1", "请填写0到1之间的数字。"),
}


def _number_validation(ws, cells: str, title: str, prompt: str, rule: str) -> None:
    operator, low, high, error = _NUMBER_RULES[rule]
    validation = DataValidation(
        type="decimal",
        operator=operator,
        formula1=low,
        formula2=high,
        allow_blank=True,
        showInputMessage=True,
        promptTitle=title[:32],  # the spreadsheet applications' limits
        prompt=prompt[:255],
        showErrorMessage=True,
        errorTitle=title[:32],
        error=error,
    )
    ws.add_data_validation(validation)
    validation.add(cells)


def _mark_parameter_values(ws, numeric: dict) -> None:
    for row in range(2, ws.max_row + 1):
        code = ws[f"{CODE_COLUMN}{row}"].value
        cell = ws[f"{VALUE_COLUMN}{row}"]
        cell.fill = _INPUT_FILL
        if code in numeric:
            name, unit, note = (ws[f"B{row}"].value, ws[f"D{row}"].value, ws[f"E{row}"].value)
            title = f"{name}（{unit}）" if unit else name
            prompt = f"{note}。" + (f"单位{unit}，只填数字。" if unit else "只填数字。")
            _number_validation(ws, cell.coordinate, title, prompt, numeric[code])


def _mark_inputs(workbook: Workbook) -> None:
    """Light fill on the cells to fill; numbers only, with an input message, in the numeric ones."""
    _mark_parameter_values(workbook[PARAMETER_SHEET], NUMERIC_PARAMETERS)
    if PROJECTION_SHEET in workbook.sheetnames:
        _mark_parameter_values(workbook[PROJECTION_SHEET], NUMERIC_PROJECTION_PARAMETERS)
    for sheet, columns in ((CURVE_SHEET, CURVE_COLUMNS), (DELTA_SHEET, DELTA_COLUMNS)):
        ws = workbook[sheet]
        for column, title, prompt, rule in columns:
            # A column style marks the empty rows without creating cells, so
            # appended points still start in row 2.
            ws.column_dimensions[column].fill = _INPUT_FILL
            _number_validation(ws, f"{column}2:{column}{_LAST_INPUT_ROW}", title, prompt, rule)


def _header_row(ws, titles) -> None:
    ws.append(list(titles))
    for cell in ws[1]:
        cell.font = _HEADER_FONT
        cell.fill = _HEADER_FILL
        cell.alignment = Alignment(horizontal="center")
    ws.freeze_panes = "A2"


def _drop_down(ws, options, cell: str, title: str) -> None:
    validation = DataValidation(
        type="list",
        formula1='"' + ",".join(options) + '"',
        allow_blank=False,
        showDropDown=False,  # False shows the in-cell arrow
        showErrorMessage=True,
        errorTitle=title,
        error="请从下拉列表选择：" + "、".join(options),
    )
    ws.add_data_validation(validation)
    validation.add(cell)


def _parameter_table(ws, title, parameters, drop_downs) -> None:
    ws.title = title
    _header_row(ws, PARAMETER_HEADERS)
    for row, (code, name, unit, note, value) in enumerate(parameters, start=2):
        ws.append([code, name, value, unit, note])
        if code in drop_downs:
            options, list_title = drop_downs[code]
            _drop_down(ws, options, f"{VALUE_COLUMN}{row}", list_title)
    for column, width in zip("ABCDE", (28, 20, 18, 10, 44)):
        ws.column_dimensions[column].width = width


def _parameter_sheet(ws) -> None:
    drop_downs = {
        "distribution_method": (DISTRIBUTION_METHODS, "库容分配方法"),
        "detanor_method": (DETANOR_METHODS, "拦沙效率方法"),
        "reservoir_type": (RESERVOIR_TYPES, "经验法淤积类型"),
    }
    _parameter_table(ws, PARAMETER_SHEET, PARAMETERS, drop_downs)


def _projection_sheet(ws) -> None:
    _parameter_table(ws, PROJECTION_SHEET, PROJECTION_PARAMETERS, {"operation_type": (OPERATION_TYPES, "水库运用方式")})


def _three_column_sheet(ws, headers, note) -> None:
    _header_row(ws, (*headers, "说明"))
    ws.cell(row=1, column=4).font = _NOTE_FONT
    ws.cell(row=1, column=4, value=note)
    for column, width in zip("ABCD", (14, 14, 14, 70)):
        ws.column_dimensions[column].width = width


def build_template(projection: bool = False) -> Workbook:
    """A fresh template workbook (not saved), with the projection sheet when asked."""
    workbook = Workbook()
    _parameter_sheet(workbook.active)
    _three_column_sheet(workbook.create_sheet(CURVE_SHEET), CURVE_HEADERS, CURVE_NOTE)
    _three_column_sheet(workbook.create_sheet(DELTA_SHEET), DELTA_HEADERS, DELTA_NOTE)
    if projection:
        _projection_sheet(workbook.create_sheet(PROJECTION_SHEET))
    _mark_inputs(workbook)
    return workbook


def _fill_values(ws, values: dict) -> None:
    rows = {ws[f"{CODE_COLUMN}{row}"].value: row for row in range(2, ws.max_row + 1)}
    for code, value in values.items():
        if code not in rows:
            raise KeyError(f"the sheet {ws.title} has no parameter {code!r}")
        ws[f"{VALUE_COLUMN}{rows[code]}"] = value


def fill_template(workbook: Workbook, parameters: dict, curve=(), delta=(), projection=None) -> Workbook:
    """Write parameter values by code and append curve and delta rows; projection values go to its sheet."""
    _fill_values(workbook[PARAMETER_SHEET], parameters)
    for sheet, points in ((CURVE_SHEET, curve), (DELTA_SHEET, delta)):
        for point in points:
            workbook[sheet].append(list(point))
            for cell in workbook[sheet][workbook[sheet].max_row][:3]:
                cell.fill = _INPUT_FILL
    if projection is not None:
        _fill_values(workbook[PROJECTION_SHEET], projection)
    return workbook


def write_template(path, projection: bool = False) -> Path:
    """Write a fresh, unfilled template workbook to path."""
    path = Path(path)
    build_template(projection).save(path)
    return path


def write_sample_case(path) -> Path:
    """Write the template filled with the worked-example reservoir, and its projection, to path."""
    path = Path(path)
    workbook = build_template(projection=True)
    fill_template(workbook, SAMPLE_PARAMETERS, SAMPLE_CURVE, SAMPLE_DELTA, SAMPLE_PROJECTION).save(path)
    return path


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m sediment_backend.template",
        description="Write the input workbook template (or the filled sample case) for the sedimentation plug-in.",
    )
    parser.add_argument("out", type=Path, metavar="OUT.xlsx", help="the workbook to write")
    parser.add_argument("--sample", action="store_true", help="fill the template with the sample case")
    parser.add_argument("--projection", action="store_true", help="add the optional sediment projection sheet")
    parser.add_argument("--force", action="store_true", help="replace OUT.xlsx when it exists")
    return parser


def _save(workbook: Workbook, path: Path, force: bool) -> None:
    """Saves the whole workbook or nothing: never a half-written file, and an
    existing file only with force."""
    buffer = io.BytesIO()
    workbook.save(buffer)
    content = buffer.getvalue()
    if not force:
        with open(path, "xb") as target:  # refuses an existing file, with no race
            target.write(content)
        return
    handle, temporary = tempfile.mkstemp(prefix=".template-", suffix=".xlsx", dir=path.parent)
    try:
        with os.fdopen(handle, "wb") as target:
            target.write(content)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def main(argv: list[str]) -> int:
    args = _parser().parse_args(argv)
    path: Path = args.out
    if path.suffix.lower() != ".xlsx":
        print(f"输出文件名必须以 .xlsx 结尾：{path}", file=sys.stderr)
        return 1
    workbook = build_template(projection=args.projection or args.sample)
    if args.sample:
        fill_template(workbook, SAMPLE_PARAMETERS, SAMPLE_CURVE, SAMPLE_DELTA, SAMPLE_PROJECTION)
    try:
        _save(workbook, path, args.force)
    except FileExistsError:
        print(f"文件已存在：{path}（要覆盖请加 --force）", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"无法写入文件：{path}（{error.strerror or error}）", file=sys.stderr)
        return 1
    print(os.path.abspath(path))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
