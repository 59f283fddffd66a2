"""The input workbook reader: sheets, headers, data rows, parameters, defaults and bounds."""

from __future__ import annotations

import datetime
import io
import os
import re
import shutil
import subprocess
import zipfile

import openpyxl
import pytest

import worked_example as W
from sediment_backend import tabrix

PARAMETER_SHEET = "基本参数"
CURVE_SHEET = "库容曲线"
DELTA_SHEET = "三角洲纵剖面"
UNREADABLE = "无法读取Excel文件，请确认文件为有效的.xlsx工作簿。"

# The worked-example reservoir: elevation (m), area (km²), capacity (万m³).
# The worked-example curve as a user types it: whole numbers as integers.
CURVE = [(100, 0, 0), (102, 0.05, 5), (104, 0.12, 22), (106, 0.2, 54), (108, 0.3, 104), (110, 0.42, 176)]
assert CURVE == W.curve_points()
REQUIRED = {"normal_level_m": 108, "target_volume_wan_m3": 40}


def workbook(sheets: dict) -> bytes:
    """An .xlsx whose sheets (title -> rows) are written in order; a row of None is an empty row."""
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for title, rows in sheets.items():
        ws = wb.create_sheet(title)
        for row in rows:
            ws.append([] if row is None else list(row))
    buffer = io.BytesIO()
    wb.save(buffer)
    return buffer.getvalue()


def case(parameters=REQUIRED, curve=CURVE, delta=None, *, parameter_header=("参数代码", "填写值")) -> bytes:
    """A template-shaped workbook; parameters is a mapping or a list of (code, value) rows."""
    rows = parameters.items() if isinstance(parameters, dict) else parameters
    sheets = {
        PARAMETER_SHEET: [parameter_header, *rows],
        CURVE_SHEET: [("Z", "A", "V"), *curve],
    }
    if delta is not None:
        sheets[DELTA_SHEET] = [("X", "ZB", "B"), *delta]
    return workbook(sheets)


def read(**kwargs) -> dict:
    return tabrix.read_excel_input(case(**kwargs))


def refusal(content: bytes) -> ValueError:
    with pytest.raises(ValueError) as caught:
        tabrix.read_excel_input(content)
    return caught.value


class Sheet:
    """A sheet as the reader sees it: a title and rows of values, short rows kept short."""

    def __init__(self, title, rows):
        self.title = title
        self.rows = rows
        self.widths = []  # the width each iter_rows call asks for (None: the whole row)

    def iter_rows(self, min_row=1, max_row=None, min_col=1, max_col=None, values_only=False):
        assert values_only is True
        self.widths.append(None if max_col is None else max_col - min_col + 1)
        return (tuple(row)[min_col - 1 : max_col] for row in self.rows[min_row - 1 : max_row])


def test_module_constants():
    assert (tabrix.PARAMETER_SHEET, tabrix.CURVE_SHEET, tabrix.DELTA_SHEET) == (PARAMETER_SHEET, CURVE_SHEET, DELTA_SHEET)


# ---- content and workbook opening


@pytest.mark.parametrize("content", ["PK", bytearray(b"PK"), memoryview(b"PK"), None, 5], ids=repr)
def test_content_must_be_bytes(content):
    with pytest.raises(TypeError, match="must be bytes"):
        tabrix.read_excel_input(content)


def test_empty_content():
    error = refusal(b"")
    assert str(error) == "Excel文件为空。" and error.__cause__ is None


def _zip_without_workbook() -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("hello.txt", "not a workbook")
    return buffer.getvalue()


@pytest.mark.parametrize(
    "content",
    [
        "Z,A,V\n100,0,0\n".encode(),
        bytes.fromhex("d0cf11e0a1b11ae1") + bytes(504),  # legacy .xls (OLE2) signature
        case()[:2000],  # truncated workbook
        _zip_without_workbook(),
    ],
    ids=["text", "xls", "truncated", "zip-without-workbook"],
)
def test_unreadable_content_is_chained_to_the_opening_error(content):
    error = refusal(content)
    assert str(error) == UNREADABLE
    assert isinstance(error.__cause__, Exception)


# ---- sheets


@pytest.mark.parametrize(
    "titles, missing",
    [
        ([PARAMETER_SHEET], "库容曲线"),
        ([CURVE_SHEET, DELTA_SHEET], "基本参数"),
        (["Sheet", DELTA_SHEET], "基本参数、库容曲线"),
        ([" 基本参数", "库容曲线 "], "基本参数、库容曲线"),  # titles match exactly
    ],
)
def test_missing_required_sheets_are_named_in_order(titles, missing):
    sheets = {title: [("参数代码", "填写值")] for title in titles}
    error = refusal(workbook(sheets))
    assert str(error) == f"缺少工作表：{missing}。请使用软件提供的输入模板。"


def test_sheet_order_and_extra_sheets_do_not_matter():
    content = workbook(
        {
            "说明": [("随便写",)],
            CURVE_SHEET: [("Z", "A", "V"), *CURVE],
            PARAMETER_SHEET: [("参数代码", "填写值"), *REQUIRED.items()],
        }
    )
    assert tabrix.read_excel_input(content)["curve"]["elevation_m"] == list(W.ELEVATION_M)


