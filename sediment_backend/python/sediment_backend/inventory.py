"""Sediment projections of a whole inventory of reservoirs.

Each reservoir is a case: an input workbook (.xlsx, as the template gives
it), or a row of a table (.csv) with its parameters and its curve. Every
reservoir gets its projection and the projection's uncertainty (half-life
band); the summary table has one row per reservoir, in the order given.

Command line::

    python -m sediment_backend.inventory CASES... --out DIR
        [--jobs N | --scheduler ADDRESS | --dask-local N]
        [--samples N] [--seed S] [--workbooks] [--resume] [--no-progress]

The work runs on a local process pool by default (``--jobs``, default the
machine's cores), on an existing Dask cluster with ``--scheduler ADDRESS``,
or on a local Dask cluster of N worker processes with ``--dask-local N``
(bound to 127.0.0.1; on Linux forked by a helper process that loads Dask and
the plug-in once, for every local cluster of the process). Dask and pyarrow
come with the package's optional extra ``inventory``; the local pool and the
CSV summary need neither. The
reservoirs go to the workers in batches, a few per worker at a time, so that
every worker stays busy while the main process holds only what is in flight
(a table is read row by row, never whole).

Written into DIR:

- ``inventory.csv`` (UTF-8 with a byte-order mark, for spreadsheet
  programs) and, with pyarrow, ``inventory.parquet``: one row per reservoir
  with its name, source, C₀, half-life P5/P50/P95, half-life, full and
  dead-storage year of the central projection, the capacity left at each
  reporting year, and the Chinese error of a reservoir that failed. Both are
  written from the same rows, each into a file of its own that then replaces
  the old one. A text cell of the CSV that a spreadsheet would take for a
  formula (it begins with ``=``, ``+``, ``-``, ``@``, a tab or a carriage
  return) gets a leading apostrophe; the Parquet file keeps the text as it is;
- ``inventory-progress.jsonl``: one line per finished reservoir, written as
  each one finishes; ``--resume`` reads it and skips the reservoirs already
  done (a failed one, and a line that is not a complete record of one of the
  run's reservoirs, is run again);
- ``inventory.lock``: held while a run writes into DIR; a second run into the
  same DIR is refused meanwhile;
- with ``--workbooks``, each reservoir's projection workbook
  (``<origin>-<name>-淤积预测.xlsx``, under ``workbooks/``: at most 255 bytes,
  ``.xlsx`` kept, unique within the run).

A reservoir that fails (an input that cannot be read, a value refused) is a
row with its error, never the end of the run. Exit status: 0 when every
reservoir ran, 3 when some failed, 1 when the command itself was refused
(one line on stderr), 2 for a wrong command line.

The table's columns: ``name``; ``normal_level_m`` (and ``reservoir_type``);
the projection's fields by their keys (``annual_sediment_load_wan_t``,
``annual_inflow_wan_m3``, ``years``, ``dry_density_t_m3`` or
``clay_fraction``, ``silt_fraction``, ``sand_fraction`` with
``operation_type``, ``report_every_years``, ``dead_storage_level_m``,
``loss_thresholds_percent`` …); the curve as ``elevation_m``, ``area_km2`` and
``capacity_wan_m3``; optionally the uncertainty options by their keys
(``samples``, ``seed``, ``load_cv``, ``inflow_cv``, ``density_cv`` …). The
columns and their kinds are the record tables' (``RECORDS`` of
``sediment_backend.projection``): each list of numbers (the curve's columns
and the list fields) separated by commas, semicolons or spaces, also
full-width (``tabrix.list_parts``, the rule of the template and the
operations); a choice by its code or the template's label. Empty cells are
left out.
"""

from __future__ import annotations

import argparse
import atexit
import base64
import csv
import errno
import functools
import json
import logging
import math
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from array import array
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass
from itertools import islice
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator, Mapping

from sediment_backend import tabrix
from sediment_backend.projection import CHOICES, RECORDS

SUMMARY_CSV = "inventory.csv"
SUMMARY_PARQUET = "inventory.parquet"
PROGRESS = "inventory-progress.jsonl"
LOCK = "inventory.lock"
WORKBOOKS = "workbooks"
EXIT_RAN, EXIT_REFUSED, EXIT_FAILED_SOME = 0, 1, 3
# How long a local Dask cluster may take to start (seconds).
DASK_START_TIMEOUT = 60
# Where a local Dask cluster's scheduler serves its web pages: a port of the
# system's choice on the loopback interface (a fixed one may be taken).
LOCAL_HTTP = "127.0.0.1:0"
# The module a local Dask cluster's workers load as they start (dask_setup below).
_WORKER_SETUP = "sediment_backend.inventory"
# Whether a local Dask cluster's processes are forked by a helper process that has loaded Dask and
# the plug-in once (Linux), rather than started by distributed's LocalCluster, each of whose
# workers starts a Python of its own and imports them again.
FORKED_CLUSTERS = sys.platform.startswith("linux")
# How long the processes of a local cluster that closes get to end before they are killed, and
# how long a worker must have run for the helper to start another in its place when it ends
# (seconds).
STOP_GRACE = 5.0
RESTART_AFTER = 1.0
# How long a running Dask scheduler may take to answer a connection (seconds).
SCHEDULER_TIMEOUT = 5
# The largest batch of reservoirs one task carries, and how many batches each
# worker has in flight (one running, one waiting for it).
MAX_BATCH = 32
BATCHES_PER_WORKER = 2
# The most processes of the local pool or the local Dask cluster (61 is the
# most a pool may have on Windows).
MAX_JOBS = 61 if os.name == "nt" else 512
# The longest file name file systems allow (bytes of UTF-8).
MAX_NAME_BYTES = 255
# The largest cell of a reservoir table, and the longest progress line read
# back (bytes).
MAX_CELL_BYTES = 16 * 1024 * 1024
MAX_PROGRESS_LINE = 64 * 1024 * 1024
# Rows per piece of the Parquet summary.
PARQUET_ROWS = 4096
# The first characters that make a spreadsheet read a CSV cell as a formula.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")

# The columns of the table and of the summary, from their records' tables
# (numerics/records/): each record's fields as {key: kind}, in order.
def _kinds(record: str) -> dict[str, str]:
    return {key: kind for key, _, _, _, kind in RECORDS[record]}


# A table row's own columns: the reservoir's name (the text) and the curve's
# columns (lists of numbers). Beside them a row holds the case's
# "distribution" fields under the keys of the template's "基本参数" rows, and
# the projection's fields and the uncertainty analysis's options by their keys.
ROW_FIELDS = _kinds("inventory_row")
NAME_COLUMN = next(key for key, kind in ROW_FIELDS.items() if kind == "text")
CURVE_COLUMNS = tuple(key for key, kind in ROW_FIELDS.items() if kind == "numbers")
DISTRIBUTION_COLUMNS = ("normal_level_m", "reservoir_type")
PROJECTION_FIELDS = _kinds("projection_input")
UNCERTAINTY_FIELDS = _kinds("uncertainty_input")
UNCERTAINTY_COLUMNS = tuple(UNCERTAINTY_FIELDS)
# The projection's field that is also the case's trap-efficiency input.
CASE_COLUMNS = ("annual_inflow_wan_m3",)

