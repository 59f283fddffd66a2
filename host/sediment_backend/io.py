"""Readers of the legacy two-file text input: a capacity-curve file and a design-data file.

Both files are plain text. They are read as bytes and decoded as UTF-8 (with
or without a byte-order mark); a file that is not valid UTF-8 and has no mark
is decoded as GB18030, the encoding of most Chinese desktop tools. Lines end
with LF, CR LF or CR; line numbers in messages count from 1.

Capacity-curve file (``read_legacy_curve``)
    One curve point per line: elevation (m), water-surface area (km²) and
    capacity (万m³), three numbers separated by blanks, tabs or commas
    (``,`` or ``，``). A ``#`` starts a comment that runs to the end of the
    line; blank and comment-only lines are ignored. The first remaining line
    may be a header made only of words (for example ``高程 面积 库容``); any
    other line must hold exactly three finite numbers. At least one point is
    required. Example::

        # 高程(m)  面积(km²)  库容(万m³)
        100   0.00    0
        102   0.05    5

Design-data file (``read_legacy_design``)
    One ``key = value`` per line (``＝``, ``:`` or ``：`` may stand for ``=``; the
    line is split at the first of them). Blank lines and lines whose first
    non-blank character is ``#`` are ignored; there are no trailing comments,
    since a ``#`` is common in names (``1#坝``). Keys, in English (any letter
    case) or Chinese:

    ======================== ===================== ========================
    key                      aliases               value
    ======================== ===================== ========================
    ``reservoir_name``       水库名称, 名称          text, not empty
    ``years``                淤积年限, 年限          whole number ≥ 1
    ``normal_level_m``       正常蓄水位, 正常水位     finite number, m
    ``target_volume_wan_m3`` 目标淤积量, 淤积量       finite number, 万m³
    ======================== ===================== ========================

    Every key is required and may appear only once; an unknown key is an
    error.

A file that breaks these rules raises ``ValueError`` with a Chinese sentence
naming the file kind and, where there is one, the line. A file that cannot be
opened raises the ``OSError`` of opening it.
"""

from __future__ import annotations

import math
import os
import re
from dataclasses import dataclass

__all__ = ["LegacyCurve", "LegacyDesign", "read_legacy_curve", "read_legacy_design"]

_BOM = b"\xef\xbb\xbf"
_CURVE = "库容曲线文件"
_DESIGN = "设计指标文件"
_FIELD_SEPARATOR = re.compile(r"[\s,，]+")
_KEY_SEPARATOR = re.compile(r"[=＝:：]")


@dataclass(frozen=True)
class LegacyCurve:
    """Curve points of a legacy capacity-curve file, in file order."""

    elevation_m: tuple[float, ...]
    area_km2: tuple[float, ...]
    capacity_wan_m3: tuple[float, ...]


@dataclass(frozen=True)
class LegacyDesign:
    """Design data of a legacy design-data file."""

    reservoir_name: str
    years: int
    normal_level_m: float
    target_volume_wan_m3: float


def _read_lines(path, kind: str) -> list[str]:
    with open(os.fspath(path), "rb") as file:
        data = file.read()
    if data.startswith(_BOM):
        try:
            text = data[len(_BOM):].decode("utf-8")
        except UnicodeDecodeError as error:  # the mark promises UTF-8: no fallback
            raise _encoding_error(kind, data, error.start + len(_BOM)) from error
    else:
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            try:
                text = data.decode("gb18030")
            except UnicodeDecodeError as error:
                raise _encoding_error(kind, data, error.start) from error
    return text.replace("\r\n", "\n").replace("\r", "\n").split("\n")


def _encoding_error(kind: str, data: bytes, offset: int) -> ValueError:
    line = data.count(b"\n", 0, offset) + 1
    return ValueError(f"{kind}第 {line} 行的字符编码无法识别（应为 UTF-8 或 GB18030）。")


