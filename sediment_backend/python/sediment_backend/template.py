"""The input workbook template that users fill in, and the sample case.

``write_template(path)`` writes a fresh template with the three sheets that
``sediment_backend.tabrix.read_excel_input`` reads: the parameter sheet
("基本参数", one row per parameter code with its name, unit and a note), the
elevation–area–capacity curve ("库容曲线") and the delta longitudinal profile
("三角洲纵剖面"). The method cells carry drop-down lists. With
``projection=True`` the template also has the optional sediment projection
sheet ("淤积预测", laid out like the parameter sheet, with a drop-down list
of the reservoir operation types).
With ``flood=True`` it also has the optional flood regulation sheet
("调洪计算": the regulation's parameters, and beside them the discharge
curve, the control bands and one hydrograph column per flood, whose first
row, marked by the required freeboard's title, takes each flood's required freeboard).
``write_sample_case(path)`` writes the template filled with the worked
example reservoir, projection sheet included (``flood=True``: and its floods;
``surveys=True``: and a synthetic resurvey on the resurvey sheet "库容复测",
one block of rows per survey).

The cells to fill carry a light fill; numeric cells accept only numbers and
show what to enter (name, unit, note) when selected.

Command line::

    python -m sediment_backend.template OUT.xlsx                # empty template
    python -m sediment_backend.template --projection OUT.xlsx   # with the projection sheet
    python -m sediment_backend.template --flood OUT.xlsx        # with the flood regulation sheet
    python -m sediment_backend.template --sample OUT.xlsx       # the sample case
    python -m sediment_backend.template --sample --flood OUT.xlsx  # the sample case with its floods
    python -m sediment_backend.template --surveys OUT.xlsx      # with the resurvey sheet "库容复测"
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
from openpyxl.utils import get_column_letter
from openpyxl.utils.indexed_list import IndexedList
from openpyxl.worksheet.datavalidation import DataValidation

from sediment_backend.tabrix import (
    CURVE_SHEET, DELTA_SHEET, FLOOD_LAYOUT, FLOOD_SHEET, LAST_INPUT_ROW, NOTE_HEADER, PARAMETER_SHEET,
    PROJECTION_SHEET, REPORT_FONT, REPORT_FONT_CHARSET, SURVEY_LAYOUT, SURVEY_SHEET, TEMPLATE_LAYOUT,
)

# The template's layout (sheets, fields, names, units, notes, number checks,
# drop-down lists) is the reader's own, from tabrix: what follows only writes it.
SHEETS = {sheet["title"]: sheet for sheet in TEMPLATE_LAYOUT}
CODE_COLUMN = "A"
VALUE_COLUMN = "C"


def _choices(sheet: str, code: str) -> tuple[str, ...]:
    field = next(field for field in SHEETS[sheet]["fields"] if field["code"] == code)
    return tuple(label for label, _ in field["choices"])


DISTRIBUTION_METHODS = _choices(PARAMETER_SHEET, "distribution_method")
DETANOR_METHODS = _choices(PARAMETER_SHEET, "detanor_method")
RESERVOIR_TYPES = _choices(PARAMETER_SHEET, "reservoir_type")
OPERATION_TYPES = _choices(PROJECTION_SHEET, "operation_type")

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
# Floods for it ("--sample --flood"): routed from 107 m, below the normal
# level, through outlets passing 120 m³/s at 108 m; crest at 111.5 m.
SAMPLE_FLOOD = {
    "parameters": {"start_level_m": 107, "time_step_h": 1, "crest_level_m": 111.5},
    "discharge_curve": ((104, 0), (106, 30), (108, 120), (110, 300)),
    "control_bands": (),
    "floods": {
        "设计洪水": (10, 60, 180, 240, 170, 100, 60, 30, 15, 10, 10, 10),
        "校核洪水": (10, 90, 260, 330, 240, 140, 80, 40, 15, 10, 10, 10),
    },
}
# A synthetic resurvey of it ("--sample --surveys"): the sample reservoir as
# a projection with a load of 3.2 万t a year (not the 2.6 of the projection
# sheet) leaves it, the capacity at the normal level after 12 years and the
# curve after 25 years (rounded, with the zero-capacity elevation as a
# surveyed point), with a measured dry density. Not measured data.
SAMPLE_SURVEYS = (
    {"year": 12, "capacity_wan_m3": 72.7},
    {"year": 25, "density_t_m3": 1.15,
     "curve": ((100, 0, 0), (102, 0, 0), (104, 0, 0), (105.6, 0, 0), (106, 0.102, 1.8), (108, 0.3, 42.01),
               (110, 0.42, 114.01))},
)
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

# The one font of the plug-in's workbooks, a Simplified Chinese face, so that
# the Chinese prints in Simplified forms in LibreOffice as in Excel.
_FONT = Font(name=REPORT_FONT, charset=REPORT_FONT_CHARSET, sz=11, family=2)
_HEADER_FONT = Font(name=REPORT_FONT, charset=REPORT_FONT_CHARSET, bold=True)
_HEADER_FILL = PatternFill(fill_type="solid", start_color="DDEBF7", end_color="DDEBF7")
_NOTE_FONT = Font(name=REPORT_FONT, charset=REPORT_FONT_CHARSET, italic=True, color="666666")


def _new_workbook() -> Workbook:
    """A workbook whose default font (every cell's without one of its own) is the plug-in's."""
    workbook = Workbook()
    workbook._fonts = IndexedList([_FONT])
    workbook._named_styles["Normal"].font = _FONT
    return workbook


# The cells the user fills in.
_INPUT_FILL = PatternFill(fill_type="solid", start_color="FFF2CC", end_color="FFF2CC")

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


def _mark_parameter_values(ws, sheet: dict) -> None:
    for row, field in enumerate(sheet["fields"], start=2):
        cell = ws[f"{VALUE_COLUMN}{row}"]
        cell.fill = _INPUT_FILL
        if field["number"] is not None:
            name, unit, note = field["name"], field["unit"], field["note"]
            title = f"{name}（{unit}）" if unit else name
            prompt = f"{note}。" + (f"单位{unit}，只填数字。" if unit else "只填数字。")
            _number_validation(ws, cell.coordinate, title, prompt, field["number"])


def _mark_point_columns(ws, sheet: dict) -> None:
    for index, (title, prompt, rule) in enumerate(sheet["columns"], start=1):
        column = get_column_letter(index)
        # A column style marks the empty rows without creating cells, so
        # appended points still start in row 2.
        ws.column_dimensions[column].fill = _INPUT_FILL
        _number_validation(ws, f"{column}2:{column}{LAST_INPUT_ROW}", title, prompt, rule)


def _mark_inputs(workbook: Workbook, sheets: list[dict]) -> None:
    """Light fill on the cells to fill; numbers only, with an input message, in the numeric ones."""
    for kind, mark in (("parameters", _mark_parameter_values), ("points", _mark_point_columns)):
        for sheet in sheets:
            if sheet["kind"] == kind:
                mark(workbook[sheet["title"]], sheet)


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


def _set_widths(ws, widths) -> None:
    for index, width in enumerate(widths, start=1):
        ws.column_dimensions[get_column_letter(index)].width = width


def _parameter_sheet(ws, sheet: dict) -> None:
    """One row per field: code, name, value (a choice field's first entry, with its drop-down list), unit, note."""
    _header_row(ws, sheet["headers"])
    for row, field in enumerate(sheet["fields"], start=2):
        options = [label for label, _ in field["choices"]]
        ws.append([field["code"], field["name"], options[0] if options else None, field["unit"], field["note"]])
        if options:
            _drop_down(ws, options, f"{VALUE_COLUMN}{row}", field["name"])
    _set_widths(ws, sheet["widths"])


def _point_sheet(ws, sheet: dict) -> None:
    _header_row(ws, (*sheet["headers"], NOTE_HEADER))
    note_column = len(sheet["headers"]) + 1
    ws.cell(row=1, column=note_column).font = _NOTE_FONT
    ws.cell(row=1, column=note_column, value=sheet["note"])
    _set_widths(ws, sheet["widths"])


def _flood_sheet(ws, floods=None) -> None:
    """The flood sheet: its parameters as on the parameter sheet, and beside them
    the discharge curve, the control bands and one hydrograph column per flood."""
    layout = FLOOD_LAYOUT
    _parameter_sheet(ws, layout)
    _mark_parameter_values(ws, layout)
    ws.cell(row=len(layout["fields"]) + 3, column=2, value=layout["note"]).font = _NOTE_FONT
    names = list(floods or layout["template_floods"])
    for table in layout["tables"]:
        for offset, (header, (title, prompt, rule)) in enumerate(zip(table["headers"], table["columns"])):
            _table_header(ws, table["first_column"] + offset, header, layout["table_width"])
            _mark_column(ws, table["first_column"] + offset, title, prompt, rule)
    step = layout["step_column"]
    _table_header(ws, step, layout["step_header"], 10)
    # The row of each flood's required freeboard (may stay blank), above the inflows.
    ws.cell(row=2, column=step, value=layout["freeboard_label"]).font = _HEADER_FONT
    for offset, name in enumerate(names, start=1):
        _table_header(ws, step + offset, name, layout["table_width"])
        _mark_column(ws, step + offset, f"{name}（m³/s）"[:32], layout["flood_prompt"], "non_negative")


def _table_header(ws, column: int, title: str, width: float, row: int = 1) -> None:
    cell = ws.cell(row=row, column=column, value=title)
    cell.font = _HEADER_FONT
    cell.fill = _HEADER_FILL
    cell.alignment = Alignment(horizontal="center")
    ws.column_dimensions[get_column_letter(column)].width = width


def _mark_column(ws, column: int, title: str, prompt: str, rule: str) -> None:
    letter = get_column_letter(column)
    for row in range(2, 2 + _FLOOD_INPUT_ROWS):
        ws.cell(row=row, column=column).fill = _INPUT_FILL
    _number_validation(ws, f"{letter}2:{letter}{LAST_INPUT_ROW}", title, prompt, rule)


_FLOOD_INPUT_ROWS = 30  # rows of a fresh flood sheet's tables shown filled for input


_SURVEY_BLOCK_ROWS = 12  # rows of a fresh resurvey sheet's first block shown filled for input


def _survey_sheet(ws) -> None:
    """The resurvey sheet: its note, and a first block (year, density,
    capacity, the curve's header row and rows for its points) to fill."""
    layout = SURVEY_LAYOUT
    _header_row(ws, ("项目", "填写值", ""))
    ws.cell(row=1, column=4, value=layout["note"]).font = _NOTE_FONT
    _set_widths(ws, (24, 16, 16, 70))
    for row, (label, _key, prompt) in enumerate(layout["items"], start=2):
        ws.cell(row=row, column=1, value=label).font = _HEADER_FONT
        ws.cell(row=row, column=2).fill = _INPUT_FILL
        _number_validation(ws, f"B{row}", label[:32], prompt, "non_negative")
    header_row = 2 + len(layout["items"])
    for column, title in enumerate(layout["curve_headers"], start=1):
        cell = ws.cell(row=header_row, column=column, value=title)
        cell.font = _HEADER_FONT
        cell.fill = _HEADER_FILL
    for row in range(header_row + 1, header_row + 1 + _SURVEY_BLOCK_ROWS):
        for column in (1, 2, 3):
            ws.cell(row=row, column=column).fill = _INPUT_FILL
    _calibration_table(ws, layout["calibration"])


def _calibration_table(ws, table: dict) -> None:
    """The calibration options beside the blocks, as on the parameter sheet
    (code, name, value, unit, note), the values left blank for the defaults;
    under the sheet's note, which runs on along row 1."""
    first = table["first_column"]
    value_column = get_column_letter(first + 2)
    for offset, (title, width) in enumerate(zip(table["headers"], table["widths"])):
        _table_header(ws, first + offset, title, width, row=table["header_row"])
    for row, field in enumerate(table["fields"], start=table["header_row"] + 1):
        for offset, value in ((0, field["code"]), (1, field["name"]), (3, field["unit"]), (4, field["note"])):
            ws.cell(row=row, column=first + offset, value=value)
        cell = ws[f"{value_column}{row}"]
        cell.fill = _INPUT_FILL
        if field["choices"]:
            _drop_down(ws, [label for label, _ in field["choices"]], cell.coordinate, field["name"])
        elif field["number"] is not None:
            _number_validation(ws, cell.coordinate, field["name"], f"{field['note']}。只填数字。", field["number"])


def fill_surveys(workbook: Workbook, surveys, calibration=None) -> Workbook:
    """Fill the resurvey sheet with blocks, one per survey: {"year",
    "density_t_m3"?, "capacity_wan_m3"?, "curve"?: ((z, a, v), ...)}, and
    the calibration table's values by code ({"parameter": "拦沙率", ...})."""
    ws = workbook[SURVEY_SHEET]
    layout = SURVEY_LAYOUT
    table = layout["calibration"]
    rows = {field["code"]: row for row, field in enumerate(table["fields"], start=table["header_row"] + 1)}
    for code, value in (calibration or {}).items():
        if code not in rows:
            raise KeyError(f"the calibration table has no option {code!r}")
        ws.cell(row=rows[code], column=table["first_column"] + 2, value=value)
    for row in range(2, ws.max_row + 1):
        for column in (1, 2, 3):
            ws.cell(row=row, column=column).value = None
    row = 2
    for survey in surveys:
        for label, key, _prompt in layout["items"]:
            if key == "year" or key in survey:
                ws.cell(row=row, column=1, value=label).font = _HEADER_FONT
                ws.cell(row=row, column=2, value=survey[key]).fill = _INPUT_FILL
                row += 1
        if survey.get("curve"):
            for column, title in enumerate(layout["curve_headers"], start=1):
                ws.cell(row=row, column=column, value=title).font = _HEADER_FONT
            row += 1
            for point in survey["curve"]:
                for column, value in enumerate(point, start=1):
                    ws.cell(row=row, column=column, value=value).fill = _INPUT_FILL
                row += 1
        row += 1  # a blank row between the blocks
    return workbook


def build_template(projection: bool = False, optional_sheets=(), flood: bool = False,
                   surveys: bool = False) -> Workbook:
    """A fresh template workbook (not saved): every sheet a template always
    has, and the optional ones named (the projection sheet with projection=True),
    then the flood sheet with flood=True and the resurvey sheet with surveys=True."""
    wanted = set(optional_sheets) | ({PROJECTION_SHEET} if projection else set())
    sheets = [sheet for sheet in TEMPLATE_LAYOUT if sheet["in_template"] or sheet["title"] in wanted]
    workbook = _new_workbook()
    for index, sheet in enumerate(sheets):
        ws = workbook.active if index == 0 else workbook.create_sheet(sheet["title"])
        ws.title = sheet["title"]
        (_parameter_sheet if sheet["kind"] == "parameters" else _point_sheet)(ws, sheet)
    _mark_inputs(workbook, sheets)
    if flood or FLOOD_SHEET in optional_sheets:
        _flood_sheet(workbook.create_sheet(FLOOD_SHEET))
    if surveys or SURVEY_SHEET in optional_sheets:
        _survey_sheet(workbook.create_sheet(SURVEY_SHEET))
    return workbook


def fill_flood(workbook: Workbook, flood: dict) -> Workbook:
    """Fill the flood sheet: {"parameters": by code, "discharge_curve" and
    "control_bands": (level, flow) rows (a band row may be (None, flow), the last
    limit), "floods": {name: inflows}, optionally "required_freeboard_m":
    {name: metres}}; the hydrograph headers become the names. With required
    freeboards their row comes first and the inflows start below it; without,
    the inflows start right under the headers."""
    ws = workbook[FLOOD_SHEET]
    _fill_values(ws, flood.get("parameters", {}))
    for table in FLOOD_LAYOUT["tables"]:
        for row, values in enumerate(flood.get(table["code"]) or (), start=2):
            for offset, value in enumerate(values):
                ws.cell(row=row, column=table["first_column"] + offset, value=value)
    step = FLOOD_LAYOUT["step_column"]
    floods = flood.get("floods", {})
    required = flood.get("required_freeboard_m") or {}
    first = 3 if required else 2
    if required:
        ws.cell(row=2, column=step, value=FLOOD_LAYOUT["freeboard_label"])
    for offset, (name, inflows) in enumerate(floods.items(), start=1):
        ws.cell(row=1, column=step + offset, value=name)
        if required:
            ws.cell(row=2, column=step + offset, value=required.get(name))
        for row, value in enumerate(inflows, start=first):
            ws.cell(row=row, column=step + offset, value=value)
    for row in range(first, first + max((len(v) for v in floods.values()), default=0)):
        ws.cell(row=row, column=step, value=row - first)
    # Headers of the fresh sheet beyond the floods given are cleared.
    for column in range(step + len(floods) + 1, ws.max_column + 1):
        ws.cell(row=1, column=column, value=None)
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


def write_sample_case(path, flood: bool = False, surveys: bool = False) -> Path:
    """Write the template filled with the worked-example reservoir, and its projection, to path;
    with flood=True also its flood sheet, with surveys=True its synthetic resurvey."""
    path = Path(path)
    build_sample_case(flood, surveys).save(path)
    return path


def build_sample_case(flood: bool = False, surveys: bool = False) -> Workbook:
    workbook = build_template(projection=True, flood=flood, surveys=surveys)
    fill_template(workbook, SAMPLE_PARAMETERS, SAMPLE_CURVE, SAMPLE_DELTA, SAMPLE_PROJECTION)
    if flood:
        fill_flood(workbook, SAMPLE_FLOOD)
    if surveys:
        fill_surveys(workbook, SAMPLE_SURVEYS)
    return workbook


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m sediment_backend.template",
        description="Write the input workbook template (or the filled sample case) for the sedimentation plug-in.",
    )
    parser.add_argument("out", type=Path, metavar="OUT.xlsx", help="the workbook to write")
    parser.add_argument("--sample", action="store_true", help="fill the template with the sample case")
    parser.add_argument("--projection", action="store_true", help="add the optional sediment projection sheet")
    parser.add_argument("--flood", action="store_true", help="add the optional flood regulation sheet")
    parser.add_argument("--surveys", action="store_true", help="add the optional resurvey sheet")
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
    # The replaced file keeps its mode; a new one gets what the umask gives
    # (mkstemp alone would leave 0600).
    try:
        mode = os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    handle, temporary = tempfile.mkstemp(prefix=".template-", suffix=".xlsx", dir=path.parent)
    try:
        with os.fdopen(handle, "wb") as target:
            target.write(content)
        os.chmod(temporary, mode)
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
    if args.sample:
        workbook = build_sample_case(flood=args.flood, surveys=args.surveys)
    else:
        workbook = build_template(projection=args.projection, flood=args.flood, surveys=args.surveys)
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