# The summary's fixed columns, in order; the capacity left at each reporting
# year (the table field) follows as <its key>_<year>.
SUMMARY_FIELDS = _kinds("inventory_summary")
FIXED_COLUMNS = tuple(key for key, kind in SUMMARY_FIELDS.items() if kind != "table")
CAPACITY_PREFIX = next(key for key, kind in SUMMARY_FIELDS.items() if kind == "table") + "_"
# Each summary column's kind: text, a whole number (or None) and a number (or None).
TEXT_COLUMNS = tuple(key for key, kind in SUMMARY_FIELDS.items() if kind == "text")
WHOLE_COLUMNS = tuple(key for key, kind in SUMMARY_FIELDS.items() if kind == "whole")
# A progress line's key beside the summary's: the reservoir's workbook (a file name under workbooks/).
WORKBOOK_KEY = "workbook"

_DIGITS = re.compile(r"[0-9]{1,9}")


class Refused(Exception):
    """The command cannot run at all (its message is one Chinese line)."""


@dataclass(frozen=True)
class Reservoir:
    """One reservoir of the inventory: where it comes from and how to read it."""

    key: str  # unique in the run: the workbook's path, or the table's path with the row number
    kind: str  # "workbook" or "row"
    path: str
    row: Mapping[str, str] | None = None
    index: int = 0  # its place in the run, from 0


@dataclass(frozen=True)
class Settings:
    samples: int | None
    seed: int | None
    workbooks_dir: str | None


# ---- reading the inputs


def _numbers(text: str, column: str) -> list[float]:
    """A curve column's numbers, split by the one rule for a list of numbers (tabrix.list_parts)."""
    try:
        return [float(p) for p in tabrix.list_parts(text)]
    except ValueError as error:
        raise ValueError(f"库容曲线列（{column}）必须为以逗号、分号或空格分隔的数字。") from error


def _cell(kind: str | None, key: str, text: str) -> str | list[str]:
    """A cell as the operations take the field of its kind: a list of numbers as its parts, split
    by the one rule for such lists (tabrix.list_parts); a choice's label (as the template's
    drop-down shows it) as its code; any other cell as its text. The operation then reads each
    value by the field's kind (each part of a list as a number) and refuses it naming the field."""
    if kind == "numbers":
        return tabrix.list_parts(text)
    if kind == "choice":
        for code, label in CHOICES.get(key, ()):
            if text == label:
                return code
    return text


def _row_case(row: Mapping[str, str]) -> dict[str, Any]:
    """The case input of one table row, as the importers give it."""
    cells = {k.strip(): v.strip() for k, v in row.items() if k is not None and v is not None and v.strip() != ""}
    missing = [c for c in CURVE_COLUMNS if c not in cells]
    if missing:
        raise ValueError(f"水库表缺少库容曲线列（{'、'.join(missing)}）。")
    case: dict[str, Any] = {
        "project_name": cells.pop(NAME_COLUMN, None),
        "curve": {c: _numbers(cells.pop(c), c) for c in CURVE_COLUMNS},
        "distribution": {c: cells.pop(c) for c in DISTRIBUTION_COLUMNS if c in cells},
        "detanor": {c: cells[c] for c in CASE_COLUMNS if c in cells},
        "uncertainty": {c: _cell(kind, c, cells.pop(c)) for c, kind in UNCERTAINTY_FIELDS.items() if c in cells},
    }
    case["projection"] = {k: _cell(PROJECTION_FIELDS.get(k), k, v) for k, v in cells.items()}
    return case


def _read_case(module: Any, reservoir: Reservoir) -> dict[str, Any]:
    if reservoir.kind == "row":
        assert reservoir.row is not None
        return _row_case(reservoir.row)
    try:
        content = Path(reservoir.path).read_bytes()
    except OSError as error:
        raise ValueError(f"无法读取输入文件：{reservoir.key}（{error.strerror or error}）") from error
    payload = {"content_base64": base64.b64encode(content).decode("ascii")}
    case = dict(module.invoke_secure("io.import-xlsx", payload)["input"])
    if not isinstance(case.get("projection"), Mapping):
        raise ValueError("输入文件没有淤积预测（工作表“淤积预测”）。")
    return case


def _printable(text: str) -> str:
    """A path as text that every file and summary can hold: the bytes of a name that is not
    UTF-8 (surrogates in Python's text of it) as backslash escapes."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


@contextmanager
def _cells_up_to(limit: int) -> Iterator[None]:
    previous = csv.field_size_limit(limit)
    try:
        yield
    finally:
        csv.field_size_limit(previous)


@dataclass(frozen=True)
class _Input:
    path: str  # as given
    key: str  # its text in the summary
    table: bool
    first: int  # the run's index of its first reservoir
    count: int  # its reservoirs: the table's rows, or 1
    origin: str  # the start of its workbooks' names


class _Inventory:
    """The reservoirs of the run, each known by its index; a table is read row by row, and only its
    row count is kept."""

    def __init__(self, paths: Iterable[str]):
        inputs: list[_Input] = []
        first = 0
        seen: set[str] = set()
        for name in paths:
            path = str(Path(name))
            if path in seen:
                raise Refused("同一输入文件给出了两次。")
            seen.add(path)
            table = path.lower().endswith(".csv")
            count = _count_rows(path) if table else 1
            inputs.append(_Input(path, _printable(path), table, first, count, ""))
            first += count
        self.inputs = _with_origins(inputs)
        self.count = first
        self._by_key = {i.key: i for i in self.inputs}

    def index_of(self, source: Any) -> int | None:
        """The index of the reservoir whose source is this text, or None when none of the run is."""
        if not isinstance(source, str):
            return None
        whole = self._by_key.get(source)
        if whole is not None and not whole.table:
            return whole.first
        key, mark, number = source.rpartition("#")
        table = self._by_key.get(key) if mark else None
        if table is None or not table.table or not _DIGITS.fullmatch(number) or number.startswith("0"):
            return None
        row = int(number)
        return table.first + row - 1 if 1 <= row <= table.count else None

    def reservoirs(self) -> Iterator[Reservoir]:
        """Every reservoir in order (a table read again, row by row)."""
        for item in self.inputs:
            if not item.table:
                yield Reservoir(item.key, "workbook", item.path, None, item.first)
                continue
            number = 0
            try:
                with _cells_up_to(MAX_CELL_BYTES), open(item.path, encoding="utf-8-sig", newline="") as handle:
                    for number, row in enumerate(csv.DictReader(handle), start=1):
                        if number > item.count:
                            break
                        yield Reservoir(f"{item.key}#{number}", "row", item.path, row, item.first + number - 1)
            except (OSError, UnicodeDecodeError, csv.Error):
                pass  # the rows not read are the changed table's (below)
            for missing in range(number + 1, item.count + 1):
                yield Reservoir(f"{item.key}#{missing}", "changed", item.path, None, item.first + missing - 1)


def _count_rows(path: str) -> int:
    """The rows of a table (as csv.DictReader gives them); a table that cannot be read is refused
    (its rows cannot be told apart)."""
    key = _printable(path)
    try:
        with _cells_up_to(MAX_CELL_BYTES), open(path, encoding="utf-8-sig", newline="") as handle:
            reader = csv.reader(handle)
            next(reader, None)  # the header
            return sum(1 for row in reader if row)
    except OSError as error:
        raise Refused(f"无法读取水库表：{key}（{error.strerror or error}）") from error
    except UnicodeDecodeError as error:
        raise Refused(f"无法读取水库表：{key}（不是UTF-8文本）") from error
    except csv.Error as error:
        if "field limit" in str(error):
            raise Refused(f"无法读取水库表：{key}（有单元格超过{MAX_CELL_BYTES}字节）") from error
        raise Refused(f"无法读取水库表：{key}（{error}）") from error


def reservoirs_of(paths: Iterable[str]) -> list[Reservoir]:
    """The reservoirs of the given inputs: a workbook is one, a table one per row.
    A table that cannot be read is refused (its rows cannot be told apart)."""
    return list(_Inventory(paths).reservoirs())


# ---- workbook names


def _safe_name(name: str) -> str:
    cleaned = re.sub(r'[\\/:*?"<>|\x00-\x1f\x7f\ud800-\udfff]', "_", name).strip()
    return cleaned or "未命名水库"


def _cut(text: str, budget: int) -> str:
    """The longest start of the text within the budget of UTF-8 bytes (whole characters)."""
    return text.encode("utf-8")[:max(budget, 0)].decode("utf-8", "ignore")


# The longest start of a workbook's name given by its input (the rest is the project's name).
ORIGIN_BYTES = 96


def _with_origins(inputs: list[_Input]) -> list[_Input]:
    """Each input with the start of its workbooks' names: its file's name without the extension,
    bounded, and made unique in input order (a second "t" is "t~2"); a table's rows add "-<row>"."""
    taken: set[str] = set()
    out: list[_Input] = []
    for item in inputs:
        stem = _cut(_safe_name(Path(item.path).stem), ORIGIN_BYTES)
        origin, n = stem, 1
        while _origin_taken(origin, item, out, taken):
            n += 1
            origin = f"{_cut(stem, ORIGIN_BYTES - len(str(n)) - 1)}~{n}"
        taken.add(origin.casefold())
        out.append(_Input(item.path, item.key, item.table, item.first, item.count, origin))
    return out