# ---- parameter sheet


@pytest.mark.parametrize(
    "header, rows",
    [
        (("填写值", "名称", "单位", "参数代码"), [(108, "正常蓄水位", "m", "normal_level_m"), (40, None, None, "target_volume_wan_m3")]),
        ((" 参数代码 ", "填写值\n"), [("normal_level_m", 108), ("target_volume_wan_m3", 40)]),
        (("参数代码", "填写值", "参数代码", "填写值"), [("normal_level_m", 108, "x", 1), ("target_volume_wan_m3", 40, "y", 2)]),
    ],
    ids=["any-columns", "header-normalised", "first-of-duplicates"],
)
def test_parameter_headers(header, rows):
    result = tabrix.read_excel_input(case(rows, parameter_header=header))
    assert result["distribution"]["normal_level_m"] == 108.0
    assert result["distribution"]["target_volume_wan_m3"] == 40.0


@pytest.mark.parametrize("header", [("代码", "填写值"), ("参数代码", "值"), (), ("填写值",)], ids=repr)
def test_parameter_headers_missing(header):
    error = refusal(case(parameter_header=header))
    assert str(error) == "“基本参数”页必须保留“参数代码”和“填写值”列。"
    assert isinstance(error.__cause__, ValueError)


def test_read_parameters_rules():
    rows = [
        ("参数代码", "名称", "填写值"),
        (" a ", "trimmed code", 1),
        (None, "no code", 2),
        ("", "empty code", 3),
        ("b",),  # value beyond the end of a short row
        ("c", None, "text"),
        ("d", None, True),
        ("a", None, 4),  # a later row replaces the earlier one
        (),
        (7, None, ""),
    ]
    sheet = Sheet(PARAMETER_SHEET, rows)
    assert tabrix._read_parameters(sheet) == {"a": 4, "b": None, "c": "text", "d": True, "7": ""}
    assert sheet.widths == [None, 3]  # the whole header row, then the data rows up to the value column


def test_data_rows_are_read_only_as_wide_as_the_columns_used():
    """The library pads each row to the width the sheet declares; a wide header must not widen the data rows."""
    rows = [("填写值", *[None] * 5000, "参数代码"), (108, *[None] * 5000, "normal_level_m")]
    sheet = Sheet(PARAMETER_SHEET, rows)
    assert tabrix._read_parameters(sheet) == {"normal_level_m": 108}
    assert sheet.widths == [None, 1, 1]  # the two columns apart, one cell a row each
    sheet = Sheet(CURVE_SHEET, [("Z", "A", "V", "说明"), *[(*point, "备注") for point in CURVE]])
    assert len(tabrix._read_three_column_sheet(sheet, ("Z", "A", "V"))) == len(CURVE)
    assert sheet.widths == [3, 3]


def test_parameter_sheet_without_rows():
    with pytest.raises(ValueError, match="必须保留“参数代码”和“填写值”列"):
        tabrix._read_parameters(Sheet(PARAMETER_SHEET, []))


def test_later_duplicate_code_wins_and_blank_rows_are_skipped():
    rows = [("normal_level_m", 104), None, ("target_volume_wan_m3", 40), ("normal_level_m", 106), ("unknown_code", "x")]
    assert read(parameters=rows)["distribution"]["normal_level_m"] == 106.0


# ---- three-column sheets


@pytest.mark.parametrize("value, expected", [(None, ""), (" z ", "Z"), ("zb", "ZB"), (" ", ""), (12, "12"), (1.5, "1.5")])
def test_header_normalisation(value, expected):
    assert tabrix._header(value) == expected


def test_curve_headers_normalised_and_fourth_column_ignored():
    content = workbook(
        {
            PARAMETER_SHEET: [("参数代码", "填写值"), *REQUIRED.items()],
            CURVE_SHEET: [("z", " A ", "v", "说明"), *[(*point, "备注") for point in CURVE]],
        }
    )
    assert tabrix.read_excel_input(content)["curve"]["capacity_wan_m3"] == list(W.CAPACITY_WAN_M3)


@pytest.mark.parametrize(
    "sheet, header, message",
    [
        (CURVE_SHEET, ("Z", "V", "A"), "“库容曲线”页前三列必须依次为Z、A、V。"),
        (CURVE_SHEET, ("Z", "A"), "“库容曲线”页前三列必须依次为Z、A、V。"),
        (CURVE_SHEET, ("", "Z", "A", "V"), "“库容曲线”页前三列必须依次为Z、A、V。"),
        (DELTA_SHEET, ("X", "Z", "B"), "“三角洲纵剖面”页前三列必须依次为X、ZB、B。"),
    ],
)
def test_wrong_three_column_headers(sheet, header, message):
    sheets = {PARAMETER_SHEET: [("参数代码", "填写值"), *REQUIRED.items()], CURVE_SHEET: [("Z", "A", "V"), *CURVE]}
    sheets[sheet] = [header, *(CURVE if sheet == CURVE_SHEET else [(0, 100, 50)])]
    error = refusal(workbook(sheets))
    assert str(error) == message and error.__cause__ is None


