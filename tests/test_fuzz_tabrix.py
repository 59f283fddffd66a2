"""Damaged and hostile workbooks never get past the reader's own refusals.

read_excel_input is fed random bytes, truncated and bit-flipped copies of the
sample case, the sample with broken XML parts, and small openpyxl-made
workbooks with odd cells (huge numbers and texts, dates, errors, formulas
without cached values, values no writer produces). Whatever it gets, it
either returns a well-formed case input or raises ValueError with one of its
own sentences; a TypeError only for content that is not bytes.
"""

from __future__ import annotations

import datetime
import io
import re
import zipfile
from pathlib import Path

import openpyxl
import pytest
from hypothesis import example, given, strategies as st

import worked_example as W
from archives import parts, zipped
from sediment_backend import tabrix

SAMPLE = (Path(__file__).resolve().parents[1] / "examples" / "sample-case.xlsx").read_bytes()
PARAMETER_SHEET, CURVE_SHEET, DELTA_SHEET = "基本参数", "库容曲线", "三角洲纵剖面"
UNREADABLE = "无法读取Excel文件，请确认文件为有效的.xlsx工作簿。"

OPTIONAL_CODES = (
    "shape_exponent", "reservoir_capacity_wan_m3", "annual_inflow_wan_m3", "brune_a_percent", "brune_b",
    "settling_velocity_m_s", "discharge_m3_s", "surface_area_km2", "sedimentation_years", "coarse_fraction",
    "delta_target_volume_m3", "pivot_elevation_m", "topset_slope", "foreset_slope",
)
CODES = ("project_name", "normal_level_m", "target_volume_wan_m3", "distribution_method", "reservoir_type",
         "detanor_method", *OPTIONAL_CODES)
_TABLE = "(库容曲线|三角洲纵剖面)"
PROJECTION_CODES = (
    "annual_sediment_load_wan_t", "annual_inflow_wan_m3", "brune_a_percent", "brune_b", "dry_density_t_m3",
    "clay_fraction", "silt_fraction", "sand_fraction", "operation_type", "years", "report_every_years",
    "dead_storage_level_m", "flood_level_m", "trap_efficiency_curve", "small_volume_method",
    "loss_thresholds_percent", "annual_sediment_load_series_wan_t", "annual_inflow_series_wan_m3",
    "uncertainty_samples", "uncertainty_seed", "load_cv", "inflow_cv", "density_cv",
)
# The projection sheet's uncertainty fields and the options they also give.
UNCERTAINTY_OPTIONS = {"uncertainty_samples": "samples", "uncertainty_seed": "seed", "load_cv": "load_cv",
                       "inflow_cv": "inflow_cv", "density_cv": "density_cv"}
PROJECTION_CHOICES = {"trap_efficiency_curve": ("brune-fit", "brune-median-dendy", "gill-median", "gill-coarse",
                                                 "gill-fine"),
                      "small_volume_method": ("area-increment", "none")}
PROJECTION_LISTS = ("loss_thresholds_percent", "annual_sediment_load_series_wan_t", "annual_inflow_series_wan_m3")
# Every sentence the reader may refuse a workbook with, the curve's own
# validation messages, and int()'s own wording for a reservoir type text.
MESSAGES = [re.compile(f"^{pattern}$") for pattern in (
    "Excel文件为空。",
    re.escape(UNREADABLE),
    "缺少工作表：(基本参数|库容曲线|基本参数、库容曲线)。请使用软件提供的输入模板。",
    "“基本参数”页必须保留“参数代码”和“填写值”列。",
    "“库容曲线”页前三列必须依次为Z、A、V。",
    "“三角洲纵剖面”页前三列必须依次为X、ZB、B。",
    f"“{_TABLE}”页第[1-9][0-9]*行三列必须同时填写。",
    f"“{_TABLE}”页第[1-9][0-9]*行只能填写数字，不要带单位。",
    "“库容曲线”页至少需要3行有效数据。",
    "高程、面积和库容必须为长度相同且不少于3点的数据列。",
    "库容曲线不能包含空值或无穷值。",
    "高程必须严格递增。",
    "面积和库容不能为负数。",
    "库容必须随高程单调不减。",
    "“基本参数”页缺少(正常蓄水位|目标淤积量)。",
    "(正常蓄水位|目标淤积量)必须填写数字。",
    "正常蓄水位不在库容曲线高程范围内。",
    "经验法淤积类型只能填写自动、1、2、3或4。",
    "库容分配方法名称不正确，请从模板下拉列表选择。",
    # the optional projection sheet
    "“淤积预测”页必须保留“参数代码”和“填写值”列。",
    re.escape("“淤积预测”页水库运用方式只能从下拉列表选择（1、2、3或4）。"),
    "“淤积预测”页(预测年限|成果输出间隔)必须填写整数。",
    re.escape("“淤积预测”页拦沙率曲线只能从下拉列表选择（brune-fit、brune-median-dendy、gill-median、gill-coarse或"
              "gill-fine）。"),
    re.escape("“淤积预测”页小淤积量分配方法只能从下拉列表选择（area-increment或none）。"),
    "“淤积预测”页(库容损失阈值|逐年入库沙量|逐年入库水量)必须填写数字，多个值用逗号分隔。",
    f"参数({'|'.join(PROJECTION_CODES)})必须填写数字。",
    "拦沙效率方法只能填写Brune或Chen。",
    f"参数({'|'.join(OPTIONAL_CODES)})必须填写数字。",
    r"invalid literal for int\(\) with base 10: .*",
    "cannot convert float NaN to integer",
)]
# Sentences that always carry the failure they were raised from.
CHAINED = ("无法读取", "必须保留", "只能填写数字", "必须填写数字")