def _origin_taken(origin: str, item: _Input, placed: list[_Input], taken: set[str]) -> bool:
    """Whether an origin is an earlier input's already, or one of a table's rows ("t-3") is a workbook's."""
    folded = origin.casefold()
    if folded in taken:
        return True
    if item.table:  # its rows' "<origin>-<n>" against the workbooks' origins
        return any(t.startswith(folded + "-") and t[len(folded) + 1:].isdigit() and
                   1 <= int(t[len(folded) + 1:]) <= item.count for t in taken)
    head, mark, number = folded.rpartition("-")
    return bool(mark) and number.isdigit() and any(
        o.table and o.origin.casefold() == head and 1 <= int(number) <= o.count for o in placed)


class _WorkbookNames:
    """The workbooks' file names of the run: bounded, their ending kept, unique (ignoring case)."""

    def __init__(self) -> None:
        self._taken: set[str] = set()

    def take(self, name: str) -> None:
        self._taken.add(name.casefold())

    def place(self, origin: str, exported: str) -> str:
        stem = _safe_name(f"{origin}-{exported}")
        head, mark, tail = exported.rpartition("-")
        ending = f"-{_safe_name(tail)}" if mark and head else Path(exported).suffix
        if not stem.endswith(ending):
            ending = ".xlsx"
            stem = stem if stem.lower().endswith(ending) else stem + ending
        body = stem[:len(stem) - len(ending)]
        n = 1
        while True:
            mark = "" if n == 1 else f"~{n}"
            name = _cut(body, MAX_NAME_BYTES - len((mark + ending).encode("utf-8"))) + mark + ending
            if name.casefold() not in self._taken:
                self.take(name)
                return name
            n += 1


def _write_workbook(folder: Path, name: str, content: bytes) -> None:
    """The workbook written whole or not at all (a file of its own first, then renamed)."""
    folder.mkdir(parents=True, exist_ok=True)
    partial = folder / f".{os.getpid()}.partial"
    try:
        partial.write_bytes(content)
        os.replace(partial, folder / name)
    except BaseException:
        partial.unlink(missing_ok=True)
        raise


# ---- one reservoir


def _message(error: BaseException) -> str:
    text = " ".join(str(error).split())
    return text or type(error).__name__


def project_reservoir(reservoir: Reservoir, settings: Settings) -> dict[str, Any]:
    """The summary row of one reservoir; a failure is the row's error. Runs in
    a worker (a pool process or a Dask worker), and imports the plug-in there."""
    return _project(reservoir, settings)[0]


def _project(reservoir: Reservoir, settings: Settings) -> tuple[dict[str, Any], tuple[str, bytes] | None]:
    """The row of one reservoir, with its workbook (exported file name and content) when asked for."""
    row: dict[str, Any] = {"name": None, "source": reservoir.key, "error": ""}
    workbook = None
    try:
        if reservoir.kind == "changed":
            raise ValueError("水库表在计算期间被改动，此行已无法读取。")
        import _corvane

        module = _corvane.create_module()
        case = _read_case(module, reservoir)
        row["name"] = case.get("project_name") or None
        options = dict(case.get("uncertainty") or {})
        if settings.samples is not None:
            options["samples"] = settings.samples
        if settings.seed is not None:
            options["seed"] = settings.seed
        options["threads"] = 1  # the reservoirs run in parallel, not their samples
        projection = module.invoke_secure("sedimentation.projection", case)
        spread = module.invoke_secure("sedimentation.projection-uncertainty", {**case, "uncertainty": options})
        p = projection["projection"]
        u = spread["uncertainty"]
        row["name"] = projection["project_name"]
        row.update(
            initial_capacity_wan_m3=p["initial_capacity_wan_m3"],
            half_life_p5=u["half_life_year"]["P5"],
            half_life_p50=u["half_life_year"]["P50"],
            half_life_p95=u["half_life_year"]["P95"],
            half_life_year=p["half_life_year"],
            full_year=p["full_year"],
            dead_storage_year=p["dead_storage_year"],
            no_half_life_share=u["no_half_life_share"],
            samples=u["samples"],
        )
        by_year = {r["year"]: r for r in p["rows"]}
        for report in p["reports"]:
            row[f"{CAPACITY_PREFIX}{report['year']}"] = by_year[report["year"]]["remaining_capacity_wan_m3"]
        if settings.workbooks_dir is not None:
            result = {**projection, "uncertainty": u}
            exported = module.invoke_secure(
                "io.export-xlsx", {"project_name": row["name"], "input": case, "result": result})
            workbook = (exported["filename"], base64.b64decode(exported["content_base64"]))
    except Exception as error:  # a reservoir's failure is its row, never the run's end
        row["error"] = _message(error)
        workbook = None
    return row, workbook


def project_batch(reservoirs: list[Reservoir], settings: Settings) -> list[tuple[int, dict[str, Any], Any]]:
    """The rows of a batch of reservoirs (one task of a worker), each with its index and workbook."""
    return [(r.index, *_project(r, settings)) for r in reservoirs]


# ---- running on a pool or a cluster