def test_three_column_sheet_without_rows_fails_at_the_headers():
    with pytest.raises(ValueError, match="^“库容曲线”页前三列必须依次为Z、A、V。$"):
        tabrix._read_three_column_sheet(Sheet(CURVE_SHEET, []), ("Z", "A", "V"))


def test_blank_rows_are_skipped_but_counted():
    curve = [CURVE[0], None, CURVE[1], (None, None, None), CURVE[2], (100, 1, None)]
    error = refusal(case(curve=curve))
    assert str(error) == "“库容曲线”页第7行三列必须同时填写。"
    rows = [("Z", "A", "V"), (1, 2, 3), (), ("", None, ""), (4, 5, 6)]
    assert tabrix._read_three_column_sheet(Sheet(CURVE_SHEET, rows), ("Z", "A", "V"), False) == [(1.0, 2.0, 3.0), (4.0, 5.0, 6.0)]
    with pytest.raises(ValueError, match="^“库容曲线”页至少需要3行有效数据。$"):
        tabrix._read_three_column_sheet(Sheet(CURVE_SHEET, rows), ("Z", "A", "V"))


@pytest.mark.parametrize(
    "row, message",
    [
        ((100, 0, None), "“库容曲线”页第3行三列必须同时填写。"),
        ((100,), "“库容曲线”页第3行三列必须同时填写。"),
        ((None, 0.5, 3), "“库容曲线”页第3行三列必须同时填写。"),
        (("", 0.5, 3), "“库容曲线”页第3行三列必须同时填写。"),
    ],
)
def test_partly_filled_rows(row, message):
    rows = [("Z", "A", "V"), (99, 0, 0), row, *CURVE[1:]]
    with pytest.raises(ValueError) as caught:
        tabrix._read_three_column_sheet(Sheet(CURVE_SHEET, rows), ("Z", "A", "V"))
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "cell, cause",
    [
        ("120m", ValueError),
        ("   ", ValueError),  # a cell of spaces is filled, not blank
        ("1_000", ValueError),
        ("nan", ValueError),
        ("inf", ValueError),
        ("1e999", ValueError),
        (datetime.datetime(2024, 5, 1), TypeError),
        ("#DIV/0!", ValueError),  # an error cell
    ],
    ids=repr,
)
def test_non_numeric_cells_name_the_row(cell, cause):
    curve = [CURVE[0], CURVE[1], None, (104, cell, 22), *CURVE[3:]]
    error = refusal(case(curve=curve))
    assert str(error) == "“库容曲线”页第5行只能填写数字，不要带单位。"
    assert type(error.__cause__) is cause


def test_numeric_texts_and_booleans_are_numbers():
    rows = [("X", "ZB", "B"), (" 120 ", "1e3", True), ("\t-0.5\n", "+2.", False), ("１２", 3, 4.25)]
    points = tabrix._read_three_column_sheet(Sheet(DELTA_SHEET, rows), ("X", "ZB", "B"), required=False)
    assert points == [(120.0, 1000.0, 1.0), (-0.5, 2.0, 0.0), (12.0, 3.0, 4.25)]
    assert all(type(value) is float for point in points for value in point)


@pytest.mark.parametrize("rows", [CURVE[:2], [CURVE[0], None, None, CURVE[1]], []], ids=["two", "two-with-blanks", "none"])
def test_curve_needs_three_rows(rows):
    assert str(refusal(case(curve=rows))) == "“库容曲线”页至少需要3行有效数据。"


def test_optional_sheet_may_have_no_data_rows():
    assert read(delta=[])["delta"]["stations"] == []
    assert read()["delta"]["stations"] == []
    assert tabrix._read_three_column_sheet(Sheet(DELTA_SHEET, [("X", "ZB", "B")]), ("X", "ZB", "B"), False) == []


def test_stations_keep_the_sheet_order():
    stations = read(delta=[(2000, 101, 300), (0, 104.5, 120), None, (1000, 103, 200)])["delta"]["stations"]
    assert stations == [
        {"distance_m": 2000.0, "bed_elevation_m": 101.0, "effective_width_m": 300.0},
        {"distance_m": 0.0, "bed_elevation_m": 104.5, "effective_width_m": 120.0},
        {"distance_m": 1000.0, "bed_elevation_m": 103.0, "effective_width_m": 200.0},
    ]


def test_delta_rows_are_checked_too():
    error = refusal(case(delta=[(0, 104, 100), (500, "103米", 120)]))
    assert str(error) == "“三角洲纵剖面”页第3行只能填写数字，不要带单位。"


@pytest.mark.parametrize("headers", [("Z", "A"), ["Z", "A", 3], "ZAV", ("Z", "A", "V", "W")], ids=repr)
def test_expected_headers_must_be_three_texts(headers):
    with pytest.raises(TypeError):
        tabrix._read_three_column_sheet(Sheet(CURVE_SHEET, [("Z", "A", "V")]), headers)