def outcome(content):
    """The reader's answer, checked: a case input mapping, or the message of its ValueError."""
    try:
        result = tabrix.read_excel_input(content)
    except ValueError as error:
        message = str(error)
        assert any(pattern.match(message) for pattern in MESSAGES), f"unexpected message {message!r}"
        if any(piece in message for piece in CHAINED):
            assert isinstance(error.__cause__, Exception), f"{message!r} has no cause"
        return message
    check_case_input(result)
    return result


def check_case_input(result):
    keys = ["project_name", "sedimentation_years", "curve", "distribution", "detanor", "delta"]
    # The projection only with its sheet; the uncertainty options only with a filled uncertainty field.
    assert list(result) in (keys, [*keys, "projection"], [*keys, "projection", "uncertainty"])
    if "projection" in result:
        assert list(result["projection"]) == list(PROJECTION_CODES)
        assert all(type(v) in (float, type(None)) for k, v in result["projection"].items() if k not in (
            "operation_type", "years", "report_every_years", "uncertainty_samples", "uncertainty_seed",
            *PROJECTION_CHOICES, *PROJECTION_LISTS))
        given = {option: result["projection"][code] for code, option in UNCERTAINTY_OPTIONS.items()
                 if result["projection"][code] is not None}
        assert result.get("uncertainty") == (given or None)
        assert result["projection"]["operation_type"] in (None, 1, 2, 3, 4)
        for key, codes in PROJECTION_CHOICES.items():
            assert result["projection"][key] in (None, *codes)
        for key in PROJECTION_LISTS:
            value = result["projection"][key]
            assert value is None or (type(value) is list and all(type(x) is float for x in value))
    assert type(result["project_name"]) is str and type(result["sedimentation_years"]) is int
    curve = result["curve"]
    assert list(curve) == ["elevation_m", "area_km2", "capacity_wan_m3"]
    columns = list(curve.values())
    assert len({len(c) for c in columns}) == 1 and len(columns[0]) >= 3
    assert all(type(v) is float for column in columns for v in column)
    assert columns[0] == sorted(set(columns[0])), "elevations must be strictly increasing"
    distribution = result["distribution"]
    assert distribution["method"] in ("empirical", "v_shape", "elongated_taper")
    assert distribution["reservoir_type"] in (None, 1, 2, 3, 4)
    assert columns[0][0] <= distribution["normal_level_m"] <= columns[0][-1]
    assert result["detanor"]["method"] in ("brune", "chen")
    for station in result["delta"]["stations"]:
        assert list(station) == ["distance_m", "bed_elevation_m", "effective_width_m"]


SAMPLE_PARTS = parts(SAMPLE)
SAMPLE_INPUT = tabrix.read_excel_input(SAMPLE)


# ---- bytes that are not a workbook, or a damaged one


@given(st.binary(max_size=600) | st.binary(max_size=600).map(lambda b: b"PK\x03\x04" + b))
@example(b"PK\x05\x06" + bytes(18))  # an empty zip directory
@example(b"\x00")
def test_random_bytes(content):
    assert outcome(content) in ("Excel文件为空。", UNREADABLE)


@given(st.integers(0, len(SAMPLE) - 1))
def test_truncated_sample(length):
    assert outcome(SAMPLE[:length]) in ("Excel文件为空。", UNREADABLE)


@given(st.lists(st.tuples(st.integers(0, len(SAMPLE) - 1), st.integers(0, 7)), min_size=1, max_size=8))
def test_bit_flipped_sample(flips):
    content = bytearray(SAMPLE)
    for position, bit in flips:
        content[position] ^= 1 << bit
    outcome(bytes(content))