class _Progress:
    """A one-line progress bar on stderr."""

    def __init__(self, total: int, enabled: bool):
        self.total, self.done, self.failed, self.enabled = total, 0, 0, enabled
        self.start = time.monotonic()
        self._shown = -1.0
        self._show()

    def advance(self, failed: bool) -> None:
        self.done += 1
        self.failed += int(failed)
        self._show()

    def _show(self) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if self.done < self.total and now - self._shown < 0.1:
            return  # at most ten lines a second, whatever the pace
        self._shown = now
        width = 30
        filled = width * self.done // self.total if self.total else width
        sys.stderr.write(f"\r[{'#' * filled}{'-' * (width - filled)}] {self.done}/{self.total} 座水库"
                         f"，失败 {self.failed}，用时 {now - self.start:.0f} s")
        if self.done == self.total:
            sys.stderr.write("\n")
        sys.stderr.flush()


def _batches(todo: Iterator[Reservoir], remaining: int, workers: int) -> Iterator[list[Reservoir]]:
    """Batches of a share of what is left (guided: large while much is left, one by one at the
    end, so that the workers finish together), at most MAX_BATCH each."""
    while True:
        size = max(1, min(MAX_BATCH, remaining // (4 * workers)))
        batch = list(islice(todo, size))
        if not batch:
            return
        remaining -= len(batch)
        yield batch


_Result = tuple[int, dict[str, Any], Any]


def _lost(batch: list[Reservoir], error: BaseException) -> list[_Result]:
    if isinstance(error, BrokenProcessPool):
        detail = "进程池中的计算进程意外终止（可能内存不足或被结束）"
    else:
        detail = _message(error) if re.search(r"[\u4e00-\u9fff]", str(error)) else type(error).__name__
    return [(r.index, {"name": None, "source": r.key, "error": f"计算进程异常退出：{detail}"}, None) for r in batch]


def _run_pool(batches: Iterator[list[Reservoir]], settings: Settings, jobs: int) -> Iterator[_Result]:
    """The rows of every batch on a local process pool, a bounded number of batches in flight. When a
    worker dies, the pool starts again and the batches it took run one reservoir at a time, so that
    only the reservoir that ends its worker fails."""
    pool = ProcessPoolExecutor(max_workers=jobs)
    suspects: list[Reservoir] = []
    pending: dict[Any, list[Reservoir]] = {}

    def restart() -> None:
        nonlocal pool
        for batch in pending.values():
            suspects.extend(batch)
        pending.clear()
        pool.shutdown(wait=True, cancel_futures=True)
        pool = ProcessPoolExecutor(max_workers=jobs)

    try:
        while True:
            while suspects and not pending:  # alone, so that a death tells which one it was
                batch = [suspects.pop(0)]
                try:
                    future = pool.submit(project_batch, batch, settings)
                except BrokenProcessPool:  # broken before it ran: not its fault
                    suspects.insert(0, batch[0])
                    restart()
                    continue
                try:
                    results = future.result()
                except BrokenProcessPool as error:
                    yield from _lost(batch, error)
                    restart()
                except Exception as error:
                    yield from _lost(batch, error)
                else:
                    yield from results
            broken = False
            while not broken and len(pending) < jobs * BATCHES_PER_WORKER:
                batch = next(batches, None)
                if batch is None:
                    break
                try:
                    pending[pool.submit(project_batch, batch, settings)] = batch
                except BrokenProcessPool:
                    suspects.extend(batch)
                    broken = True
            if not pending and not broken:
                if suspects:
                    continue
                return
            done = wait(pending, return_when=FIRST_COMPLETED)[0] if pending else set()
            for future in done:
                batch = pending.pop(future)
                try:
                    results = future.result()
                except BrokenProcessPool:
                    broken = True
                    suspects.extend(batch)
                except Exception as error:
                    yield from _lost(batch, error)
                else:
                    yield from results
            if broken:
                restart()
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def _dask() -> Any:
    """dask.distributed, or the refusal that names the extra to install."""
    try:
        import dask.distributed
    except ImportError as error:
        raise Refused("使用Dask须安装可选组件：pip install 'corvane-sedimentation[inventory]'。") from error
    return dask.distributed


def _receive(connection: socket.socket, size: int, deadline: float) -> bytes:
    data = b""
    while len(data) < size:
        connection.settimeout(max(deadline - time.monotonic(), 0.001))
        piece = connection.recv(size - len(data))
        if not piece:
            raise ConnectionResetError(errno.ECONNRESET, "closed")
        data += piece
    return data


def _probe_scheduler(address: str) -> None:
    """Refuses, within SCHEDULER_TIMEOUT, an address where no Dask scheduler answers. A scheduler
    speaks first on a TCP connection: its greeting is a few small frames, each announced by its
    length (8 bytes); another program (a web server, say) waits for a request, or answers with text."""
    from distributed.comm.addressing import parse_address, parse_host_port

    refused = f"无法连接Dask调度器：{address}"
    try:
        scheme, location = parse_address(address)
        if scheme != "tcp":
            return  # the client's own connection, bounded by its timeout
        host, port = parse_host_port(location)
    except (ValueError, TypeError) as error:
        raise Refused(f"{refused}（地址无效，应为 tcp://主机:端口）") from error
    deadline = time.monotonic() + SCHEDULER_TIMEOUT
    try:
        with socket.create_connection((host, port), timeout=SCHEDULER_TIMEOUT) as connection:
            (length,) = struct.unpack("<Q", _receive(connection, 8, deadline))
            if not 16 <= length <= 1 << 20:
                raise Refused(f"{refused}（该端口的程序不是Dask调度器）")
            body = _receive(connection, length, deadline)
            (frames,) = struct.unpack_from("<Q", body)
            if not 1 <= frames <= 64 or 8 * (frames + 1) > length:
                raise Refused(f"{refused}（该端口的程序不是Dask调度器）")
    except socket.timeout as error:
        raise Refused(f"{refused}（{SCHEDULER_TIMEOUT} s内没有应答，该端口的程序不是Dask调度器）") from error
    except ConnectionRefusedError as error:
        raise Refused(f"{refused}（该端口没有程序在监听）") from error
    except ConnectionResetError as error:
        raise Refused(f"{refused}（连接被对方关闭，该端口的程序不是Dask调度器）") from error
    except socket.gaierror as error:
        raise Refused(f"{refused}（找不到主机）") from error
    except OSError as error:
        raise Refused(f"{refused}（{error.strerror or error}）") from error


@contextmanager
def _scheduler_client(scheduler: str) -> Iterator[Any]:
    distributed = _dask()
    _probe_scheduler(scheduler)
    try:
        client = distributed.Client(scheduler, timeout=min(DASK_START_TIMEOUT, SCHEDULER_TIMEOUT * 2))
    except (OSError, TimeoutError) as error:
        raise Refused(f"无法连接Dask调度器：{scheduler}（{_message(error)}）") from error
    except Exception as error:
        raise Refused(f"无法连接Dask调度器：{scheduler}（连接失败：{type(error).__name__}）") from error
    with client:
        yield client


class _LocalCluster:
    """A local Dask cluster that starts in the background while the run reads its inputs, whose work
    starts with its first worker (the others join as they come up), and that closes while the
    summary is written and after the run has returned (its results are written by then)."""

    def __init__(self, workers: int):
        self.cluster: Any = None
        self.client: Any = None
        self._error: BaseException | None = None
        self._closing: threading.Thread | None = None
        self._starting = threading.Thread(target=self._start, args=(workers,), name="inventory-cluster-start",
                                          daemon=True)
        self._starting.start()

    def _start(self, workers: int) -> None:
        try:
            # The helper that forks the cluster loads Dask while this process does.
            forker = _forker() if FORKED_CLUSTERS else None
            distributed = _dask()
            # Its own processes' log lines (a heartbeat cut short while the cluster closes) stay quiet:
            # a reservoir's failure is its row. Every port is the system's choice (the scheduler's
            # web server included: others may run on the machine), on 127.0.0.1 only; each worker
            # imports the plug-in before it takes work.
            if forker is not None:
                self.cluster = _ForkedCluster(forker, workers)
            else:
                self.cluster = distributed.LocalCluster(
                    n_workers=0, threads_per_worker=1, processes=True, host="127.0.0.1", scheduler_port=0,
                    dashboard_address=LOCAL_HTTP, timeout=DASK_START_TIMEOUT, silence_logs=logging.CRITICAL,
                    preload=[_WORKER_SETUP], config=_worker_config())
                self.cluster.scale(workers)
            self.client = distributed.Client(self.cluster.scheduler_address, timeout=DASK_START_TIMEOUT)
            self.client.wait_for_workers(1, timeout=DASK_START_TIMEOUT)
        except BaseException as error:
            self._error = error

    def ready(self) -> Any:
        """The client, once the first worker is up; refuses a cluster that did not start."""
        self._starting.join()
        if self._error is not None:
            error, self._error = self._error, None  # the run's close ends what did start
            if isinstance(error, Refused):
                raise error
            if isinstance(error, (OSError, TimeoutError)):
                raise Refused(f"本地Dask集群未能在{DASK_START_TIMEOUT} s内启动计算进程。") from error
            detail = _message(error) if re.search(r"[\u4e00-\u9fff]", str(error)) else type(error).__name__
            raise Refused(f"本地Dask集群未能启动（{detail}）") from error
        return self.client

    def _close(self) -> None:
        try:
            if self.client is not None:
                self.client.close()
        finally:
            if self.cluster is not None:
                self.cluster.close()

    def close_soon(self) -> None:
        """Closes the cluster in the background, without waiting for it (the interpreter waits for
        it before it exits)."""
        if self._closing is None:
            self._closing = threading.Thread(target=self._close_started, name="inventory-cluster-close")
            with _CLOSING_LOCK:
                _CLOSING.append(self._closing)
            self._closing.start()

    def _close_started(self) -> None:
        try:
            self._starting.join()
            self._close()
        finally:
            with _CLOSING_LOCK:
                _CLOSING.remove(threading.current_thread())

    def close(self) -> None:
        """Closes the cluster and waits for it, unless it is closing already in the background (a
        run that failed leaves nothing running)."""
        if self._closing is None:
            self._starting.join()
            self._close()


# The local clusters still closing in the background.
_CLOSING: list[threading.Thread] = []
_CLOSING_LOCK = threading.Lock()


def _settle() -> None:
    """Waits until every local cluster of the earlier runs has closed."""
    with _CLOSING_LOCK:
        closing = list(_CLOSING)
    for thread in closing:
        thread.join()


class _ForkedCluster:
    """A local Dask cluster whose scheduler and workers the helper process forks (see _Forker)."""

    def __init__(self, forker: "_Forker", workers: int):
        self.forker = forker
        reply = forker.request(("start", workers, _worker_config(), LOCAL_HTTP), DASK_START_TIMEOUT)
        if reply[0] != "started":
            raise RuntimeError(reply[1])
        self.key, self.scheduler_address = reply[1], reply[2]

    def close(self) -> None:
        try:
            self.forker.request(("stop", self.key), 2 * STOP_GRACE)
        except (OSError, EOFError, TimeoutError):
            pass  # the helper has ended, and its clusters' processes with it


# The environment of the helper process: numerical libraries without thread pools, so that it has
# one thread when it forks (the workers run one reservoir at a time, on one thread).
_ONE_THREAD = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
# What the helper process runs: it takes the main process's module path first.
_FORKER_CODE = ("import sys; from multiprocessing.connection import Connection; connection = Connection({fd}); "
                "sys.path[:] = connection.recv(); from sediment_backend import inventory; "
                "inventory._forker_main(connection)")


class _Forker:
    """The helper process that forks the local clusters' schedulers and workers: a Python of its
    own, with one thread, that loads Dask and the plug-in once, so that a cluster's processes start
    in milliseconds. (The main process itself is not forked: it may run threads, and a fork copies
    the locks they hold.) It lives as long as the process that started it: it ends, and its clusters
    with it, when its end of the connection closes."""

    def __init__(self) -> None:
        from multiprocessing.connection import Connection
        from multiprocessing.spawn import get_executable

        mine, theirs = socket.socketpair()
        with mine, theirs:
            self.process = subprocess.Popen(
                [get_executable(), "-c", _FORKER_CODE.format(fd=theirs.fileno())], pass_fds=[theirs.fileno()],
                stdin=subprocess.DEVNULL, env={**os.environ, **_ONE_THREAD})
            self.connection = Connection(os.dup(mine.fileno()))
        self._lock = threading.Lock()
        self._started = False
        try:
            self.connection.send(sys.path)
        except BaseException:
            self.end(kill=True)
            raise

    def _reply(self, timeout: float) -> Any:
        if not self.connection.poll(timeout):
            raise TimeoutError("no reply")
        return self.connection.recv()

    def request(self, message: tuple[Any, ...], timeout: float) -> Any:
        """The helper's reply to a message (once it has loaded what it forks); one that does not come
        in time ends the helper (a late reply would be taken for the next message's)."""
        with self._lock:
            try:
                if not self._started:
                    ready = self._reply(DASK_START_TIMEOUT)
                    if ready[0] != "ready":
                        return ready
                    self._started = True
                self.connection.send(message)
                return self._reply(timeout)
            except BaseException:
                self.end(kill=True)
                raise

    def alive(self) -> bool:
        return not self.connection.closed and self.process.poll() is None

    def end(self, kill: bool = False) -> None:
        """Ends the helper: its clusters' processes end with it (killed when the helper is, since
        they die with their parent)."""
        if not self.connection.closed:
            self.connection.close()
        try:
            self.process.wait(0 if kill else 2 * STOP_GRACE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


_FORKER: _Forker | None = None
_FORKER_LOCK = threading.Lock()


def _forker() -> _Forker:
    """The helper process, started with the first local cluster (or again, when it has ended)."""
    global _FORKER
    with _FORKER_LOCK:
        if _FORKER is None or not _FORKER.alive():
            if _FORKER is not None:
                _FORKER.end(kill=True)
                _FORKER = None
            _FORKER = _Forker()
        return _FORKER


@atexit.register
def _end_forker() -> None:
    with _FORKER_LOCK:
        if _FORKER is not None:
            _FORKER.end()


@dataclass
class _Forked:
    """A cluster of the helper process: its scheduler, its workers (with when each started) and the
    folder they work in."""

    scheduler: int
    address: str
    config: dict[str, Any]
    folder: str
    workers: dict[int, float]


def _forker_main(connection: Any) -> None:
    """The helper process: forks each cluster it is asked for, starts a worker in the place of one
    that ended after it had run a while (as a nanny would), and ends every cluster's processes when
    asked to, or when the main process has gone."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is the main process's: it closes the clusters
    try:
        import distributed  # noqa: F401
    except ImportError:
        connection.send(("failed", "无法加载dask.distributed"))
        return
    try:
        dask_setup(None)
        _list_fields()
    except Exception:
        pass  # a reservoir's row tells what failed
    for name in ("distributed", "asyncio", "tornado"):
        logging.getLogger(name).setLevel(logging.CRITICAL)  # a reservoir's failure is its row
    own = connection.fileno()
    clusters: dict[int, _Forked] = {}
    serial = 0
    try:
        connection.send(("ready",))
        while True:
            if connection.poll(0.2):
                message = connection.recv()
                if message[0] == "start":
                    serial += 1
                    cluster = _fork_cluster(own, *message[1:])
                    if cluster is None:
                        connection.send(("failed", "调度器未能启动"))
                    else:
                        clusters[serial] = cluster
                        connection.send(("started", serial, cluster.address))
                elif message[0] == "stop":
                    cluster = clusters.pop(message[1], None)
                    if cluster is not None:
                        _stop_cluster(cluster)
                    connection.send(("stopped",))
            _replace_ended(own, clusters)
    except (EOFError, OSError):
        pass  # the main process has gone
    finally:
        for cluster in clusters.values():
            _stop_cluster(cluster)


def _fork(own: int, target: Callable[..., None], *args: Any) -> int:
    """A child of the helper process that runs the target and exits; it dies with the helper."""
    parent = os.getpid()
    pid = os.fork()
    if pid:
        return pid
    code = 1
    try:
        os.close(own)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        try:
            import ctypes

            ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
        except (OSError, AttributeError):
            pass
        if os.getppid() == parent:
            target(*args)
            code = 0
    finally:
        os._exit(code)


def _fork_cluster(own: int, workers: int, config: dict[str, Any], http: str) -> _Forked | None:
    read, write = os.pipe()
    scheduler = _fork(own, _serve_scheduler, read, write, config, http)
    os.close(write)
    address = b""
    deadline = time.monotonic() + DASK_START_TIMEOUT
    while time.monotonic() < deadline and select.select([read], [], [], deadline - time.monotonic())[0]:
        piece = os.read(read, 4096)
        if not piece:
            break
        address += piece
    os.close(read)
    folder = tempfile.mkdtemp(prefix="inventory-dask-")
    cluster = _Forked(scheduler, address.decode(), config, folder, {})
    if not address:
        _stop_cluster(cluster)
        return None
    for _ in range(workers):
        cluster.workers[_fork(own, _serve_worker, cluster.address, config, folder)] = time.monotonic()
    return cluster


def _ended(pid: int) -> bool:
    """Whether a child of the helper has ended (it is reaped then)."""
    try:
        return os.waitpid(pid, os.WNOHANG)[0] == pid
    except ChildProcessError:
        return True


def _replace_ended(own: int, clusters: Mapping[int, _Forked]) -> None:
    for cluster in clusters.values():
        for pid, started in list(cluster.workers.items()):
            if _ended(pid):
                del cluster.workers[pid]
                if time.monotonic() - started >= RESTART_AFTER:
                    cluster.workers[_fork(own, _serve_worker, cluster.address, cluster.config, cluster.folder)] = (
                        time.monotonic())


def _stop_cluster(cluster: _Forked) -> None:
    """Ends a cluster's processes (killed when they do not end in time) and removes their folder."""
    pids = {cluster.scheduler, *cluster.workers}
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + STOP_GRACE
    while pids:
        pids = {pid for pid in pids if not _ended(pid)}
        if pids and time.monotonic() > deadline:
            for pid in pids:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            break
        time.sleep(0.005)
    shutil.rmtree(cluster.folder, ignore_errors=True)


def _serve_scheduler(read: int, write: int, config: dict[str, Any], http: str) -> None:
    """A forked cluster's scheduler, on a port of the system's choice on 127.0.0.1 (written to the
    pipe once it listens)."""
    import asyncio

    import dask.config
    from distributed import Scheduler

    os.close(read)
    dask.config.update(dask.config.config, config)  # over its own defaults

    async def serve() -> None:
        async with Scheduler(host="127.0.0.1", port=0, dashboard_address=http) as scheduler:
            os.write(write, scheduler.address.encode())
            os.close(write)
            await scheduler.finished()

    asyncio.run(serve())


def _serve_worker(address: str, config: dict[str, Any], folder: str) -> None:
    """A forked cluster's worker: one thread, on 127.0.0.1."""
    import asyncio

    import dask.config
    from distributed import Worker

    dask.config.update(dask.config.config, config)  # over its own defaults

    async def serve() -> None:
        async with Worker(address, nthreads=1, host="127.0.0.1", dashboard_address="127.0.0.1:0",
                          local_directory=folder) as worker:
            await worker.finished()

    asyncio.run(serve())


def _worker_config() -> dict[str, Any]:
    """Dask's settings for a local cluster's workers: those in force, without what costs a worker
    its time between tasks and tells nothing here (the statistical profiler sampling every thread
    100 times a second, the event loop's health checked 50 times a second)."""
    import dask.config

    return dask.config.merge(dask.config.config, {"distributed": {
        "worker": {"profile": {"enabled": False}},
        "admin": {"tick": {"interval": "1s", "limit": "30s"}},
    }})


def dask_setup(worker: Any) -> None:
    """A local cluster's worker loads the plug-in while it starts, not with its first reservoir (a
    plug-in that cannot be loaded is each reservoir's error, as on the pool)."""
    try:
        import numpy  # noqa: F401

        import _corvane  # noqa: F401
    except ImportError:
        pass


def _workers_of(client: Any) -> int:
    """The workers a Dask cluster has now (at least one, for one that is still starting)."""
    return max(len(client.scheduler_info(n_workers=-1).get("workers", ())), 1)


def _run_dask(client: Any, batches: Iterator[list[Reservoir]], settings: Settings, workers: int) -> Iterator[_Result]:
    """The rows of every batch on a Dask cluster, a bounded number of batches in flight (a few per
    worker the cluster has, or is to have, which may change while it runs)."""
    distributed = _dask()
    owner: dict[str, list[Reservoir]] = {}
    serial = 0

    def submit(batch: list[Reservoir]) -> Any:
        nonlocal serial
        serial += 1
        future = client.submit(project_batch, batch, settings, key=f"reservoirs-{serial}", pure=False)
        owner[future.key] = batch
        return future

    def room() -> int:
        return max(_workers_of(client), workers) * BATCHES_PER_WORKER

    # The results come with their futures, gathered by the client's own thread meanwhile.
    flight = distributed.as_completed(with_results=True, raise_errors=False)
    limit = room()
    for batch in islice(batches, limit):
        flight.add(submit(batch))
    checked = time.monotonic()
    for future, result in flight:
        batch = owner.pop(future.key)
        if future.status == "finished" and isinstance(result, list):
            yield from result
        else:  # the worker itself was lost
            yield from _lost(batch, result if isinstance(result, BaseException) else RuntimeError(future.status))
        future.release()
        if time.monotonic() - checked > 1.0:
            limit, checked = room(), time.monotonic()
        while flight.count() < limit:
            batch = next(batches, None)
            if batch is None:
                break
            flight.add(submit(batch))


# ---- the progress file and the summary


def _number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _whole(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _record(line: bytes, inventory: _Inventory) -> tuple[int, dict[str, Any]] | None:
    """The reservoir and row of a progress line when it is a complete, well-typed record of one
    of the run's reservoirs (else None: that reservoir runs again)."""
    try:
        row = json.loads(line)
    except (ValueError, RecursionError):
        return None  # a line cut short by an interrupted run, or not a record at all
    if not isinstance(row, dict):
        return None
    index = inventory.index_of(row.get("source"))
    if index is None or not isinstance(row.get("error"), str):
        return None
    if row["error"]:
        return index, row  # a failure, run again
    if not isinstance(row.get("name"), str) or not row["name"]:
        return None
    for key, value in row.items():
        if key in ("name", "source", "error"):
            continue
        if key == WORKBOOK_KEY:
            ok = isinstance(value, str) and value == _safe_name(value) and len(value.encode("utf-8")) <= MAX_NAME_BYTES
        elif key in WHOLE_COLUMNS:
            ok = value is None or _whole(value)
        elif key in FIXED_COLUMNS:
            ok = value is None or _number(value)
        elif key.startswith(CAPACITY_PREFIX):
            ok = _DIGITS.fullmatch(key[len(CAPACITY_PREFIX):]) is not None and _number(value)
        else:
            ok = False
        if not ok:
            return None
    if any(key not in row for key in FIXED_COLUMNS) or not _whole(row["samples"]) or row["samples"] < 1:
        return None
    share = row["no_half_life_share"]
    if not _number(share) or not 0 <= share <= 1 or not _number(row["initial_capacity_wan_m3"]):
        return None
    return index, row


def _capacity_years(row: Mapping[str, Any]) -> Iterator[int]:
    return (int(k[len(CAPACITY_PREFIX):]) for k in row if k.startswith(CAPACITY_PREFIX))


class _Log:
    """The progress file: the run's finished reservoirs, where the summary reads them back from
    (the main process keeps only each reservoir's place in it)."""

    def __init__(self, path: Path, inventory: _Inventory, resume: bool):
        self.path = path
        self.places = array("q", [-1]) * inventory.count
        self.years: set[int] = set()
        self.workbooks: list[str] = []
        self.failed = 0
        try:
            self.handle = open(path, "a+b" if resume else "w+b")
            if resume:
                self._read(inventory)
        except OSError as error:
            raise Refused(f"无法写入进度文件：{_printable(str(path))}（{error.strerror or error}）") from error

    def _read(self, inventory: _Inventory) -> None:
        handle = self.handle
        handle.seek(0)
        place, last = 0, b"\n"
        while True:
            line = handle.readline(MAX_PROGRESS_LINE)
            if not line:
                break
            if not line.endswith(b"\n"):
                while (rest := handle.readline(MAX_PROGRESS_LINE)) and not line.endswith(b"\n"):
                    line = rest  # an overlong line: skipped to its end
                last = line[-1:]
                place = handle.tell()
                continue
            found = _record(line, inventory)
            if found is not None:
                index, row = found
                self.places[index] = -1 if row["error"] else place
                if not row["error"]:
                    self.years.update(_capacity_years(row))
                    if WORKBOOK_KEY in row:
                        self.workbooks.append(row[WORKBOOK_KEY])
            place, last = handle.tell(), line[-1:]
        handle.seek(0, os.SEEK_END)
        if handle.tell() > 0 and last != b"\n":
            handle.write(b"\n")  # after a line an interrupted run cut short

    def done(self, index: int) -> bool:
        return self.places[index] >= 0

    def add(self, index: int, row: Mapping[str, Any]) -> None:
        self.handle.seek(0, os.SEEK_END)
        place = self.handle.tell()
        self.handle.write(json.dumps(row, ensure_ascii=False).encode("utf-8", "backslashreplace") + b"\n")
        self.handle.flush()
        self.places[index] = place
        self.years.update(_capacity_years(row))
        self.failed += bool(row.get("error"))

    def rows(self) -> "_Rows":
        return _Rows(self)


class _Rows:
    """The run's rows in input order, read back from the progress file each time they are iterated."""

    def __init__(self, log: _Log):
        self._log = log

    def __len__(self) -> int:
        return len(self._log.places)

    def __iter__(self) -> Iterator[dict[str, Any]]:
        handle = self._log.handle
        handle.flush()
        for place in self._log.places:
            handle.seek(place)
            yield json.loads(handle.readline())
        handle.seek(0, os.SEEK_END)


def summary_columns(rows: Iterable[Mapping[str, Any]], years: Iterable[int] | None = None) -> list[str]:
    if years is None:
        years = {year for row in rows for year in _capacity_years(row)}
    return list(FIXED_COLUMNS) + [f"{CAPACITY_PREFIX}{y}" for y in sorted(years)]


def _csv_cell(value: Any) -> Any:
    if value is None:
        return ""
    if isinstance(value, str) and value.startswith(FORMULA_STARTS):
        return "'" + value  # text, not a formula, to a spreadsheet
    return value


def write_summary(out: Path, rows: Iterable[Mapping[str, Any]], columns: list[str] | None = None) -> list[Path]:
    """Writes the CSV and, with pyarrow, the Parquet summary from the same rows (iterated once for
    each), each into a file of its own that replaces the old one only when both are complete;
    returns the files written. Without pyarrow an older Parquet summary is removed."""
    if columns is None:
        rows = list(rows)
        columns = summary_columns(rows)
    targets = [out / SUMMARY_CSV]
    partial = [out / f".{SUMMARY_CSV}.partial"]
    try:
        import pyarrow  # noqa: F401
        import pyarrow.parquet  # noqa: F401
    except ImportError:
        with_parquet = False
    else:
        with_parquet = True
        targets.append(out / SUMMARY_PARQUET)
        partial.append(out / f".{SUMMARY_PARQUET}.partial")
    try:
        with open(partial[0], "w", encoding="utf-8-sig", newline="", errors="backslashreplace") as handle:
            writer = csv.DictWriter(handle, fieldnames=columns, extrasaction="ignore")
            writer.writeheader()
            for row in rows:
                writer.writerow({k: _csv_cell(row.get(k)) for k in columns})
        if with_parquet:
            _write_parquet(partial[1], rows, columns)
        for source, target in zip(partial, targets):
            os.replace(source, target)
    except OSError as error:
        raise Refused(f"无法写入汇总表：{_printable(str(out))}（{error.strerror or error}）") from error
    finally:
        for path in partial:
            path.unlink(missing_ok=True)
    if not with_parquet:
        try:
            (out / SUMMARY_PARQUET).unlink(missing_ok=True)  # it would be an older run's
        except OSError:
            pass
    return targets


def _write_parquet(path: Path, rows: Iterable[Mapping[str, Any]], columns: list[str]) -> None:
    import pyarrow as pa
    import pyarrow.parquet as pq

    def kind(column: str) -> Any:
        return pa.string() if column in TEXT_COLUMNS else pa.int64() if column in WHOLE_COLUMNS else pa.float64()

    schema = pa.schema([(c, kind(c)) for c in columns])
    try:
        with pq.ParquetWriter(path, schema) as writer:
            iterator = iter(rows)
            while piece := list(islice(iterator, PARQUET_ROWS)):
                writer.write_table(pa.Table.from_pylist([{c: r.get(c) for c in columns} for r in piece], schema))
    except (pa.ArrowException, ValueError, TypeError, OverflowError, UnicodeError) as error:
        if isinstance(error, OSError):
            raise
        raise Refused(f"无法写入Parquet汇总表：{_printable(str(path.parent))}（汇总数据无法按列类型写出）") from error


# ---- the run


@contextmanager
def _locked(out: Path) -> Iterator[None]:
    """Holds the output directory's lock for the run; refuses while another run holds it."""
    path = out / LOCK
    try:
        handle = open(path, "a+b")
    except OSError as error:
        raise Refused(f"无法写入输出目录：{_printable(str(out))}（{error.strerror or error}）") from error
    try:
        try:
            if os.name == "nt":
                import msvcrt

                msvcrt.locking(handle.fileno(), msvcrt.LK_NBLCK, 1)
            else:
                import fcntl

                fcntl.flock(handle.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            if error.errno in (errno.EAGAIN, errno.EACCES, errno.EWOULDBLOCK, errno.EDEADLK):
                raise Refused(f"输出目录正被另一次清单计算使用：{_printable(str(out))}（等它结束后再运行，"
                              f"或换一个输出目录）") from error
            # A file system without locks: the run goes on unguarded.
        yield
    finally:
        handle.close()


@dataclass
class _Outcome:
    count: int
    failed: int
    rows: Callable[[], list[dict[str, Any]]]


def _run(inputs: list[str], out: Path, *, jobs: int | None, scheduler: str | None, dask_local: int | None,
         samples: int | None, seed: int | None, workbooks: bool, resume: bool, progress: bool,
         keep_rows: bool) -> _Outcome:
    with ExitStack() as stack:
        # A local cluster starts while the inputs are read and the output directory is prepared.
        local = _LocalCluster(dask_local) if dask_local is not None else None
        if local is not None:
            stack.callback(local.close)
        inventory = _Inventory(inputs)
        if scheduler is not None or dask_local is not None:
            _dask()  # refused before anything is written
        # An existing cluster first: a scheduler that cannot be reached leaves everything as it was.
        client = stack.enter_context(_scheduler_client(scheduler)) if scheduler is not None else None
        try:
            out.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            raise Refused(f"无法创建输出目录：{_printable(str(out))}（{error.strerror or error}）") from error
        stack.enter_context(_locked(out))
        log = _Log(out / PROGRESS, inventory, resume)
        stack.callback(log.handle.close)
        names = _WorkbookNames()
        for name in log.workbooks:
            names.take(name)
        todo = sum(1 for i in range(inventory.count) if not log.done(i))
        settings = Settings(samples, seed, str(out / WORKBOOKS) if workbooks else None)
        bar = _Progress(todo, progress)
        if todo:
            pending = (r for r in inventory.reservoirs() if not log.done(r.index))
            if local is not None:
                client = local.ready()
            workers = (dask_local if dask_local is not None else _workers_of(client) if client is not None
                       else jobs or os.cpu_count() or 1)
            batches = _batches(pending, todo, workers)
            results = _run_dask(client, batches, settings, workers) if client is not None else _run_pool(
                batches, settings, workers)
            for index, row, workbook in results:
                if workbook is not None and not row["error"]:
                    name = names.place(_origin_of(inventory, index), workbook[0])
                    try:
                        _write_workbook(out / WORKBOOKS, name, workbook[1])
                        row[WORKBOOK_KEY] = name
                    except OSError as error:
                        row["error"] = f"无法写入工作簿：{name}（{error.strerror or error}）"
                try:
                    log.add(index, row)
                except OSError as error:
                    raise Refused(f"无法写入进度文件：{_printable(str(log.path))}（{error.strerror or error}）"
                                  ) from error
                bar.advance(bool(row.get("error")))
        if local is not None:
            local.close_soon()  # every result is written
        rows = log.rows()
        write_summary(out, rows, summary_columns((), log.years))
        failed = sum(1 for row in rows if row.get("error")) if resume else log.failed
        kept = list(rows) if keep_rows else []
    return _Outcome(inventory.count, failed, lambda: kept)


def _origin_of(inventory: _Inventory, index: int) -> str:
    """The start of the workbook's name of the reservoir at an index."""
    for item in inventory.inputs:
        if item.first <= index < item.first + item.count:
            return item.origin if not item.table else f"{item.origin}-{index - item.first + 1}"
    raise IndexError(index)


def run_inventory(inputs: list[str], out: Path, *, jobs: int | None = None, scheduler: str | None = None,
                  dask_local: int | None = None, samples: int | None = None, seed: int | None = None,
                  workbooks: bool = False, resume: bool = False, progress: bool = True) -> list[dict[str, Any]]:
    """Runs the inventory and writes its summary; returns the rows in input order."""
    return _run(inputs, out, jobs=jobs, scheduler=scheduler, dask_local=dask_local, samples=samples, seed=seed,
                workbooks=workbooks, resume=resume, progress=progress, keep_rows=True).rows()


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m sediment_backend.inventory",
                                     description="Sediment projections of many reservoirs, with their half-life band.")
    parser.add_argument("cases", nargs="+", metavar="CASES", help="input workbooks (.xlsx) or reservoir tables (.csv)")
    parser.add_argument("--out", required=True, type=Path, help="output directory")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--jobs", type=int, help="processes of the local pool (default: the machine's cores)")
    where.add_argument("--scheduler", help="address of a running Dask scheduler")
    where.add_argument("--dask-local", type=int, metavar="N", help="a local Dask cluster of N worker processes")
    parser.add_argument("--samples", type=int, help="samples per reservoir (default: the case's, else 1000)")
    parser.add_argument("--seed", type=int, help="seed of every reservoir's draws (default: the case's, else 0)")
    parser.add_argument("--workbooks", action="store_true", help="also write each reservoir's projection workbook")
    parser.add_argument("--resume", action="store_true", help="skip the reservoirs already done in DIR")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    return parser


def main(argv: list[str]) -> int:
    arguments = _parser().parse_args(argv)
    for name in ("jobs", "dask_local"):
        value = getattr(arguments, name)
        if value is not None and value < 1:
            print(f"--{name.replace('_', '-')} 必须为正整数。", file=sys.stderr)
            return 2
        if value is not None and value > MAX_JOBS:
            print(f"--{name.replace('_', '-')} 不能大于{MAX_JOBS}。", file=sys.stderr)
            return 2
    try:
        outcome = _run(arguments.cases, arguments.out, jobs=arguments.jobs, scheduler=arguments.scheduler,
                       dask_local=arguments.dask_local, samples=arguments.samples, seed=arguments.seed,
                       workbooks=arguments.workbooks, resume=arguments.resume, progress=not arguments.no_progress,
                       keep_rows=False)
    except Refused as error:
        print(str(error), file=sys.stderr)
        return EXIT_REFUSED
    print(f"{outcome.count} 座水库，失败 {outcome.failed} 座；汇总表：{os.path.abspath(arguments.out / SUMMARY_CSV)}")
    return EXIT_FAILED_SOME if outcome.failed else EXIT_RAN


if __name__ == "__main__":
    # The work of the package's own module, so that a Dask worker finds what it is sent by name.
    from sediment_backend import inventory

    sys.exit(inventory.main(sys.argv[1:]))