# ---- the curve


@pytest.mark.parametrize(
    "curve, message",
    [
        ([(100, 0, 0), (100, 1, 5), (102, 2, 9)], "高程必须严格递增。"),
        ([(100, 0, 0), (101, -1, 5), (102, 2, 9)], "面积和库容不能为负数。"),
        ([(100, 0, 0), (101, 1, 5), (102, 2, 4)], "库容必须随高程单调不减。"),
    ],
)
def test_curve_is_validated_by_make_curve(curve, message):
    assert str(refusal(case(curve=curve))) == message


@pytest.mark.parametrize("level, accepted", [(100, True), (110, True), (105.5, True), (99.999, False), (110.001, False)])
def test_normal_level_within_the_curve(level, accepted):
    content = case(parameters={**REQUIRED, "normal_level_m": level})
    if accepted:
        assert tabrix.read_excel_input(content)["distribution"]["normal_level_m"] == float(level)
    else:
        assert str(refusal(content)) == "正常蓄水位不在库容曲线高程范围内。"


# ---- required and optional parameters


@pytest.mark.parametrize(
    "parameters, message, cause",
    [
        ({"target_volume_wan_m3": 40}, "“基本参数”页缺少正常蓄水位。", None),
        ({"normal_level_m": None, "target_volume_wan_m3": 40}, "“基本参数”页缺少正常蓄水位。", None),
        ({"normal_level_m": 108}, "“基本参数”页缺少目标淤积量。", None),
        ({"normal_level_m": "108m", "target_volume_wan_m3": 40}, "正常蓄水位必须填写数字。", ValueError),
        ({"normal_level_m": 108, "target_volume_wan_m3": datetime.date(2024, 1, 1)}, "目标淤积量必须填写数字。", TypeError),
        ({"normal_level_m": 108, "target_volume_wan_m3": 40, "sedimentation_years": "abc"}, "参数sedimentation_years必须填写数字。", ValueError),
        ({**REQUIRED, "brune_b": "6.42%"}, "参数brune_b必须填写数字。", ValueError),
        ({**REQUIRED, "foreset_slope": "陡"}, "参数foreset_slope必须填写数字。", ValueError),
    ],
)
def test_parameter_number_errors(parameters, message, cause):
    error = refusal(case(parameters=parameters))
    assert str(error) == message
    assert (error.__cause__ is None) if cause is None else (type(error.__cause__) is cause)


@pytest.mark.parametrize(
    "value, expected",
    [(12, 12.0), (12.5, 12.5), (" 12.5 ", 12.5), ("1e3", 1000.0), ("-.5", -0.5), (True, 1.0), (False, 0.0)],
    ids=repr,
)
def test_number_rules(value, expected):
    assert tabrix._required_number({"x": value}, "x", "标签") == expected
    result = tabrix._optional_number({"x": value}, "x", None)
    assert result == expected and type(result) is float


@pytest.mark.parametrize("parameters", [{}, {"x": None}, {"x": ""}], ids=repr)
def test_missing_numbers(parameters):
    with pytest.raises(ValueError, match="^“基本参数”页缺少标签。$"):
        tabrix._required_number(parameters, "x", "标签")
    for default, expected in [(None, None), (97, 97.0), (0, 0.0), (6.42, 6.42)]:
        result = tabrix._optional_number(parameters, "x", default)
        assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("value", ["12m", " ", "1_0", "NaN", "-infinity", "0x10", b"12", datetime.time(1, 2)], ids=repr)
def test_number_rule_failures_are_chained(value):
    with pytest.raises(ValueError, match="^标签必须填写数字。$") as caught:
        tabrix._required_number({"x": value}, "x", "标签")
    assert isinstance(caught.value.__cause__, (ValueError, TypeError))
    with pytest.raises(ValueError, match="^参数x必须填写数字。$"):
        tabrix._optional_number({"x": value}, "x", 1.0)


def test_number_helpers_read_any_mapping_and_check_their_arguments():
    import types

    assert tabrix._required_number(types.MappingProxyType({"x": "3"}), "x", "标签") == 3.0
    with pytest.raises(TypeError, match="mapping"):
        tabrix._required_number([("x", 1)], "x", "标签")
    with pytest.raises(TypeError):
        tabrix._optional_number({"x": 1}, 5, None)


# ---- choices


@pytest.mark.parametrize(
    "value, expected",
    [(None, None), ("自动", None), (3, 3), (3.0, 3), (2.7, 2), (" 4 ", 4), (1, 1)],
    ids=repr,
)
def test_reservoir_type(value, expected):
    parameters = {**REQUIRED, "reservoir_type": value}
    result = read(parameters=parameters)["distribution"]["reservoir_type"]
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("value", [0, 5, -1, 4.9e20, datetime.datetime(2024, 1, 3), datetime.time(3, 0)], ids=repr)
def test_reservoir_type_out_of_range(value):
    error = refusal(case(parameters={**REQUIRED, "reservoir_type": value}))
    assert str(error) == "经验法淤积类型只能填写自动、1、2、3或4。"


