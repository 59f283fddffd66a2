"""Inventories of many reservoirs (python -m sediment_backend.inventory): one
summary row per reservoir in the order given, equal to the plug-in's own
projection and uncertainty of that case, on a local process pool and on a
local Dask cluster alike; a failing reservoir is a row with its Chinese
error; --resume skips what is done."""

from __future__ import annotations

import base64
import csv
import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _corvane
from sediment_backend import inventory

SAMPLE = Path(__file__).resolve().parents[2] / "examples" / "sample-case.xlsx"
CURVE = ("100 102 104 106 108 110", "0 0.05 0.12 0.2 0.3 0.42", "0;5;22;54;104;176")
HEADER = ["name", "normal_level_m", "annual_sediment_load_wan_t", "annual_inflow_wan_m3", "years",
          "dry_density_t_m3", "clay_fraction", "silt_fraction", "sand_fraction", "dead_storage_level_m",
          "elevation_m", "area_km2", "capacity_wan_m3", "seed"]
ROWS = [
    ["甲水库", "108", "3", "520", "30", "1.3", "", "", "", "104", *CURVE, "5"],
    ["乙水库", "108", "-3", "520", "30", "1.3", "", "", "", "", *CURVE, ""],
    ["丙水库", "108", "2", "400", "45", "", "0.3", "0.5", "0.2", "", *CURVE, ""],
    ["丁水库", "108", "2", "400", "45", "1.2", "", "", "", "", "100 102 104", "0 1", "0 5 22", ""],
]
ERRORS = {
    "bad.xlsx": "无法读取Excel文件，请确认文件为有效的.xlsx工作簿。",
    "gone.xlsx": "无法读取输入文件：",
    "table.csv#2": "多年平均入库沙量（annual_sediment_load_wan_t）必须大于0。",
}
SAMPLES = 120


