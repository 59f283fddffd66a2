"""The inventory's local Dask cluster: it starts while the inputs are read,
leaves a taken web port alone, closes after the run has returned, and a run
refused after its start leaves no worker process behind."""

from __future__ import annotations

import csv
import fcntl
import multiprocessing
import os
import socket
import subprocess
import sys

import pytest

from sediment_backend import inventory

HEADER = ["name", "normal_level_m", "annual_sediment_load_wan_t", "annual_inflow_wan_m3", "years",
          "dry_density_t_m3", "elevation_m", "area_km2", "capacity_wan_m3"]
CURVE = ["100 102 104 106 108 110", "0 0.05 0.12 0.2 0.3 0.42", "0;5;22;54;104;176"]
SAMPLES = 40

pytestmark = pytest.mark.skipif(os.name == "nt", reason="POSIX locks and process groups")


@pytest.fixture
def table(tmp_path):
    """Five reservoirs, the last of which fails."""
    pytest.importorskip("dask.distributed")
    path = tmp_path / "in" / "t.csv"
    path.parent.mkdir()
    with open(path, "w", encoding="utf-8-sig", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(HEADER)
        for i in range(4):
            writer.writerow([f"水库{i}", "108", str(2 + i), "520", "30", "1.3", *CURVE])
        writer.writerow(["坏水库", "108", "-3", "520", "30", "1.3", *CURVE])
    return str(path)


def _no_cluster_left():
    inventory._settle()
    assert inventory._CLOSING == []
    assert multiprocessing.active_children() == []


def test_a_taken_web_port_is_left_alone(table, tmp_path):
    """Dask's usual web port held by someone else: the cluster takes another, without the warning
    (an error here) that a fixed port in use gives."""
    holder = socket.socket()
    try:
        try:
            holder.bind(("127.0.0.1", 8787))
            holder.listen()
        except OSError:
            pass  # held already by another program
        done = subprocess.run([sys.executable, "-W", "error:Port 8787:UserWarning", "-m", "sediment_backend.inventory",
                               table, "--out", str(tmp_path / "out"), "--dask-local", "1", "--samples", str(SAMPLES),
                               "--no-progress"], capture_output=True, text=True, timeout=300)
    finally:
        holder.close()
    assert done.returncode == 3, done.stderr  # the bad reservoir only
    assert done.stderr == ""
    with open(tmp_path / "out" / "inventory.csv", encoding="utf-8-sig", newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert [bool(r["error"]) for r in rows] == [False] * 4 + [True]


def test_a_finished_run_closes_its_cluster_after_returning_the_rows_of_the_pool(table, tmp_path):
    pool = inventory.run_inventory([table], tmp_path / "pool", jobs=2, samples=SAMPLES, progress=False)
    rows = inventory.run_inventory([table], tmp_path / "dask", dask_local=2, samples=SAMPLES, progress=False)
    assert rows == pool
    assert (tmp_path / "dask" / "inventory.csv").read_bytes() == (tmp_path / "pool" / "inventory.csv").read_bytes()
    _no_cluster_left()
    # Nothing left to do: the cluster started with the run is closed all the same.
    again = inventory.run_inventory([table], tmp_path / "dask", dask_local=2, samples=SAMPLES, progress=False,
                                    resume=True)
    assert again == pool
    _no_cluster_left()


@pytest.mark.parametrize("case", ["missing input", "directory in use"])
def test_a_run_refused_after_its_cluster_started_leaves_nothing_running(case, table, tmp_path, capsys):
    out = tmp_path / "out"
    inputs = [table]
    holder = None
    if case == "missing input":
        inputs.append(str(tmp_path / "in" / "none.csv"))
        expected = "无法读取水库表："
    else:
        out.mkdir()
        holder = open(out / inventory.LOCK, "a+b")
        fcntl.flock(holder.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        expected = "输出目录正被另一次清单计算使用："
    try:
        code = inventory.main([*inputs, "--out", str(out), "--dask-local", "2", "--no-progress"])
    finally:
        if holder is not None:
            holder.close()
    assert code == inventory.EXIT_REFUSED
    assert capsys.readouterr().err.startswith(expected)
    assert not (out / inventory.SUMMARY_CSV).exists()
    assert case != "missing input" or not out.exists()
    assert inventory._CLOSING == []  # closed before the refusal, not in the background
    _no_cluster_left()


def test_the_workers_settings_keep_dasks_own_but_the_profiler_and_ticks():
    config = pytest.importorskip("dask.config")
    pytest.importorskip("dask.distributed")
    settings = inventory._worker_config()
    assert settings["distributed"]["worker"]["profile"]["enabled"] is False
    assert settings["distributed"]["admin"]["tick"]["interval"] == "1s"
    # A deep merge: the rest of Dask's settings go to the workers as they are.
    assert settings["distributed"]["worker"]["memory"] == config.get("distributed.worker.memory")
    assert settings["distributed"]["scheduler"] == config.get("distributed.scheduler")
    assert settings["distributed"]["admin"]["tick"]["cycle"] == config.get("distributed.admin.tick.cycle")