@pytest.mark.parametrize("value", ["3.0", " 自动", "auto", "三"], ids=repr)
def test_reservoir_type_text_that_is_no_integer(value):
    with pytest.raises(ValueError, match="invalid literal for int"):
        tabrix.read_excel_input(case(parameters={**REQUIRED, "reservoir_type": value}))


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([], "empirical"),
        ([("distribution_method", "经验面积缩减法")], "empirical"),
        ([("distribution_method", "  V形简化分配 ")], "v_shape"),
        ([("distribution_method", "长锥形简化分配")], "elongated_taper"),
    ],
)
def test_distribution_method(rows, expected):
    assert read(parameters=[*REQUIRED.items(), *rows])["distribution"]["method"] == expected


@pytest.mark.parametrize("value", [None, "经验法", "empirical", "v形简化分配"], ids=repr)
def test_distribution_method_not_in_the_list(value):
    error = refusal(case(parameters={**REQUIRED, "distribution_method": value}))
    assert str(error) == "库容分配方法名称不正确，请从模板下拉列表选择。"


@pytest.mark.parametrize("value, expected", [(" chen ", "chen"), ("CHEN", "chen"), ("brune", "brune"), ("BrUnE\t", "brune")])
def test_trap_efficiency_method(value, expected):
    assert read(parameters={**REQUIRED, "detanor_method": value})["detanor"]["method"] == expected
    assert read()["detanor"]["method"] == "brune"


@pytest.mark.parametrize("value", [None, "Chen1975", "布鲁恩", 1], ids=repr)
def test_trap_efficiency_method_refused(value):
    error = refusal(case(parameters={**REQUIRED, "detanor_method": value}))
    assert str(error) == "拦沙效率方法只能填写Brune或Chen。"


@pytest.mark.parametrize("value, expected", [(None, "未命名水库"), (0, "未命名水库"), ("三峡", "三峡"), (12, "12"), (" 甲 ", " 甲 ")])
def test_project_name(value, expected):
    assert read(parameters={**REQUIRED, "project_name": value})["project_name"] == expected


@pytest.mark.parametrize("value, expected", [(None, 0), (50.9, 50), ("30", 30), (-2.5, -2)])
def test_sedimentation_years_integer_part(value, expected):
    years = read(parameters={**REQUIRED, "sedimentation_years": value})["sedimentation_years"]
    assert years == expected and type(years) is int


# ---- the whole mapping


def test_defaults():
    parameters = {"normal_level_m": 106, "target_volume_wan_m3": 100, "coarse_fraction": 0.4}
    assert read(parameters=parameters) == {
        "project_name": "未命名水库",
        "sedimentation_years": 0,
        "curve": W.curve_payload(),
        "distribution": {
            "normal_level_m": 106.0,
            "target_volume_wan_m3": 100.0,
            "method": "empirical",
            "reservoir_type": None,
            "shape_exponent": None,
        },
        "detanor": {
            "method": "brune",
            "reservoir_capacity_wan_m3": 176.0,  # the highest capacity of the curve
            "annual_inflow_wan_m3": 0.0,
            "brune_a_percent": 97.0,
            "brune_b": 6.42,
            "settling_velocity_m_s": 0.0,
            "discharge_m3_s": 0.0,
            "surface_area_km2": 0.0,
        },
        "delta": {
            "target_volume_m3": 100 * 10000 * 0.4,
            "coarse_fraction": 0.4,
            "pivot_elevation_m": 106.0,  # the normal pool level
            "topset_slope": 0.0,
            "foreset_slope": None,
            "stations": [],
        },
    }


def test_every_parameter_given():
    parameters = {
        "project_name": "示例",
        "normal_level_m": "108",
        "target_volume_wan_m3": 41.5,
        "distribution_method": "V形简化分配",
        "reservoir_type": 2,
        "shape_exponent": 1.5,
        "detanor_method": "Chen",
        "reservoir_capacity_wan_m3": 90,
        "annual_inflow_wan_m3": 520,
        "brune_a_percent": 95,
        "brune_b": 6,
        "settling_velocity_m_s": 0.0001,
        "discharge_m3_s": 1000,
        "surface_area_km2": 10,
        "sedimentation_years": 30,
        "coarse_fraction": 0.5,
        "delta_target_volume_m3": 123456,
        "pivot_elevation_m": 107,
        "topset_slope": 0.0002,
        "foreset_slope": 0.01,
    }
    result = read(parameters=parameters, delta=[(0, 107, 100), (500, 105, 150)])
    assert list(result) == ["project_name", "sedimentation_years", "curve", "distribution", "detanor", "delta"]
    assert list(result["distribution"]) == ["normal_level_m", "target_volume_wan_m3", "method", "reservoir_type", "shape_exponent"]
    assert result["distribution"] == {
        "normal_level_m": 108.0,
        "target_volume_wan_m3": 41.5,
        "method": "v_shape",
        "reservoir_type": 2,
        "shape_exponent": 1.5,
    }
    assert list(result["detanor"].items()) == [
        ("method", "chen"),
        ("reservoir_capacity_wan_m3", 90.0),
        ("annual_inflow_wan_m3", 520.0),
        ("brune_a_percent", 95.0),
        ("brune_b", 6.0),
        ("settling_velocity_m_s", 0.0001),
        ("discharge_m3_s", 1000.0),
        ("surface_area_km2", 10.0),
    ]
    assert list(result["delta"].items()) == [
        ("target_volume_m3", 123456.0),
        ("coarse_fraction", 0.5),
        ("pivot_elevation_m", 107.0),
        ("topset_slope", 0.0002),
        ("foreset_slope", 0.01),
        ("stations", [
            {"distance_m": 0.0, "bed_elevation_m": 107.0, "effective_width_m": 100.0},
            {"distance_m": 500.0, "bed_elevation_m": 105.0, "effective_width_m": 150.0},
        ]),
    ]
    assert (result["project_name"], result["sedimentation_years"]) == ("示例", 30)