# XML fragments that make parsers and the row/cell bookkeeping misbehave.
FRAGMENTS = st.sampled_from([
    b"<", b">", b"&", b"&amp", b"\x00", b"\xff\xfe", b"]]>", b"<?xml version='1.0'?>", b"</row>", b"<row>",
    b'<row r="0">', b'<row r="-3">', b'<row r="99999999999999999999">', b'<row r="1048577"/>',
    b'<c r="XFD1"><v>1</v></c>', b'<c r="ZZZZ9"><v>1</v></c>', b'<c r="A1" t="s"><v>99</v></c>',
    b'<c r="A1" t="e"><v>#DIV/0!</v></c>', b'<c r="A1" t="d"><v>not a date</v></c>', b'<c r="A1" t="b"><v>2</v></c>',
    b'<c r="A1"><f>1/0</f></c>', b"<v>1E999</v>", b"<v>NaN</v>", b"<v>-0</v>", b"<v></v>",
    b'<dimension ref="A1:XFD1048576"/>', b'<!DOCTYPE x [<!ENTITY e "eeeeeeee">]>', b"&e;",
    '<sheet name="库容曲线" sheetId="9" r:id="rId9"/>'.encode(), b"<sheets/>", b'xmlns="urn:other"',
])


@st.composite
def broken_parts(draw):
    files = dict(SAMPLE_PARTS)
    name = draw(st.sampled_from(sorted(files)))
    data = files[name]
    for _ in range(draw(st.integers(1, 3))):
        start = draw(st.integers(0, len(data)))
        end = draw(st.integers(start, min(len(data), start + 200)))
        action = draw(st.sampled_from(["cut", "delete", "insert", "replace", "duplicate"]))
        if action == "cut":
            data = data[:start]
        elif action == "delete":
            data = data[:start] + data[end:]
        elif action == "insert":
            data = data[:start] + draw(FRAGMENTS | st.binary(max_size=20)) + data[start:]
        elif action == "replace":
            data = data[:start] + draw(FRAGMENTS) + data[end:]
        else:
            data = data[:end] + data[start:end] + data[end:]
    files[name] = data
    if draw(st.booleans()):  # sometimes also lose or rename a part
        victim = draw(st.sampled_from(sorted(files)))
        moved = files.pop(victim)
        if draw(st.booleans()):
            files[victim.upper()] = moved
    return zipped(files)


@given(broken_parts())
def test_sample_with_broken_xml_parts(content):
    outcome(content)


# ---- workbooks with odd cells

HUGE_TEXT = "数" * 40_000
TEXT = st.text(st.characters(blacklist_categories=("Cc", "Cs")), max_size=30)  # what a cell can hold
CELLS = st.one_of(
    st.none(), st.booleans(), st.integers(-(10**30), 10**30), st.floats(allow_nan=False, allow_infinity=False),
    st.sampled_from([1e308, -1e308, 5e-324, -0.0, 2**63, -(2**63) - 1]),
    TEXT,
    st.sampled_from([" 108 ", "1e3", "1_000", "nan", "inf", "-1e999", "0x10", "１２", "自动",
                                           "", " ", "3.0", "V形简化分配", "CHEN ", HUGE_TEXT]),
    st.sampled_from(["=A1*2", "=1/0", "=SUM(A1:A9)", "#N/A", "#DIV/0!"]),  # formulas (no cached value) and errors
    st.sampled_from([datetime.datetime(2020, 1, 2, 3, 4), datetime.date(1900, 1, 1), datetime.time(12, 30),
                     datetime.timedelta(days=2, seconds=5)]),
)
CURVE = W.curve_points()


def workbook(parameters, curve, delta=None, curve_header=("Z", "A", "V")) -> bytes:
    wb = openpyxl.Workbook()
    sheet = wb.active
    sheet.title = PARAMETER_SHEET
    sheet.append(["参数代码", "名称", "填写值"])
    for code, value in parameters:
        sheet.append([code, None, value])
    sheet = wb.create_sheet(CURVE_SHEET)
    sheet.append(list(curve_header))
    for row in curve:
        sheet.append(list(row))
    if delta is not None:
        sheet = wb.create_sheet(DELTA_SHEET)
        sheet.append(["X", "ZB", "B"])
        for row in delta:
            sheet.append(list(row))
    buffer = io.BytesIO()
    wb.save(buffer)
    return buffer.getvalue()


