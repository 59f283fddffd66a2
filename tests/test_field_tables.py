"""Each field of our records is described once, in its table
(sediment_backend/numerics/records/): the Python records have the tables'
fields in order, and no shipped source writes a field's label beside its key
or its unit (either parentheses), or as a text of its own, anywhere but in its table."""

from __future__ import annotations

import dataclasses
import functools
import importlib
import re
from pathlib import Path

import pytest

from sediment_backend import models

ROOT = Path(__file__).resolve().parents[1]
TABLES = ROOT / "sediment_backend" / "numerics" / "records"
SHIPPED = [ROOT / "sediment_backend", ROOT / "core", ROOT / "glue"]
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".py", ".pyi"}
MODULES = ["sediment_backend.projection", "sediment_backend.flood"]


def _records() -> dict[str, tuple]:
    out: dict[str, tuple] = {}
    for name in MODULES:
        out.update(getattr(importlib.import_module(name), "RECORDS", {}))
    return out


@functools.cache
def _sources() -> dict[Path, str]:
    files = {}
    for folder in SHIPPED:
        for path in folder.rglob("*"):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            if TABLES in path.parents or "tests" in path.relative_to(ROOT).parts:
                continue
            files[path] = path.read_text(encoding="utf-8")
    return files


def _written_elsewhere(pattern: str) -> list[str]:
    # A label counts where it starts: not inside a longer word ("水位(m)" is
    # not written by "正常蓄水位(m)").
    found = re.compile(r"(?<![\u4e00-\u9fff\w])" + re.escape(pattern))
    return [str(path.relative_to(ROOT)) for path, text in _sources().items() if pattern in text and found.search(text)]


FIELD_KINDS = {"number", "whole", "numbers", "text", "choice", "flag", "table"}


def test_every_field_has_a_key_a_label_and_a_known_kind():
    for record, fields in _records().items():
        keys = [field[0] for field in fields]
        assert len(keys) == len(set(keys)), record
        for key, label, unit, number_format, kind in fields:
            assert re.fullmatch(r"[a-z][a-z0-9_]*", key), (record, key)
            assert label and kind in FIELD_KINDS, (record, key)


@pytest.mark.parametrize("record", sorted(name for name in _records() if hasattr(models, name)))
def test_a_python_record_has_its_tables_fields_in_order(record):
    cls = getattr(models, record)
    assert [field.name for field in dataclasses.fields(cls)] == [field[0] for field in _records()[record]]


def test_no_label_is_written_outside_its_table():
    found = []
    for record, fields in _records().items():
        for key, label, unit, _, _ in fields:
            patterns = [f"{label}（{key}）", f'"{label}"']
            if unit:
                patterns += [f"{label}（{unit}）", f"{label}({unit})"]
            for pattern in patterns:
                found += [f"{record}.{key}: {pattern} in {where}" for where in _written_elsewhere(pattern)]
    assert not found, "\n".join(found)