@pytest.mark.parametrize(
    "curve, parameters, message",
    [
        # the curve is read and built before the required parameters
        (CURVE[:2], {}, "“库容曲线”页至少需要3行有效数据。"),
        (CURVE, {"normal_level_m": "x"}, "正常蓄水位必须填写数字。"),
        (CURVE, {"normal_level_m": 120, "target_volume_wan_m3": "x"}, "目标淤积量必须填写数字。"),
        (CURVE, {**REQUIRED, "normal_level_m": 120, "reservoir_type": 9}, "正常蓄水位不在库容曲线高程范围内。"),
        (CURVE, {**REQUIRED, "reservoir_type": 9, "distribution_method": "x"}, "经验法淤积类型只能填写自动、1、2、3或4。"),
        (CURVE, {**REQUIRED, "distribution_method": "x", "detanor_method": "x"}, "库容分配方法名称不正确，请从模板下拉列表选择。"),
        (CURVE, {**REQUIRED, "detanor_method": "x", "coarse_fraction": "x"}, "拦沙效率方法只能填写Brune或Chen。"),
        (CURVE, {**REQUIRED, "coarse_fraction": "x", "project_name": 1, "sedimentation_years": "x"}, "参数coarse_fraction必须填写数字。"),
        (CURVE, {**REQUIRED, "delta_target_volume_m3": "x", "sedimentation_years": "x"}, "参数delta_target_volume_m3必须填写数字。"),
        (CURVE, {**REQUIRED, "sedimentation_years": "x", "shape_exponent": "x"}, "参数sedimentation_years必须填写数字。"),
        (CURVE, {**REQUIRED, "shape_exponent": "x", "reservoir_capacity_wan_m3": "x"}, "参数shape_exponent必须填写数字。"),
        (CURVE, {**REQUIRED, "surface_area_km2": "x", "pivot_elevation_m": "x"}, "参数surface_area_km2必须填写数字。"),
        (CURVE, {**REQUIRED, "pivot_elevation_m": "x", "topset_slope": "x", "foreset_slope": "x"}, "参数pivot_elevation_m必须填写数字。"),
        (CURVE, {**REQUIRED, "topset_slope": "x", "foreset_slope": "x"}, "参数topset_slope必须填写数字。"),
    ],
)
def test_first_failure_in_reading_order_decides(curve, parameters, message):
    assert str(refusal(case(parameters=parameters, curve=curve))) == message


def test_delta_sheet_is_read_before_the_delta_parameters():
    error = refusal(case(parameters={**REQUIRED, "coarse_fraction": "x"}, delta=[(0, 1, None)]))
    assert str(error) == "“三角洲纵剖面”页第2行三列必须同时填写。"


def test_formulas_without_cached_values_read_as_empty():
    curve = [CURVE[0], (102, 0.05, "=A3*0"), *CURVE[2:]]
    assert str(refusal(case(curve=curve))) == "“库容曲线”页第3行三列必须同时填写。"
    assert str(refusal(case(parameters={"normal_level_m": "=100+8", "target_volume_wan_m3": 40}))) == "“基本参数”页缺少正常蓄水位。"


# ---- workbook life cycle and resource bounds


@pytest.mark.parametrize("content", [case(), case(curve=CURVE[:2])], ids=["read", "refused"])
def test_workbook_is_closed_whatever_happens(monkeypatch, content):
    closed = []
    original = openpyxl.Workbook.close
    monkeypatch.setattr(openpyxl.Workbook, "close", lambda self: closed.append(self) or original(self))
    try:
        tabrix.read_excel_input(content)
    except ValueError:
        pass
    assert len(closed) == 1 and closed[0].read_only


def _rewrite(content: bytes, transform) -> bytes:
    """The same zip with transform(name, data) applied to each part."""
    source = zipfile.ZipFile(io.BytesIO(content))
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            target.writestr(info.filename, transform(info.filename, source.read(info.filename)))
    return buffer.getvalue()