def _number(text: str) -> float | None:
    try:
        return float(text)
    except ValueError:
        return None


def read_legacy_curve(path) -> LegacyCurve:
    """Read a legacy capacity-curve file (see the module documentation)."""
    points: list[tuple[float, float, float]] = []
    header_allowed = True
    for number, raw in enumerate(_read_lines(path, _CURVE), start=1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        fields = _FIELD_SEPARATOR.split(line)
        values = [_number(field) for field in fields]
        if header_allowed and all(value is None for value in values):
            header_allowed = False
            continue
        header_allowed = False
        if len(fields) != 3:
            raise ValueError(f"{_CURVE}第 {number} 行应有 3 个数值（高程、面积、库容），实际有 {len(fields)} 个。")
        for field, value in zip(fields, values):
            if value is None:
                raise ValueError(f"{_CURVE}第 {number} 行的“{field}”不是数值。")
            if not math.isfinite(value):
                raise ValueError(f"{_CURVE}第 {number} 行的“{field}”不是有限数值。")
        points.append((values[0], values[1], values[2]))
    if not points:
        raise ValueError(f"{_CURVE}中没有任何曲线点。")
    elevations, areas, capacities = zip(*points)
    return LegacyCurve(elevation_m=elevations, area_km2=areas, capacity_wan_m3=capacities)


def _text(value: str, _line: int) -> str:
    return value


def _years(value: str, line: int) -> int:
    try:
        years = int(value)
    except ValueError:
        years = 0
    if years < 1:
        raise ValueError(f"{_DESIGN}第 {line} 行的淤积年限“{value}”应为不小于 1 的整数。")
    return years


def _finite(label: str):
    def convert(value: str, line: int) -> float:
        number = _number(value)
        if number is None or not math.isfinite(number):
            raise ValueError(f"{_DESIGN}第 {line} 行的{label}“{value}”不是有限数值。")
        return number

    return convert


# field: (Chinese label, accepted keys, conversion of the stripped value)
_DESIGN_FIELDS = {
    "reservoir_name": ("水库名称", ("reservoir_name", "水库名称", "名称"), _text),
    "years": ("淤积年限", ("years", "淤积年限", "年限"), _years),
    "normal_level_m": ("正常蓄水位", ("normal_level_m", "正常蓄水位", "正常水位"), _finite("正常蓄水位")),
    "target_volume_wan_m3": (
        "目标淤积量",
        ("target_volume_wan_m3", "目标淤积量", "淤积量"),
        _finite("目标淤积量"),
    ),
}
_KEYS = {key: field for field, (_, keys, _) in _DESIGN_FIELDS.items() for key in keys}


def read_legacy_design(path) -> LegacyDesign:
    """Read a legacy design-data file (see the module documentation)."""
    values: dict[str, object] = {}
    seen_at: dict[str, int] = {}
    for number, raw in enumerate(_read_lines(path, _DESIGN), start=1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        parts = _KEY_SEPARATOR.split(line, maxsplit=1)
        if len(parts) != 2:
            raise ValueError(f"{_DESIGN}第 {number} 行应为“键 = 值”的形式。")
        key, value = parts[0].strip(), parts[1].strip()
        field = _KEYS.get(key.lower())
        if field is None:
            raise ValueError(f"{_DESIGN}第 {number} 行的键“{key}”无法识别。")
        label, _, convert = _DESIGN_FIELDS[field]
        if field in seen_at:
            raise ValueError(f"{_DESIGN}第 {number} 行重复给出{label}（第 {seen_at[field]} 行已给出）。")
        if not value:
            raise ValueError(f"{_DESIGN}第 {number} 行的{label}为空。")
        seen_at[field] = number
        values[field] = convert(value, number)
    for field, (label, keys, _) in _DESIGN_FIELDS.items():
        if field not in values:
            raise ValueError(f"{_DESIGN}缺少{label}（键 {keys[0]}）。")
    return LegacyDesign(**values)