@pytest.fixture
def inputs(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    shutil.copy(SAMPLE, folder / "sample.xlsx")
    (folder / "bad.xlsx").write_bytes(b"not a workbook")
    with open(folder / "table.csv", "w", encoding="utf-8-sig", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(HEADER)
        writer.writerows(ROWS)
    names = ["sample.xlsx", "bad.xlsx", "table.csv", "gone.xlsx"]
    return [str(folder / n) for n in names]


def expected_row(case):
    """The summary row of a case computed here through the plug-in's operations."""
    module = _corvane.create_module()
    projection = module.invoke_secure("sedimentation.projection", case)["projection"]
    options = dict(case.get("uncertainty") or {}, samples=SAMPLES)
    spread = module.invoke_secure("sedimentation.projection-uncertainty", {**case, "uncertainty": options})
    half = spread["uncertainty"]["half_life_year"]
    by_year = {r["year"]: r["remaining_capacity_wan_m3"] for r in projection["rows"]}
    return {
        "initial_capacity_wan_m3": projection["initial_capacity_wan_m3"],
        "half_life_p5": half["P5"], "half_life_p50": half["P50"], "half_life_p95": half["P95"],
        "half_life_year": projection["half_life_year"], "full_year": projection["full_year"],
        "dead_storage_year": projection["dead_storage_year"],
        **{f"capacity_left_wan_m3_year_{r['year']}": by_year[r["year"]] for r in projection["reports"]},
    }


def sample_case():
    content = base64.b64encode(SAMPLE.read_bytes()).decode()
    return _corvane.create_module().invoke_secure("io.import-xlsx", {"content_base64": content})["input"]


def table_case(index):
    return inventory._row_case(dict(zip(HEADER, ROWS[index])))


def check_rows(rows, inputs):
    folder = Path(inputs[0]).parent
    assert [r["source"] for r in rows] == [inputs[0], inputs[1]] + [f"{inputs[2]}#{i}" for i in range(1, 5)] + [
        inputs[3]]
    by_source = {Path(r["source"]).name: r for r in rows}
    for name, message in ERRORS.items():
        assert by_source[name]["error"].startswith(message), by_source[name]
    assert "库容" in by_source["table.csv#4"]["error"]  # a curve whose columns differ in length
    for name, case in (("sample.xlsx", sample_case()), ("table.csv#1", table_case(0)), ("table.csv#3", table_case(2))):
        row = by_source[name]
        assert row["error"] == "" and row["samples"] == SAMPLES
        assert row["name"] == (case.get("project_name") or "未命名水库")
        assert {k: row[k] for k in expected_row(case)} == expected_row(case)
    assert folder.exists()


def test_a_local_pool_projects_every_reservoir_and_fails_one_at_a_time(inputs, tmp_path):
    out = tmp_path / "out"
    rows = inventory.run_inventory(inputs, out, jobs=2, samples=SAMPLES, progress=False, workbooks=True)
    check_rows(rows, inputs)
    # The CSV and the Parquet summary hold the same rows, capacity columns in year order.
    with open(out / "inventory.csv", encoding="utf-8-sig", newline="") as handle:
        table = list(csv.DictReader(handle))
    columns = list(table[0])
    assert columns[:12] == list(inventory.FIXED_COLUMNS)
    assert columns[12:] == [f"capacity_left_wan_m3_year_{y}" for y in (10, 20, 30, 40, 45, 50, 60)]
    assert [r["source"] for r in table] == [r["source"] for r in rows]
    assert table[0]["half_life_p50"] == repr(rows[0]["half_life_p50"])
    pq = pytest.importorskip("pyarrow.parquet")
    parquet = pq.read_table(out / "inventory.parquet").to_pylist()
    assert [r["source"] for r in parquet] == [r["source"] for r in rows]
    assert parquet[0]["half_life_p95"] == rows[0]["half_life_p95"]
    assert parquet[1]["error"] == rows[1]["error"] and parquet[1]["half_life_p5"] is None
    assert parquet[2]["capacity_left_wan_m3_year_30"] == rows[2]["capacity_left_wan_m3_year_30"]
    # The workbooks of the reservoirs that ran.
    assert sorted(p.name for p in (out / "workbooks").iterdir()) == [
        "sample-示例水库-淤积预测.xlsx", "table-1-甲水库-淤积预测.xlsx", "table-3-丙水库-淤积预测.xlsx"]


def test_a_local_dask_cluster_gives_the_rows_of_the_pool(inputs, tmp_path):
    """The cluster (two worker processes on 127.0.0.1) runs in a command of its
    own, so that the test is bounded in time whatever the cluster does."""
    pytest.importorskip("dask.distributed")
    pool = inventory.run_inventory(inputs, tmp_path / "pool", jobs=2, samples=SAMPLES, progress=False)
    out = tmp_path / "dask"
    done = subprocess.run([sys.executable, "-m", "sediment_backend.inventory", *inputs, "--out", str(out),
                           "--dask-local", "2", "--samples", str(SAMPLES), "--no-progress"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 3, done.stderr  # some reservoirs fail, as on the pool
    log = [json.loads(line) for line in (out / "inventory-progress.jsonl").read_text(encoding="utf-8").splitlines()]
    assert sorted(log, key=lambda row: row["source"]) == sorted(pool, key=lambda row: row["source"])
    assert (out / "inventory.csv").read_bytes() == (tmp_path / "pool" / "inventory.csv").read_bytes()


def test_resume_skips_the_reservoirs_done_and_retries_the_failed(inputs, tmp_path):
    out = tmp_path / "out"
    first = inventory.run_inventory(inputs, out, jobs=2, samples=SAMPLES, progress=False)
    log = (out / "inventory-progress.jsonl").read_text(encoding="utf-8").splitlines()
    assert len(log) == 7
    # Keep the sample's line and one failure, as if the run had been cut short there.
    kept = [line for line in log if json.loads(line)["source"] in (inputs[0], inputs[1])]
    (out / "inventory-progress.jsonl").write_text("\n".join(kept) + "\n" + '{"source": "cut sh', encoding="utf-8")
    Path(inputs[0]).unlink()  # done: never read again
    again = inventory.run_inventory(inputs, out, jobs=2, samples=SAMPLES, progress=False, resume=True)
    assert again == first
    log = (out / "inventory-progress.jsonl").read_text(encoding="utf-8").splitlines()
    sources = [json.loads(line)["source"] for line in log if line.startswith('{"name"')]
    assert sources.count(inputs[0]) == 1  # skipped
    assert sources.count(inputs[1]) == 2  # failed before: tried again
    assert len(sources) == 8


def test_the_command_line(inputs, tmp_path, capsys):
    out = tmp_path / "out"
    assert inventory.main([*inputs[:2], "--out", str(out), "--jobs", "2", "--samples", "50"]) == 3
    captured = capsys.readouterr()
    assert "2 座水库，失败 1 座" in captured.out
    assert "2/2 座水库，失败 1" in captured.err  # the progress bar
    assert inventory.main([inputs[0], "--out", str(out), "--samples", "50", "--no-progress"]) == 0
    assert capsys.readouterr().err == ""
    assert inventory.main([str(tmp_path / "none.csv"), "--out", str(out)]) == 1
    assert capsys.readouterr().err.startswith("无法读取水库表：")
    assert inventory.main([inputs[0], "--out", str(out), "--jobs", "0"]) == 2
    with pytest.raises(SystemExit):
        inventory.main([inputs[0], "--out", str(out), "--jobs", "2", "--dask-local", "2"])


def test_without_pyarrow_only_the_csv_summary_is_written(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    rows = [{"name": "甲", "source": "a", "error": "", "capacity_left_wan_m3_year_10": 1.5}]
    assert inventory.write_summary(tmp_path, rows) == [tmp_path / "inventory.csv"]
    assert not (tmp_path / "inventory.parquet").exists()


def test_dask_without_the_extra_is_refused_with_its_install_line(tmp_path, monkeypatch, inputs):
    monkeypatch.setitem(sys.modules, "dask.distributed", None)
    with pytest.raises(inventory.Refused, match=r"pip install 'corvane-sedimentation\[inventory\]'"):
        inventory.run_inventory(inputs[:1], tmp_path, dask_local=1, progress=False)


def test_a_running_dask_scheduler_takes_the_work(inputs, tmp_path):
    distributed = pytest.importorskip("dask.distributed")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0", scheduler_port=0, timeout=60) as cluster:
        done = subprocess.run([sys.executable, "-m", "sediment_backend.inventory", inputs[0], "--out",
                               str(tmp_path / "out"), "--scheduler", cluster.scheduler_address, "--samples", "50",
                               "--no-progress"], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    with open(tmp_path / "out" / "inventory.csv", encoding="utf-8-sig", newline="") as handle:
        (row,) = list(csv.DictReader(handle))
    assert row["name"] == "示例水库" and row["error"] == "" and row["samples"] == "50"


def test_an_unreachable_scheduler_is_refused_in_one_line_and_writes_nothing(inputs, tmp_path, capsys, monkeypatch):
    pytest.importorskip("dask.distributed")
    monkeypatch.setattr(inventory, "DASK_START_TIMEOUT", 2)
    out = tmp_path / "out"
    out.mkdir()
    (out / "inventory-progress.jsonl").write_text('{"source": "earlier run"}\n', encoding="utf-8")
    code = inventory.main([inputs[0], "--out", str(out), "--scheduler", "tcp://127.0.0.1:9", "--no-progress"])
    assert code == 1
    assert capsys.readouterr().err.startswith("无法连接Dask调度器：tcp://127.0.0.1:9")
    assert (out / "inventory-progress.jsonl").read_text(encoding="utf-8") == '{"source": "earlier run"}\n'
    assert sorted(p.name for p in out.iterdir()) == ["inventory-progress.jsonl"]
