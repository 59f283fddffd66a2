"""The input template users fill in, and the sample case built from it."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import openpyxl
import pytest

import worked_example as W
from sediment_backend import tabrix
from sediment_backend.template import write_sample_case, write_template

SAMPLE_CASE = Path(__file__).resolve().parents[2] / "examples" / "sample-case.xlsx"

# Every code the reader knows, in the order of its parameter table.
PARAMETER_CODES = [
    "project_name",
    "normal_level_m",
    "target_volume_wan_m3",
    "distribution_method",
    "reservoir_type",
    "shape_exponent",
    "detanor_method",
    "reservoir_capacity_wan_m3",
    "annual_inflow_wan_m3",
    "brune_a_percent",
    "brune_b",
    "settling_velocity_m_s",
    "discharge_m3_s",
    "surface_area_km2",
    "sedimentation_years",
    "coarse_fraction",
    "delta_target_volume_m3",
    "pivot_elevation_m",
    "topset_slope",
    "foreset_slope",
]
# The unit each code carries in its name.
UNITS = {"_m": "m", "_wan_m3": "万m³", "_m3": "m³", "_m_s": "m/s", "_m3_s": "m³/s", "_km2": "km²", "_percent": "%"}

WORKED_CURVE = W.curve_payload()


@pytest.fixture
def template(tmp_path):
    return openpyxl.load_workbook(write_template(tmp_path / "template.xlsx"))


def parameter_rows(ws) -> dict:
    """Code -> {header: cell value} for each row of the parameter sheet."""
    header = [cell.value for cell in ws[1]]
    rows = {}
    for values in ws.iter_rows(min_row=2, values_only=True):
        row = dict(zip(header, values))
        rows[row["参数代码"]] = row
    return rows


def value_cell(ws, code: str) -> str:
    header = [cell.value for cell in ws[1]]
    column = header.index("填写值") + 1
    for row in range(2, ws.max_row + 1):
        if ws.cell(row=row, column=header.index("参数代码") + 1).value == code:
            return ws.cell(row=row, column=column).coordinate
    raise AssertionError(f"no row for {code}")


def test_sheets_and_headers(template):
    assert template.sheetnames == ["基本参数", "库容曲线", "三角洲纵剖面"]
    assert [cell.value for cell in template["库容曲线"][1]][:3] == ["Z", "A", "V"]
    assert [cell.value for cell in template["三角洲纵剖面"][1]][:3] == ["X", "ZB", "B"]
    header = [cell.value for cell in template["基本参数"][1]]
    assert {"参数代码", "参数名称", "填写值", "单位", "说明"} <= set(header)


def test_parameter_sheet_lists_every_code_with_name_unit_and_note(template):
    rows = parameter_rows(template["基本参数"])
    assert list(rows) == PARAMETER_CODES
    for code, row in rows.items():
        assert row["参数名称"] and row["说明"], code
        suffix = max((s for s in UNITS if code.endswith(s)), key=len, default=None)
        if suffix is not None:
            assert row["单位"] == UNITS[suffix], code


@pytest.mark.parametrize(
    "code, options",
    [
        ("distribution_method", ["经验面积缩减法", "V形简化分配", "长锥形简化分配"]),
        ("detanor_method", ["Brune", "Chen"]),
        ("reservoir_type", ["自动", "1", "2", "3", "4"]),
    ],
)
def test_drop_down_lists(template, code, options):
    ws = template["基本参数"]
    coordinate = value_cell(ws, code)
    lists = [dv for dv in ws.data_validations.dataValidation if coordinate in dv.sqref]
    assert len(lists) == 1
    assert lists[0].type == "list" and lists[0].formula1 == '"' + ",".join(options) + '"'
    assert ws[coordinate].value == options[0]  # filled with the reader's default


def test_unfilled_template_asks_for_the_curve(tmp_path):
    content = write_template(tmp_path / "template.xlsx").read_bytes()
    with pytest.raises(ValueError, match="^“库容曲线”页至少需要3行有效数据。$"):
        tabrix.read_excel_input(content)


def test_template_filled_with_the_required_values_reads_the_defaults(template, tmp_path):
    ws = template["基本参数"]
    ws[value_cell(ws, "normal_level_m")] = 108
    ws[value_cell(ws, "target_volume_wan_m3")] = 40
    for point in W.curve_points():
        template["库容曲线"].append(list(point))
    template.save(tmp_path / "filled.xlsx")
    result = tabrix.read_excel_input((tmp_path / "filled.xlsx").read_bytes())
    assert result == {
        "project_name": "未命名水库",
        "sedimentation_years": 0,
        "curve": WORKED_CURVE,
        "distribution": {
            "normal_level_m": 108.0,
            "target_volume_wan_m3": 40.0,
            "method": "empirical",
            "reservoir_type": None,
            "shape_exponent": None,
        },
        "detanor": {
            "method": "brune",
            "reservoir_capacity_wan_m3": 176.0,
            "annual_inflow_wan_m3": 0.0,
            "brune_a_percent": 97.0,
            "brune_b": 6.42,
            "settling_velocity_m_s": 0.0,
            "discharge_m3_s": 0.0,
            "surface_area_km2": 0.0,
        },
        "delta": {
            "target_volume_m3": 400000.0,
            "coarse_fraction": 1.0,
            "pivot_elevation_m": 108.0,
            "topset_slope": 0.0,
            "foreset_slope": None,
            "stations": [],
        },
    }


def expected_sample() -> dict:
    """The worked example as the sample case fills it in."""
    target = W.TARGET_VOLUME_WAN_M3
    stations = [(0, 107.5, 120), (1000, 106, 180), (2000, 104.5, 240), (3000, 103, 300), (4000, 101.5, 360)]
    return {
        "project_name": "示例水库",
        "sedimentation_years": 50,
        "curve": WORKED_CURVE,
        "distribution": {
            "normal_level_m": 108.0,
            "target_volume_wan_m3": target,
            "method": "empirical",
            "reservoir_type": None,
            "shape_exponent": None,
        },
        "detanor": {
            "method": "brune",
            "reservoir_capacity_wan_m3": 104.0,
            "annual_inflow_wan_m3": 520.0,
            "brune_a_percent": 97.0,
            "brune_b": 6.42,
            "settling_velocity_m_s": 0.0,
            "discharge_m3_s": 0.0,
            "surface_area_km2": 0.0,
        },
        "delta": {
            "target_volume_m3": target * 10000 * 0.3,
            "coarse_fraction": 0.3,
            "pivot_elevation_m": 108.0,
            "topset_slope": 0.0002,
            "foreset_slope": 0.01,
            "stations": [
                {"distance_m": float(x), "bed_elevation_m": float(z), "effective_width_m": float(b)}
                for x, z, b in stations
            ],
        },
        # The sample case also carries a sediment projection sheet.
        "projection": {
            "annual_sediment_load_wan_t": 2.6,
            "annual_inflow_wan_m3": None,
            "brune_a_percent": None,
            "brune_b": None,
            "dry_density_t_m3": None,
            "clay_fraction": 0.25,
            "silt_fraction": 0.55,
            "sand_fraction": 0.2,
            "operation_type": 1,
            "years": 60,
            "report_every_years": 10,
            "dead_storage_level_m": 104.0,
            # Drop-down cells hold their first entry; the lists are left blank.
            "flood_level_m": None,
            "trap_efficiency_curve": "brune-fit",
            "small_volume_method": "area-increment",
            "loss_thresholds_percent": None,
            "annual_sediment_load_series_wan_t": None,
            "annual_inflow_series_wan_m3": None,
            # The uncertainty fields are left blank: the sample asks for no analysis.
            "uncertainty_samples": None,
            "uncertainty_seed": None,
            "load_cv": None,
            "inflow_cv": None,
            "density_cv": None,
        },
    }


def test_sample_case_reads_back(tmp_path):
    assert tabrix.read_excel_input(write_sample_case(tmp_path / "sample.xlsx").read_bytes()) == expected_sample()


def test_committed_sample_case_is_the_current_one():
    assert tabrix.read_excel_input(SAMPLE_CASE.read_bytes()) == expected_sample()


@pytest.mark.parametrize("flag, expected", [([], None), (["--sample"], expected_sample())], ids=["template", "sample"])
def test_command_line(tmp_path, flag, expected):
    out = tmp_path / "out.xlsx"
    done = subprocess.run(
        [sys.executable, "-m", "sediment_backend.template", *flag, str(out)], capture_output=True, text=True, check=True
    )
    assert done.stdout.strip() == str(out)
    if expected is None:
        assert openpyxl.load_workbook(out).sheetnames == ["基本参数", "库容曲线", "三角洲纵剖面"]
    else:
        assert tabrix.read_excel_input(out.read_bytes()) == expected


def test_command_line_needs_one_path():
    done = subprocess.run([sys.executable, "-m", "sediment_backend.template"], capture_output=True, text=True)
    assert done.returncode == 2 and "usage" in done.stderr


# ---- the cells to fill -------------------------------------------------------

INPUT_FILL = "00FFF2CC"


def validations_of(ws, coordinate):
    return [dv for dv in ws.data_validations.dataValidation if coordinate in dv.sqref]


@pytest.mark.parametrize(
    ("code", "operator", "bounds", "title", "prompt"),
    [
        ("normal_level_m", "between", ("-1E+15", "1E+15"), "正常蓄水位（m）", "必填，须在库容曲线高程范围内。单位m，只填数字。"),
        ("target_volume_wan_m3", "greaterThanOrEqual", ("0", None), "目标淤积量（万m³）", "必填。单位万m³，只填数字。"),
        ("coarse_fraction", "between", ("0", "1"), "三角洲淤积比例", "目标淤积量中形成三角洲的份额，留空时为1。只填数字。"),
        ("brune_b", "between", ("-1E+15", "1E+15"), "Brune系数b", "留空时为6.42。只填数字。"),
        ("sedimentation_years", "greaterThanOrEqual", ("0", None), "淤积年限（年）", "取整数部分，留空时为0。单位年，只填数字。"),
    ],
)
def test_numeric_parameter_cells_take_numbers_and_say_what_to_enter(template, code, operator, bounds, title, prompt):
    ws = template["基本参数"]
    (validation,) = validations_of(ws, value_cell(ws, code))
    assert (validation.type, validation.operator, (validation.formula1, validation.formula2)) == ("decimal", operator, bounds)
    assert validation.allow_blank and validation.showInputMessage and validation.showErrorMessage
    assert (validation.promptTitle, validation.prompt) == (title, prompt)


def test_every_value_cell_is_marked_and_only_numbers_get_a_number_rule(template):
    ws = template["基本参数"]
    drop_downs = {"distribution_method", "detanor_method", "reservoir_type"}
    for code in PARAMETER_CODES:
        coordinate = value_cell(ws, code)
        assert ws[coordinate].fill.fill_type == "solid" and ws[coordinate].fill.fgColor.rgb == INPUT_FILL, code
        kinds = [dv.type for dv in validations_of(ws, coordinate)]
        assert kinds == (["list"] if code in drop_downs else [] if code == "project_name" else ["decimal"]), code
    # Codes, names, units and notes are not cells to fill.
    assert all(ws.cell(row=2, column=column).fill.fill_type is None for column in (1, 2, 4, 5))


@pytest.mark.parametrize(
    ("sheet", "operators"),
    [
        ("库容曲线", ["between", "greaterThanOrEqual", "greaterThanOrEqual"]),
        ("三角洲纵剖面", ["between", "between", "greaterThanOrEqual"]),
    ],
)
def test_point_sheets_mark_their_three_columns(tmp_path, sheet, operators):
    for workbook in (
        openpyxl.load_workbook(write_template(tmp_path / "template.xlsx")),
        openpyxl.load_workbook(write_sample_case(tmp_path / "sample.xlsx")),
    ):
        ws = workbook[sheet]
        for column, operator in zip("ABC", operators):
            assert ws.column_dimensions[column].fill.fgColor.rgb == INPUT_FILL
            (validation,) = validations_of(ws, f"{column}2")
            assert (validation.type, validation.operator) == ("decimal", operator)
            assert f"{column}5000" in validation.sqref and f"{column}1" not in validation.sqref
            assert validation.prompt and validation.showInputMessage
        assert ws.column_dimensions["D"].fill.fill_type is None
        assert validations_of(ws, "D2") == []
    # The sample's points start right below the header and are marked like the empty rows.
    ws = workbook[sheet]
    assert ws.max_row == 1 + {"库容曲线": 6, "三角洲纵剖面": 5}[sheet]
    assert all(cell.fill.fgColor.rgb == INPUT_FILL for cell in ws["A2:C2"][0])


# ---- the command line ---------------------------------------------------------


def template_command(*args, cwd=None):
    return subprocess.run(
        [sys.executable, "-m", "sediment_backend.template", *map(str, args)],
        capture_output=True,
        text=True,
        encoding="utf-8",
        cwd=cwd,
    )


def test_command_line_help_writes_nothing(tmp_path):
    done = template_command("--help", cwd=tmp_path)
    assert done.returncode == 0 and done.stdout.startswith("usage: python -m sediment_backend.template")
    assert "--sample" in done.stdout and "--force" in done.stdout
    assert list(tmp_path.iterdir()) == []


def test_command_line_keeps_an_existing_file_unless_forced(tmp_path):
    out = tmp_path / "case.xlsx"
    write_sample_case(out)
    filled = out.read_bytes()
    refused = template_command(out)
    assert refused.returncode == 1 and refused.stdout == ""
    assert refused.stderr == f"文件已存在：{out}（要覆盖请加 --force）\n"
    assert out.read_bytes() == filled

    forced = template_command("--force", out)
    assert forced.returncode == 0 and forced.stdout.strip() == str(out)
    assert out.read_bytes() != filled
    with pytest.raises(ValueError, match="^“库容曲线”页至少需要3行有效数据。$"):
        tabrix.read_excel_input(out.read_bytes())  # the fresh template replaced the case
    assert sorted(path.name for path in tmp_path.iterdir()) == ["case.xlsx"]  # no temporary file left


@pytest.mark.parametrize(
    ("target", "message"),
    [
        (lambda tmp: tmp / "no-such-folder" / "t.xlsx", "无法写入文件：{path}（No such file or directory）"),
        (lambda tmp: tmp / "file" / "t.xlsx", "无法写入文件：{path}（Not a directory）"),
        (lambda tmp: tmp / "t.txt", "输出文件名必须以 .xlsx 结尾：{path}"),
    ],
    ids=["missing folder", "under a file", "not xlsx"],
)
@pytest.mark.parametrize("force", [[], ["--force"]], ids=["plain", "forced"])
def test_command_line_errors_are_one_line(tmp_path, target, message, force):
    (tmp_path / "file").write_text("not a folder")
    path = target(tmp_path)
    done = template_command(*force, path)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == message.format(path=path) + "\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file"]