@st.composite
def odd_workbooks(draw):
    parameters = [("normal_level_m", 108), ("target_volume_wan_m3", 40)]
    parameters += draw(st.lists(st.tuples(st.sampled_from(CODES) | TEXT, CELLS), max_size=6))
    curve = list(CURVE)
    for _ in range(draw(st.integers(0, 3))):
        row = draw(st.integers(0, len(curve) - 1))
        column = draw(st.integers(0, 2))
        curve[row] = tuple(draw(CELLS) if i == column else v for i, v in enumerate(curve[row]))
    delta = draw(st.none() | st.lists(st.tuples(CELLS, CELLS, CELLS), max_size=3))
    header = draw(st.sampled_from([("Z", "A", "V"), (" z", "a ", "V"), ("Z", "V", "A"), ("Z", "A")]))
    return workbook(parameters, curve, delta, header)


@given(odd_workbooks())
def test_workbooks_with_odd_cells(content):
    outcome(content)


def with_raw_value(code: str, raw: bytes) -> bytes:
    """The base case with `code` given the raw text `raw` as its numeric cell value (no writer makes these)."""
    content = workbook([("normal_level_m", 108), ("target_volume_wan_m3", 40), (code, 424242.5)], CURVE)
    files = parts(content)
    name = "xl/worksheets/sheet1.xml"
    assert b"<v>424242.5</v>" in files[name]
    files[name] = files[name].replace(b"<v>424242.5</v>", b"<v>" + raw + b"</v>")
    return zipped(files)


RAW_VALUES = [b"1E999", b"-1E999", b"1e-400", b"NaN", b"1.5E308", b"", b" 7 ", b"0x1F", b"9" * 400]


@pytest.mark.parametrize("raw", RAW_VALUES, ids=lambda raw: raw.decode()[:12] or "empty")
def test_values_no_writer_produces(raw):
    for code in CODES:
        outcome(with_raw_value(code, raw))


@pytest.mark.parametrize(
    "content",
    [
        workbook([("normal_level_m", 108), ("target_volume_wan_m3", 40), ("reservoir_type", datetime.timedelta(hours=3))],
                 CURVE),
        with_raw_value("reservoir_type", b"1E999"),
        with_raw_value("reservoir_type", b"-1E999"),
    ],
    ids=["duration", "infinite", "minus-infinite"],
)
def test_reservoir_type_cell_int_cannot_take_is_refused_as_a_type(content):
    assert outcome(content) == "经验法淤积类型只能填写自动、1、2、3或4。"


# ---- wide sheets


SHEET_PARTS = {PARAMETER_SHEET: "xl/worksheets/sheet1.xml", CURVE_SHEET: "xl/worksheets/sheet2.xml",
               DELTA_SHEET: "xl/worksheets/sheet3.xml"}


def column_letters(number: int) -> str:
    letters = ""
    while number:
        number, rest = divmod(number - 1, 26)
        letters = chr(ord("A") + rest) + letters
    return letters


@given(
    sheet=st.sampled_from(sorted(SHEET_PARTS)),
    columns=st.lists(st.integers(6, 16384), min_size=1, max_size=3000, unique=True).map(sorted),
    row=st.integers(1, 6),
    value=st.sampled_from([b"<v>1</v>", b"<v>1E999</v>", b'<is><t>Z</t></is>']),
)
def test_rows_thousands_of_columns_wide(sheet, columns, row, value):
    """Cells far right of the columns the reader uses (all sheets have notes up to column E) change nothing."""
    files = dict(SAMPLE_PARTS)
    name = SHEET_PARTS[sheet]
    kind = b' t="inlineStr"' if value.startswith(b"<is>") else b""
    cells = b"".join(b'<c r="%s%d"%s>%s</c>' % (column_letters(c).encode(), row, kind, value) for c in columns)
    # Appended at the end of the row, so the cells stay in column order.
    match = re.search(rb'(<row r="%d"[^>]*>.*?)(</row>)' % row, files[name], re.S)
    files[name] = files[name][: match.end(1)] + cells + files[name][match.start(2):]
    assert outcome(zipped(files)) == SAMPLE_INPUT


