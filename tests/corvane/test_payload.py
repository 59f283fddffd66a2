"""Decoding of payload values: file contents, nested mappings, optional numbers and the curve."""

from __future__ import annotations

import base64
import binascii
import collections
import types

import pytest

import _corvane
from mappings import FrozenMapping

LIMIT = _corvane.MAX_IMPORT_BYTES


def encode(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


# ---- _decode_content


@pytest.mark.parametrize(
    "data", [b"\x00", b"ab", b"abc", b"abcd", bytes(range(256)), b"PK\x03\x04" + b"\xff" * 1000], ids=repr
)
def test_decode_content_round_trips_standard_base64(data):
    assert _corvane._decode_content(encode(data), "Excel") == data


def test_decode_content_accepts_str_subclasses():
    class Text(str):
        pass

    assert _corvane._decode_content(Text(encode(b"xlsx")), "Excel") == b"xlsx"


@pytest.mark.parametrize("value", [None, "", b"QUJD", bytearray(b"QUJD"), 12, ["QUJD"]], ids=repr)
@pytest.mark.parametrize("label", ["Excel", "库容曲线", "设计指标"])
def test_decode_content_without_text_reports_missing_content(value, label):
    with pytest.raises(ValueError) as caught:
        _corvane._decode_content(value, label)
    assert str(caught.value) == "未提供" + label + "文件内容"
    assert type(caught.value) is ValueError


LONG_TEXT = encode(bytes(range(256)) * 3)

CORRUPT = {
    "line breaks every 76": "\n".join(LONG_TEXT[i : i + 76] for i in range(0, len(LONG_TEXT), 76)),
    "trailing newline": encode(b"abc") + "\n",
    "carriage return": "QUJD\r\nQUJD",
    "inner blank": "QUJD QUJD",
    "leading blank": " QUJD",
    "tab": "QU\tJD",
    "url-safe minus": "-_-_",
    "url-safe in data": encode(b"\xfb\xff\xbf").replace("+", "-").replace("/", "_"),
    "non-ascii letter": "QUJDé===",
    "full-width letter": "ＱＵＪＤ",
    "lone surrogate": "\ud800QUJ",
    "missing padding (2)": "QQ",
    "missing padding (1)": "QUI",
    "one of two pad chars": "QQ=",
    "excess padding after full quantum": "QUJD=",
    "excess padding, four": "QUJD====",
    "three pad chars": "Q===",
    "only padding": "====",
    "data after padding": "QQ==QUJD",
    "padding in the middle": "QU=DQUJD",
    "leading padding": "=QUJ",
    "single character": "A",
    "null character": "QUJD\x00AAA",
}


@pytest.mark.parametrize("text", CORRUPT.values(), ids=CORRUPT.keys())
def test_decode_content_refuses_anything_but_strict_base64(text):
    with pytest.raises(ValueError) as caught:
        _corvane._decode_content(text, "库容曲线")
    assert str(caught.value) == "库容曲线文件内容损坏"
    assert isinstance(caught.value.__cause__, binascii.Error)


def test_line_broken_text_decodes_once_joined():
    broken = CORRUPT["line breaks every 76"]
    assert _corvane._decode_content(broken.replace("\n", ""), "Excel") == bytes(range(256)) * 3


def test_decode_content_limit_is_inclusive_on_decoded_bytes():
    # The base64 text of an accepted content is itself longer than the limit.
    exact = encode(b"\x01" * LIMIT)
    assert len(exact) > LIMIT
    assert _corvane._decode_content(exact, "Excel") == b"\x01" * LIMIT

    over = encode(b"\x01" * (LIMIT + 1))
    with pytest.raises(ValueError, match="^Excel文件为空或超过 20 MB 限制$") as caught:
        _corvane._decode_content(over, "Excel")
    assert caught.value.__cause__ is None


def test_corruption_is_reported_before_size():
    oversized_and_broken = encode(b"\x01" * (LIMIT + 3)) + "\n"
    with pytest.raises(ValueError, match="^设计指标文件内容损坏$"):
        _corvane._decode_content(oversized_and_broken, "设计指标")


# ---- _mapping


@pytest.mark.parametrize(
    "value",
    [{}, {"a": 1}, collections.OrderedDict(a=1), types.MappingProxyType({"a": 1}), FrozenMapping({"a": 1})],
    ids=lambda v: type(v).__name__,
)
def test_mapping_returns_the_stored_mapping_itself(value):
    payload = {"input": value}
    assert _corvane._mapping(payload, "input") is value
    assert payload == {"input": value}


@pytest.mark.parametrize("value", [[], [("a", 1)], "text", None, 0, ("a",)], ids=repr)
@pytest.mark.parametrize("key", ["curve", "distribution", "input"])
def test_mapping_refuses_non_mappings(value, key):
    with pytest.raises(TypeError) as caught:
        _corvane._mapping({key: value}, key)
    assert str(caught.value) == key + " 必须是对象"


def test_mapping_missing_key_is_key_error_for_it():
    with pytest.raises(KeyError) as caught:
        _corvane._mapping({}, "curve")
    assert caught.value.args == ("curve",)


# ---- _optional_float and _optional_int


@pytest.mark.parametrize(
    ("value", "expected"),
    [(None, None), ("", None), ("1.5", 1.5), (0, 0.0), (2, 2.0), (-3.25, -3.25), (" 4 ", 4.0), ("1e3", 1000.0)],
    ids=repr,
)
def test_optional_float(value, expected):
    result = _corvane._optional_float(value)
    assert result == expected
    assert type(result) is type(expected)


@pytest.mark.parametrize(("value", "error"), [(" ", ValueError), ("auto", ValueError), ([], TypeError), ({}, TypeError)])
def test_optional_float_conversion_errors(value, error):
    with pytest.raises(error):
        _corvane._optional_float(value)


@pytest.mark.parametrize(
    ("value", "expected"),
    [(None, None), ("", None), ("auto", None), ("自动", None), (3.9, 3), (-3.9, -3), ("3", 3), (4, 4), (True, 1)],
    ids=repr,
)
def test_optional_int(value, expected):
    result = _corvane._optional_int(value)
    assert result == expected
    assert type(result) is type(expected)


@pytest.mark.parametrize(
    ("value", "error"),
    [("AUTO", ValueError), ("Auto", ValueError), ("2.0", ValueError), (" ", ValueError), ([], TypeError)],
    ids=repr,
)
def test_optional_int_conversion_errors(value, error):
    with pytest.raises(error):
        _corvane._optional_int(value)


# ---- _curve


def test_curve_accepts_any_iterable_member(worked_curve_payload):
    curve = {
        "elevation_m": worked_curve_payload["elevation_m"],
        "area_km2": tuple(worked_curve_payload["area_km2"]),
        "capacity_wan_m3": iter(worked_curve_payload["capacity_wan_m3"]),
    }
    record = _corvane._curve({"curve": curve})
    assert record.elevation_m == tuple(worked_curve_payload["elevation_m"])
    assert record.area_km2 == tuple(worked_curve_payload["area_km2"])
    assert record.capacity_wan_m3 == tuple(worked_curve_payload["capacity_wan_m3"])


def test_curve_missing_member_reaches_make_curve_as_empty_list(worked_curve_payload):
    del worked_curve_payload["area_km2"]
    with pytest.raises(ValueError, match="^高程、面积和库容必须为长度相同且不少于3点的数据列。$"):
        _corvane._curve({"curve": worked_curve_payload})


@pytest.mark.parametrize(
    ("payload", "error", "message"),
    [
        ({}, KeyError, "'curve'"),
        ({"curve": [1, 2, 3]}, TypeError, "curve 必须是对象"),
        ({"curve": {"elevation_m": 5, "area_km2": [], "capacity_wan_m3": []}}, TypeError, None),
    ],
    ids=["missing", "list", "member not iterable"],
)
def test_curve_errors(payload, error, message):
    with pytest.raises(error) as caught:
        _corvane._curve(payload)
    if message is not None:
        assert str(caught.value) == message


def test_curve_does_not_change_the_payload(worked_curve_payload):
    payload = {"curve": worked_curve_payload}
    before = {key: list(values) for key, values in worked_curve_payload.items()}
    _corvane._curve(payload)
    assert payload == {"curve": before}
    assert all(type(values) is list for values in worked_curve_payload.values())
