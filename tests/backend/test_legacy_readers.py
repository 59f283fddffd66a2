"""Readers of the legacy capacity-curve and design-data text files."""

from __future__ import annotations

import dataclasses
from pathlib import Path

import pytest

import worked_example as W
from sediment_backend.io import LegacyCurve, LegacyDesign, read_legacy_curve, read_legacy_design

EXAMPLES = Path(__file__).resolve().parents[2] / "examples" / "legacy"

WORKED_CURVE = LegacyCurve(W.ELEVATION_M, W.AREA_KM2, W.CAPACITY_WAN_M3)
WORKED_DESIGN = LegacyDesign(W.RESERVOIR_NAME, W.YEARS, W.NORMAL_LEVEL_M, W.TARGET_VOLUME_WAN_M3)

CURVE_TEXT = "高程 面积 库容\n" + "".join(f"{e} {a} {c}\n" for e, a, c in W.curve_points())
DESIGN_TEXT = "水库名称 = 青石岭水库\n淤积年限 = 20\n正常蓄水位 = 108\n目标淤积量 = 41.6617257\n"


@pytest.fixture
def write(tmp_path):
    """Writes text (or bytes) to a fresh file and returns its path."""
    count = 0

    def write_file(content, encoding="utf-8"):
        nonlocal count
        count += 1
        path = tmp_path / f"legacy-{count}.txt"
        path.write_bytes(content if isinstance(content, bytes) else content.encode(encoding))
        return path

    return write_file


def test_sample_pair_holds_the_worked_example():
    curve = read_legacy_curve(EXAMPLES / "curve.txt")
    design = read_legacy_design(str(EXAMPLES / "design.txt"))  # a str path works as well
    assert curve == WORKED_CURVE
    assert design == WORKED_DESIGN
    assert type(design.years) is int and type(design.normal_level_m) is float
    assert all(type(v) is float for v in curve.elevation_m + curve.area_km2 + curve.capacity_wan_m3)


def test_records_are_frozen_data_classes():
    curve = read_legacy_curve(EXAMPLES / "curve.txt")
    with pytest.raises(dataclasses.FrozenInstanceError):
        curve.elevation_m = ()
    assert dataclasses.asdict(read_legacy_design(EXAMPLES / "design.txt")) == {
        "reservoir_name": W.RESERVOIR_NAME,
        "years": W.YEARS,
        "normal_level_m": W.NORMAL_LEVEL_M,
        "target_volume_wan_m3": W.TARGET_VOLUME_WAN_M3,
    }


@pytest.mark.parametrize(
    "text",
    [
        "100 0 0\n102 0.05 5\n",  # no header
        "# comment\n\nelevation area capacity\n100\t0\t0\n\n102\t0.05\t5  # inline comment\n",
        "高程,面积,库容\r\n100,0,0\r\n102, 0.05, 5\r\n",  # CSV with CR LF
        "100，0，0\r102　0.05　5",  # full-width commas and blanks, CR endings, no final newline
        "  1.0e2  0   0e0 \n 102 5e-2 +5 \n",
    ],
)
def test_curve_layouts(write, text):
    assert read_legacy_curve(write(text)) == LegacyCurve((100.0, 102.0), (0.0, 0.05), (0.0, 5.0))


@pytest.mark.parametrize(
    ("content", "encoding"),
    [
        (CURVE_TEXT, "utf-8-sig"),
        (CURVE_TEXT, "gb18030"),
        ("# 库容曲线（万m³）\n" + CURVE_TEXT, "gb18030"),
    ],
)
def test_curve_encodings(write, content, encoding):
    assert read_legacy_curve(write(content, encoding)) == WORKED_CURVE


@pytest.mark.parametrize("encoding", ["utf-8", "utf-8-sig", "gb18030"])
def test_design_encodings_keep_the_chinese_name(write, encoding):
    assert read_legacy_design(write(DESIGN_TEXT, encoding)).reservoir_name == W.RESERVOIR_NAME


@pytest.mark.parametrize(
    ("text", "line", "fragment"),
    [
        ("100 0 0\n102 0.05\n", 2, "应有 3 个数值"),
        ("100 0 0\n\n# c\n102 0.05 5 7\n", 4, "实际有 4 个"),
        ("100,0,0,\n", 1, "实际有 4 个"),
        ("高程 面积 库容\n100 0 abc\n", 2, "“abc”不是数值"),
        ("100 x 0\n", 1, "“x”不是数值"),  # a first line with a number is data, not a header
        ("h1 h2 h3\nh1 h2 h3\n", 2, "“h1”不是数值"),  # only one header line
        ("100 0 0\n102 nan 5\n", 2, "“nan”不是有限数值"),
        ("100 0 inf\n", 1, "“inf”不是有限数值"),
    ],
)
def test_curve_errors_name_the_line(write, text, line, fragment):
    with pytest.raises(ValueError, match=f"^库容曲线文件第 {line} 行") as caught:
        read_legacy_curve(write(text))
    assert fragment in str(caught.value)