def _with_padding(content: bytes, size: int) -> bytes:
    """The workbook plus an unreferenced part of `size` zero bytes (compresses to almost nothing)."""
    buffer = io.BytesIO(content)
    with zipfile.ZipFile(buffer, "a", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        with archive.open("xl/media/padding.bin", "w", force_zip64=True) as part:
            chunk = bytes(1 << 20)
            while size > 0:
                part.write(chunk[: min(size, len(chunk))])
                size -= len(chunk)
    return buffer.getvalue()


def test_parts_expanding_beyond_256_mb_are_refused():
    content = case()
    declared = sum(info.file_size for info in zipfile.ZipFile(io.BytesIO(content)).infolist())
    limit = 256 * 1024 * 1024
    at_limit = _with_padding(content, limit - declared)
    assert len(at_limit) < 2 * 1024 * 1024
    assert tabrix.read_excel_input(at_limit)["distribution"]["normal_level_m"] == 108.0
    error = refusal(_with_padding(content, limit - declared + 1))
    assert str(error) == UNREADABLE and "256 MB" in str(error.__cause__)


@pytest.mark.parametrize(
    ("part", "refused"),
    [("xl/worksheets/sheet2.xml", False), ("xl/styles.xml", True), ("xl/workbook.xml", True)],
)
def test_parts_read_whole_have_their_own_bound(part, refused):
    """Worksheets are read row by row; styles and the workbook part are parsed whole, so 8 MB is their limit."""
    padded = _rewrite(case(), lambda name, data: data + b" " * (9 << 20) if name == part else data)
    assert len(padded) < 1 << 20
    if refused:
        error = refusal(padded)
        assert str(error) == UNREADABLE and "8 MB" in str(error.__cause__)
    else:
        assert tabrix.read_excel_input(padded)["distribution"]["normal_level_m"] == 108.0


def test_part_with_a_lying_size_is_not_expanded_beyond_it():
    """A sheet whose directory entry declares fewer bytes than it holds: only the declared bytes are read."""
    content = _rewrite(case(), lambda name, data: data + b" " * (4 << 20) if name.endswith("sheet2.xml") else data)
    name = b"xl/worksheets/sheet2.xml"
    # Its central directory entry: signature, then the uncompressed size at offset 24 and the name at 46.
    entry = next(
        m.start() for m in re.finditer(re.escape(b"PK\x01\x02"), content) if content[m.start() + 46 :].startswith(name)
    )
    patched = bytearray(content)
    patched[entry + 24 : entry + 28] = (1024).to_bytes(4, "little")
    assert zipfile.ZipFile(io.BytesIO(bytes(patched))).getinfo(name.decode()).file_size == 1024
    error = refusal(bytes(patched))
    assert str(error) == UNREADABLE and isinstance(error.__cause__, (zipfile.BadZipFile, SyntaxError))


def test_broken_sheet_data_is_unreadable():
    content = _rewrite(case(), lambda name, data: data.replace(b"</sheetData>", b"<row") if name.endswith("sheet2.xml") else data)
    error = refusal(content)
    assert str(error) == UNREADABLE and error.__cause__ is not None


@pytest.mark.parametrize(
    "sheet, row, accepted",
    [(CURVE_SHEET, 1_000_000, True), (CURVE_SHEET, 1_000_001, False), (PARAMETER_SHEET, 1_000_001, False)],
)
def test_sheets_longer_than_a_million_rows_are_refused(sheet, row, accepted):
    wb = openpyxl.load_workbook(io.BytesIO(case()))
    wb[sheet].cell(row=row, column=6, value="far below")  # outside the columns the reader uses
    buffer = io.BytesIO()
    wb.save(buffer)
    if accepted:
        assert tabrix.read_excel_input(buffer.getvalue())["distribution"]["normal_level_m"] == 108.0
    else:
        error = refusal(buffer.getvalue())
        assert str(error) == UNREADABLE and "1000000 rows" in str(error.__cause__)


def test_huge_row_number_stops_at_the_bound():
    """A row numbered far beyond any sheet would make the library pad billions of empty rows."""
    def renumber(name, data):
        if not name.endswith("sheet2.xml"):
            return data
        data = re.sub(rb"<dimension [^>]*/>", b"", data)
        return data.replace(b'<row r="4">', b'<row r="4000000000">')

    error = refusal(_rewrite(case(), renumber))
    assert str(error) == UNREADABLE and "1000000 rows" in str(error.__cause__)


# ---- workbooks saved by a spreadsheet application

SOFFICE = shutil.which("soffice")
FORMULAS = {
    # computed values that only a spreadsheet application caches
    PARAMETER_SHEET: [("参数代码", "填写值"), ("normal_level_m", "=100+8"), ("target_volume_wan_m3", "=C1*0+40")],
    CURVE_SHEET: [("Z", "A", "V"), *[(z, a, f"={v}*1") for z, a, v in CURVE]],
}


@pytest.fixture(scope="module")
def resaved(tmp_path_factory):
    """Workbooks made with openpyxl and the same workbooks saved again by LibreOffice Calc."""
    if SOFFICE is None:
        pytest.skip("LibreOffice (soffice) is not installed; the test command installs it")
    from sediment_backend.template import write_sample_case

    folder = tmp_path_factory.mktemp("soffice")
    (folder / "in").mkdir()
    made = {
        "sample": write_sample_case(folder / "in" / "sample.xlsx").read_bytes(),
        "texts-and-blank-rows": case(
            parameters=[("normal_level_m", " 108 "), None, ("target_volume_wan_m3", "40"), ("reservoir_type", "3")],
            curve=[CURVE[0], None, *CURVE[1:]],
            delta=[(0, "104.5", 120), (1000, 103, 200)],
        ),
        "unit-in-cell": case(curve=[CURVE[0], (102, "0.05km2", 5), *CURVE[2:]]),
        "formulas": workbook(FORMULAS),
    }
    for name, content in made.items():
        (folder / "in" / f"{name}.xlsx").write_bytes(content)
    subprocess.run(
        [SOFFICE, f"-env:UserInstallation={(folder / 'profile').as_uri()}", "--headless",
         "--convert-to", "xlsx", "--outdir", str(folder / "out"), *sorted(str(p) for p in (folder / "in").iterdir())],
        check=True, capture_output=True, timeout=300,
        # Calc is not under test: keep sanitizer runtimes preloaded for this interpreter out of it.
        env={key: value for key, value in os.environ.items() if key != "LD_PRELOAD"},
    )
    return {name: (content, (folder / "out" / f"{name}.xlsx").read_bytes()) for name, content in made.items()}


def outcome(content: bytes):
    try:
        return tabrix.read_excel_input(content)
    except ValueError as error:
        return str(error)


@pytest.mark.parametrize("name", ["sample", "texts-and-blank-rows", "unit-in-cell"])
def test_workbook_saved_by_libreoffice_reads_the_same(resaved, name):
    made, saved = resaved[name]
    assert saved != made
    assert outcome(saved) == outcome(made)
    assert isinstance(outcome(made), dict) == (name != "unit-in-cell")


def test_formulas_read_their_values_once_an_application_computed_them(resaved):
    made, saved = resaved["formulas"]
    assert outcome(made) == "“库容曲线”页第2行三列必须同时填写。"  # no cached values yet
    assert outcome(saved) == tabrix.read_excel_input(case(parameters={"normal_level_m": 108, "target_volume_wan_m3": 40}))


def test_entity_expansion_is_refused():
    """Nested entities in a sheet part that would expand one cell to 100 MB of text."""
    levels = "".join(f'<!ENTITY e{i} "{f"&e{i - 1};" * 10}">' for i in range(1, 8))
    dtd = f'<!DOCTYPE worksheet [<!ENTITY e0 "0123456789">{levels}]>'.encode()
    cell = b'<c r="A2" t="n"><v>100</v></c>'

    def expand(name, data):
        if not name.endswith("sheet2.xml"):
            return data
        assert cell in data
        data = data.replace(b"<worksheet", dtd + b"<worksheet", 1)
        return data.replace(cell, b'<c r="A2" t="inlineStr"><is><t>&e7;</t></is></c>')

    error = refusal(_rewrite(case(), expand))
    assert str(error) == UNREADABLE and isinstance(error.__cause__, SyntaxError)


# ---- arbitrary input


from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

cell_values = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-10**6, 10**6),
    st.floats(allow_nan=False, allow_infinity=False, width=32),
    st.sampled_from(["", " ", "自动", "3", " 108 ", "1e3", "12m", "Chen", "经验面积缩减法", "#N/A"]),
    st.text(st.characters(blacklist_categories=("Cc", "Cs")), max_size=6),
    st.datetimes(min_value=datetime.datetime(1950, 1, 1), max_value=datetime.datetime(2050, 1, 1)),
)
CODES = ["normal_level_m", "target_volume_wan_m3", "reservoir_type", "distribution_method", "detanor_method",
         "sedimentation_years", "coarse_fraction", "project_name", "foreset_slope", " brune_b "]


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    parameters=st.lists(st.tuples(st.sampled_from(CODES), cell_values), max_size=8),
    curve=st.lists(st.lists(cell_values, max_size=4), max_size=6),
)
def test_arbitrary_cells_are_read_or_refused_with_a_message(parameters, curve):
    content = workbook({PARAMETER_SHEET: [("参数代码", "填写值"), *parameters], CURVE_SHEET: [("Z", "A", "V"), *curve]})
    try:
        result = tabrix.read_excel_input(content)
    except ValueError as error:
        assert str(error)
    else:
        assert list(result) == ["project_name", "sedimentation_years", "curve", "distribution", "detanor", "delta"]


@settings(max_examples=150, deadline=None)
@given(flips=st.lists(st.tuples(st.integers(0, 10**6), st.integers(1, 255)), min_size=1, max_size=4))
def test_damaged_bytes_are_read_or_refused_with_a_message(flips):
    content = bytearray(case(delta=[(0, 104, 100), (500, 103, 120)]))
    for position, mask in flips:
        content[position % len(content)] ^= mask
    try:
        tabrix.read_excel_input(bytes(content))
    except ValueError as error:
        assert str(error)
