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
(bound to 127.0.0.1). Dask and pyarrow come with the package's optional extra
``inventory``; the local pool and the CSV summary need neither.

Written into DIR:

- ``inventory.csv`` (UTF-8 with a byte-order mark, for spreadsheet
  programs) and, with pyarrow, ``inventory.parquet``: one row per reservoir
  with its name, source, C₀, half-life P5/P50/P95, half-life, full and
  dead-storage year of the central projection, the capacity left at each
  reporting year, and the Chinese error of a reservoir that failed;
- ``inventory-progress.jsonl``: one line per finished reservoir, written as
  each one finishes; ``--resume`` reads it and skips the reservoirs already
  done (a failed one is tried again);
- with ``--workbooks``, each reservoir's projection workbook
  (``<name>-淤积预测.xlsx``, under ``workbooks/``).

A reservoir that fails (an input that cannot be read, a value refused) is a
row with its error, never the end of the run. Exit status: 0 when every
reservoir ran, 3 when some failed, 1 when the command itself was refused
(one line on stderr), 2 for a wrong command line.

The table's columns: ``name``; ``normal_level_m``; the projection's fields
(``annual_sediment_load_wan_t``, ``annual_inflow_wan_m3``, ``years``,
``dry_density_t_m3`` or ``clay_fraction``, ``silt_fraction``,
``sand_fraction`` with ``operation_type``, ``report_every_years``,
``dead_storage_level_m``, ``reservoir_type`` …); the curve as
``elevation_m``, ``area_km2`` and ``capacity_wan_m3``, each a list of numbers
separated by spaces or semicolons; optionally the uncertainty options
``samples``, ``seed``, ``load_cv``, ``inflow_cv``, ``density_cv``. Empty
cells are left out.
"""

from __future__ import annotations

import argparse
import base64
import csv
import json
import logging
import os
import re
import sys
import time
from concurrent.futures import ProcessPoolExecutor, as_completed
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterable, Iterator, Mapping

SUMMARY_CSV = "inventory.csv"
SUMMARY_PARQUET = "inventory.parquet"
PROGRESS = "inventory-progress.jsonl"
WORKBOOKS = "workbooks"
EXIT_RAN, EXIT_REFUSED, EXIT_FAILED_SOME = 0, 1, 3
# How long a local Dask cluster may take to start (seconds).
DASK_START_TIMEOUT = 60

# The table's columns that are not projection fields.
CURVE_COLUMNS = ("elevation_m", "area_km2", "capacity_wan_m3")
UNCERTAINTY_COLUMNS = ("samples", "seed", "load_cv", "inflow_cv", "density_cv")
DISTRIBUTION_COLUMNS = ("normal_level_m", "reservoir_type")
CASE_COLUMNS = ("annual_inflow_wan_m3",)

# The summary's fixed columns, in order; the capacity left at each reporting
# year follows as capacity_left_wan_m3_year_<year>.
FIXED_COLUMNS = ("name", "source", "initial_capacity_wan_m3", "half_life_p5", "half_life_p50", "half_life_p95",
                 "half_life_year", "full_year", "dead_storage_year", "no_half_life_share", "samples", "error")
CAPACITY_PREFIX = "capacity_left_wan_m3_year_"


class Refused(Exception):
    """The command cannot run at all (its message is one Chinese line)."""


@dataclass(frozen=True)
class Reservoir:
    """One reservoir of the inventory: where it comes from and how to read it."""

    key: str  # unique in the run: the workbook's path, or the table's path with the row number
    kind: str  # "workbook" or "row"
    path: str
    row: Mapping[str, str] | None = None


@dataclass(frozen=True)
class Settings:
    samples: int | None
    seed: int | None
    workbooks_dir: str | None


# ---- reading the inputs


def _numbers(text: str, column: str) -> list[float]:
    parts = [p for p in re.split(r"[;\s]+", text.strip()) if p]
    try:
        return [float(p) for p in parts]
    except ValueError as error:
        raise ValueError(f"库容曲线列（{column}）必须为以空格或分号分隔的数字。") from error


def _row_case(row: Mapping[str, str]) -> dict[str, Any]:
    """The case input of one table row, as the importers give it."""
    cells = {k.strip(): v.strip() for k, v in row.items() if k is not None and v is not None and v.strip() != ""}
    missing = [c for c in CURVE_COLUMNS if c not in cells]
    if missing:
        raise ValueError(f"水库表缺少库容曲线列（{'、'.join(missing)}）。")
    case: dict[str, Any] = {
        "project_name": cells.pop("name", None),
        "curve": {c: _numbers(cells.pop(c), c) for c in CURVE_COLUMNS},
        "distribution": {c: cells.pop(c) for c in DISTRIBUTION_COLUMNS if c in cells},
        "detanor": {c: cells[c] for c in CASE_COLUMNS if c in cells},
        "uncertainty": {c: cells.pop(c) for c in UNCERTAINTY_COLUMNS if c in cells},
    }
    case["projection"] = cells
    return case


def _read_case(module: Any, reservoir: Reservoir) -> dict[str, Any]:
    if reservoir.kind == "row":
        assert reservoir.row is not None
        return _row_case(reservoir.row)
    try:
        content = Path(reservoir.path).read_bytes()
    except OSError as error:
        raise ValueError(f"无法读取输入文件：{reservoir.path}（{error.strerror or error}）") from error
    payload = {"content_base64": base64.b64encode(content).decode("ascii")}
    case = dict(module.invoke_secure("io.import-xlsx", payload)["input"])
    if not isinstance(case.get("projection"), Mapping):
        raise ValueError("输入文件没有淤积预测（工作表“淤积预测”）。")
    return case


def reservoirs_of(paths: Iterable[str]) -> list[Reservoir]:
    """The reservoirs of the given inputs: a workbook is one, a table one per row.
    A table that cannot be read is refused (its rows cannot be told apart)."""
    out: list[Reservoir] = []
    for name in paths:
        path = str(Path(name))
        if path.lower().endswith(".csv"):
            try:
                with open(path, encoding="utf-8-sig", newline="") as handle:
                    rows = list(csv.DictReader(handle))
            except (OSError, UnicodeDecodeError, csv.Error) as error:
                raise Refused(f"无法读取水库表：{path}（{getattr(error, 'strerror', None) or error}）") from error
            out += [Reservoir(f"{path}#{i}", "row", path, row) for i, row in enumerate(rows, start=1)]
        else:
            out.append(Reservoir(path, "workbook", path))
    keys = [r.key for r in out]
    if len(set(keys)) != len(keys):
        raise Refused("同一输入文件给出了两次。")
    return out


# ---- one reservoir


def _message(error: BaseException) -> str:
    text = " ".join(str(error).split())
    return text or type(error).__name__


def _safe_name(name: str) -> str:
    cleaned = re.sub(r'[\\/:*?"<>|\x00-\x1f]', "_", name).strip()
    return cleaned[:100] or "未命名水库"


def project_reservoir(reservoir: Reservoir, settings: Settings) -> dict[str, Any]:
    """The summary row of one reservoir; a failure is the row's error. Runs in
    a worker (a pool process or a Dask worker), and imports the plug-in there."""
    row: dict[str, Any] = {"name": None, "source": reservoir.key, "error": ""}
    try:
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
            origin = Path(reservoir.path).stem + (f"-{reservoir.key.rpartition('#')[2]}" if reservoir.row else "")
            target = Path(settings.workbooks_dir) / _safe_name(f"{origin}-{exported['filename']}")
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(base64.b64decode(exported["content_base64"]))
    except Exception as error:  # a reservoir's failure is its row, never the run's end
        row["error"] = _message(error)
    return row


# ---- running on a pool or a cluster


class _Progress:
    """A one-line progress bar on stderr."""

    def __init__(self, total: int, enabled: bool):
        self.total, self.done, self.failed, self.enabled = total, 0, 0, enabled
        self.start = time.monotonic()
        self._show()

    def advance(self, failed: bool) -> None:
        self.done += 1
        self.failed += int(failed)
        self._show()

    def _show(self) -> None:
        if not self.enabled:
            return
        width = 30
        filled = width * self.done // self.total if self.total else width
        elapsed = time.monotonic() - self.start
        sys.stderr.write(f"\r[{'#' * filled}{'-' * (width - filled)}] {self.done}/{self.total} 座水库"
                         f"，失败 {self.failed}，用时 {elapsed:.0f} s")
        if self.done == self.total:
            sys.stderr.write("\n")
        sys.stderr.flush()


def _run_pool(todo: list[Reservoir], settings: Settings, jobs: int) -> Iterator[dict[str, Any]]:
    with ProcessPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(project_reservoir, r, settings): r for r in todo}
        for future in as_completed(futures):
            yield _outcome(future, futures[future])


def _outcome(future: Any, reservoir: Reservoir) -> dict[str, Any]:
    try:
        return future.result()
    except Exception as error:  # the worker itself was lost
        return {"name": None, "source": reservoir.key, "error": f"计算进程异常退出：{_message(error)}"}


def _dask() -> Any:
    """dask.distributed, or the refusal that names the extra to install."""
    try:
        import dask.distributed
    except ImportError as error:
        raise Refused("使用Dask须安装可选组件：pip install 'corvane-sedimentation[inventory]'。") from error
    return dask.distributed


@contextmanager
def _dask_client(scheduler: str | None, local_workers: int | None) -> Iterator[Any]:
    distributed = _dask()
    Client, LocalCluster = distributed.Client, distributed.LocalCluster
    if scheduler is not None:
        try:
            client = Client(scheduler, timeout=DASK_START_TIMEOUT)
        except (OSError, TimeoutError) as error:
            raise Refused(f"无法连接Dask调度器：{scheduler}（{_message(error)}）") from error
        with client:
            yield client
        return
    # Its own processes' log lines (a heartbeat cut short while the cluster closes) stay quiet: a
    # reservoir's failure is its row.
    cluster = LocalCluster(n_workers=local_workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address=None, scheduler_port=0, timeout=DASK_START_TIMEOUT,
                           silence_logs=logging.CRITICAL)
    with cluster, Client(cluster, timeout=DASK_START_TIMEOUT) as client:
        yield client


def _run_dask(client: Any, todo: list[Reservoir], settings: Settings) -> Iterator[dict[str, Any]]:
    futures = client.map(project_reservoir, todo, settings=settings, key=[f"reservoir-{i}" for i in range(len(todo))],
                         pure=False)
    owner = dict(zip((f.key for f in futures), todo))
    for future in _dask().as_completed(futures):
        yield _outcome(future, owner[future.key])


# ---- the summary


def _read_progress(path: Path) -> dict[str, dict[str, Any]]:
    done: dict[str, dict[str, Any]] = {}
    if not path.exists():
        return done
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            try:
                row = json.loads(line)
            except json.JSONDecodeError:
                continue  # a line cut short by an interrupted run
            if isinstance(row, dict) and isinstance(row.get("source"), str):
                done[row["source"]] = row
    return done


def summary_columns(rows: Iterable[Mapping[str, Any]]) -> list[str]:
    years = sorted({int(k[len(CAPACITY_PREFIX):]) for r in rows for k in r if k.startswith(CAPACITY_PREFIX)})
    return list(FIXED_COLUMNS) + [f"{CAPACITY_PREFIX}{y}" for y in years]


def write_summary(out: Path, rows: list[dict[str, Any]]) -> list[Path]:
    """Writes the CSV and, with pyarrow, the Parquet summary; returns the files written."""
    columns = summary_columns(rows)
    written = [out / SUMMARY_CSV]
    with open(written[0], "w", encoding="utf-8-sig", newline="") as handle:
        writer = csv.DictWriter(handle, fieldnames=columns, extrasaction="ignore")
        writer.writeheader()
        for row in rows:
            writer.writerow({k: ("" if row.get(k) is None else row.get(k)) for k in columns})
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
    except ImportError:
        return written
    types = {"name": pa.string(), "source": pa.string(), "error": pa.string()}
    for column in ("half_life_year", "full_year", "dead_storage_year", "samples"):
        types[column] = pa.int64()
    arrays = [pa.array([row.get(c) for row in rows], type=types.get(c, pa.float64())) for c in columns]
    pq.write_table(pa.Table.from_arrays(arrays, names=columns), out / SUMMARY_PARQUET)
    written.append(out / SUMMARY_PARQUET)
    return written


def run_inventory(inputs: list[str], out: Path, *, jobs: int | None = None, scheduler: str | None = None,
                  dask_local: int | None = None, samples: int | None = None, seed: int | None = None,
                  workbooks: bool = False, resume: bool = False, progress: bool = True) -> list[dict[str, Any]]:
    """Runs the inventory and writes its summary; returns the rows in input order."""
    reservoirs = reservoirs_of(inputs)
    on_dask = scheduler is not None or dask_local is not None
    if on_dask:
        _dask()  # refused before anything is written
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise Refused(f"无法创建输出目录：{out}（{error.strerror or error}）") from error
    progress_path = out / PROGRESS
    done = _read_progress(progress_path) if resume else {}
    done = {k: v for k, v in done.items() if not v.get("error")}
    todo = [r for r in reservoirs if r.key not in done]
    settings = Settings(samples, seed, str(out / WORKBOOKS) if workbooks else None)
    with ExitStack() as stack:
        # The cluster first: a scheduler that cannot be reached leaves the output as it was.
        client = stack.enter_context(_dask_client(scheduler, dask_local)) if on_dask and todo else None
        bar = _Progress(len(todo), progress)
        log = stack.enter_context(open(progress_path, "a" if resume else "w", encoding="utf-8"))
        if resume and log.tell() > 0 and not progress_path.read_bytes().endswith(b"\n"):
            log.write("\n")  # after a line an interrupted run cut short
        if todo:
            results = _run_dask(client, todo, settings) if client is not None else _run_pool(
                todo, settings, jobs or os.cpu_count() or 1)
            for row in results:
                done[row["source"]] = row
                log.write(json.dumps(row, ensure_ascii=False) + "\n")
                log.flush()
                bar.advance(bool(row.get("error")))
    rows = [done[r.key] for r in reservoirs]
    write_summary(out, rows)
    return rows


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
    try:
        rows = run_inventory(arguments.cases, arguments.out, jobs=arguments.jobs, scheduler=arguments.scheduler,
                             dask_local=arguments.dask_local, samples=arguments.samples, seed=arguments.seed,
                             workbooks=arguments.workbooks, resume=arguments.resume,
                             progress=not arguments.no_progress)
    except Refused as error:
        print(str(error), file=sys.stderr)
        return EXIT_REFUSED
    failed = [r for r in rows if r.get("error")]
    print(f"{len(rows)} 座水库，失败 {len(failed)} 座；汇总表：{os.path.abspath(arguments.out / SUMMARY_CSV)}")
    return EXIT_FAILED_SOME if failed else EXIT_RAN


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