@pytest.mark.parametrize("text", ["", "\n\n", "# only comments\n", "高程 面积 库容\n"])
def test_curve_without_points(write, text):
    with pytest.raises(ValueError, match="^库容曲线文件中没有任何曲线点。$"):
        read_legacy_curve(write(text))


@pytest.mark.parametrize(
    ("content", "line"),
    [
        (b"100 0 0\n102 0.05 5\n\xff\xff\xff\n", 3),  # neither UTF-8 nor GB18030
        (b"\xef\xbb\xbf100 0 0\n# \xd6\xd0\n", 2),  # a byte-order mark promises UTF-8: no fallback
    ],
)
def test_undecodable_files_name_the_line(write, content, line):
    with pytest.raises(ValueError, match=f"^库容曲线文件第 {line} 行的字符编码无法识别") as caught:
        read_legacy_curve(write(content))
    assert isinstance(caught.value.__cause__, UnicodeDecodeError)


@pytest.mark.parametrize(
    "text",
    [
        DESIGN_TEXT,
        "# 设计指标\n\nreservoir_name = 青石岭水库\nyears = 20\nnormal_level_m = 108\ntarget_volume_wan_m3 = 41.6617257\n",
        "Target_Volume_Wan_M3: 41.6617257\r\nYEARS：20\r\n名称＝青石岭水库\r\n正常水位=1.08e2\r\n",
        "  淤积量 = 41.6617257  \n  年限 = +20\n水库名称=  青石岭水库  \n正常蓄水位 = 108.0\n",
    ],
)
def test_design_layouts_and_aliases(write, text):
    assert read_legacy_design(write(text)) == WORKED_DESIGN


def test_design_value_keeps_hash_and_separators(write):
    text = DESIGN_TEXT.replace("青石岭水库", "1#坝 = 东库：二期")
    assert read_legacy_design(write(text)).reservoir_name == "1#坝 = 东库：二期"


@pytest.mark.parametrize(
    ("text", "line", "fragment"),
    [
        ("水库名称 = A\n淤积年限 20\n", 2, "应为“键 = 值”的形式"),
        ("水库名称 = A\nvolume = 3\n", 2, "键“volume”无法识别"),
        ("years = 20\n\nyears = 30\n", 3, "重复给出淤积年限（第 1 行已给出）"),
        ("年限 = 20\n淤积年限 = 20\n", 2, "重复给出淤积年限"),  # aliases are the same key
        ("水库名称 =   \n", 1, "水库名称为空"),
        ("years = 20.5\n", 1, "淤积年限“20.5”应为不小于 1 的整数"),
        ("years = 0\n", 1, "应为不小于 1 的整数"),
        ("years = twenty\n", 1, "应为不小于 1 的整数"),
        ("normal_level_m = high\n", 1, "正常蓄水位“high”不是有限数值"),
        ("目标淤积量 = nan\n", 1, "目标淤积量“nan”不是有限数值"),
    ],
)
def test_design_errors_name_the_line(write, text, line, fragment):
    with pytest.raises(ValueError, match=f"^设计指标文件第 {line} 行") as caught:
        read_legacy_design(write(text))
    assert fragment in str(caught.value)


@pytest.mark.parametrize(
    ("missing", "message"),
    [
        ("水库名称", "设计指标文件缺少水库名称（键 reservoir_name）。"),
        ("淤积年限", "设计指标文件缺少淤积年限（键 years）。"),
        ("正常蓄水位", "设计指标文件缺少正常蓄水位（键 normal_level_m）。"),
        ("目标淤积量", "设计指标文件缺少目标淤积量（键 target_volume_wan_m3）。"),
    ],
)
def test_design_missing_key(write, missing, message):
    text = "".join(line + "\n" for line in DESIGN_TEXT.splitlines() if not line.startswith(missing))
    with pytest.raises(ValueError) as caught:
        read_legacy_design(write(text))
    assert str(caught.value) == message


def test_missing_file_is_the_open_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        read_legacy_curve(tmp_path / "absent.txt")
    with pytest.raises(FileNotFoundError):
        read_legacy_design(tmp_path / "absent.txt")