def test_declared_width_does_not_widen_the_rows_read(monkeypatch):
    """A sheet declaring 16384 columns: the data rows the library builds stay as narrow as the columns read.

    The library pads every row to the declared width, which for a sheet of a
    million rows means minutes of work; the reader asks for the columns it uses.
    """
    from openpyxl.worksheet._read_only import ReadOnlyWorksheet

    files = dict(SAMPLE_PARTS)
    for name in ("xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml", "xl/worksheets/sheet3.xml"):
        files[name] = re.sub(rb'<dimension ref="[^"]*" ?/>', b'<dimension ref="A1:XFD40"/>', files[name])
    widths = []
    original = ReadOnlyWorksheet._get_row

    def recording(self, row, min_col=1, max_col=None, values_only=False):
        built = original(self, row, min_col, max_col, values_only)
        widths.append((self.title, len(built)))
        return built

    monkeypatch.setattr(ReadOnlyWorksheet, "_get_row", recording)
    assert outcome(zipped(files)) == SAMPLE_INPUT
    for title in (PARAMETER_SHEET, CURVE_SHEET, DELTA_SHEET):
        data_rows = [width for sheet, width in widths if sheet == title][1:]  # after the header row
        assert data_rows and max(data_rows) <= 16, (title, max(data_rows))


# ---- parts the library parses whole


class Parsed(BaseException):
    """Raised by the library's reader once it starts parsing; not an Exception, so the reader passes it on."""


WORKSHEET_TYPE = b"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"
STRINGS_TYPE = b"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"
WORKBOOK_TYPE = b"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"
STRINGS = b'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>1</t></si></sst>'


def declare(files, part: str, content_type: bytes):
    """Adds a content type for a part to the manifest (beside any it has)."""
    override = b'<Override PartName="/%s" ContentType="%s"/>' % (part.encode(), content_type)
    files["[Content_Types].xml"] = files["[Content_Types].xml"].replace(b"</Types>", override + b"</Types>")


def undeclare(files, part: str):
    files["[Content_Types].xml"] = re.sub(rb'<Override PartName="/%s" ContentType="[^"]*" ?/>'
                                          % re.escape(part.encode()), b"", files["[Content_Types].xml"])


def padded(xml: bytes, megabytes: int) -> bytes:
    """The same XML made `megabytes` longer by blanks before its last closing tag (compresses to nothing)."""
    end = xml.rindex(b"</")
    return xml[:end] + b" " * (megabytes << 20) + xml[end:]


def large_part(layout: str, megabytes: int = 16) -> bytes:
    """The sample with one part the library parses whole made large, laid out as named."""
    files = dict(SAMPLE_PARTS)
    if layout == "styles":
        files["xl/styles.xml"] = padded(files["xl/styles.xml"], megabytes)
    elif layout == "styles declared a worksheet":
        files["xl/styles.xml"] = padded(files["xl/styles.xml"], megabytes)
        undeclare(files, "xl/styles.xml")
        declare(files, "xl/styles.xml", WORKSHEET_TYPE)
    elif layout == "shared strings":
        files["xl/sharedStrings.xml"] = padded(STRINGS, megabytes)
        declare(files, "xl/sharedStrings.xml", STRINGS_TYPE)
    elif layout == "shared strings named .dat":
        files["xl/strings.dat"] = padded(STRINGS, megabytes)
        declare(files, "xl/strings.dat", STRINGS_TYPE)
    elif layout == "shared strings also declared a worksheet":
        files["xl/sharedStrings.xml"] = padded(STRINGS, megabytes)
        declare(files, "xl/sharedStrings.xml", WORKSHEET_TYPE)
        declare(files, "xl/sharedStrings.xml", STRINGS_TYPE)
    elif layout == "workbook named .dat":
        files["xl/book.dat"] = padded(files.pop("xl/workbook.xml"), megabytes)
        files["xl/_rels/book.dat.rels"] = files.pop("xl/_rels/workbook.xml.rels")
        files["_rels/.rels"] = files["_rels/.rels"].replace(b'Target="xl/workbook.xml"', b'Target="xl/book.dat"')
        undeclare(files, "xl/workbook.xml")
        declare(files, "xl/book.dat", WORKBOOK_TYPE)
    return zipped(files)


LAYOUTS = ["styles", "styles declared a worksheet", "shared strings", "shared strings named .dat",
           "shared strings also declared a worksheet", "workbook named .dat"]


@pytest.mark.parametrize("layout", LAYOUTS)
def test_layouts_are_read_by_the_library(layout):
    """The layouts below are ones the library reads: at a small size they give the sample's case."""
    assert outcome(large_part(layout, megabytes=0)) == SAMPLE_INPUT


@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_part_parsed_whole_is_bounded_before_it_is_parsed(monkeypatch, layout):
    """However the manifest names or types it, a 16 MB part the library would parse whole is refused first."""
    from openpyxl.reader.excel import ExcelReader

    content = large_part(layout)
    assert len(content) < 1 << 20

    def parse(self):
        raise Parsed(layout)

    monkeypatch.setattr(ExcelReader, "read", parse)
    try:
        assert outcome(content) == UNREADABLE
    except Parsed:
        pytest.fail(f"{layout}: a 16 MB part went to the library to be parsed whole")
