"""The inventory's local Dask cluster: it starts while the inputs are read,
leaves a taken web port alone, closes after the run has returned, and a run
refused after its start leaves no worker process behind. On Linux its
processes are forked by a helper process: a worker that dies is replaced, a
helper that has ended is started again, one that does not answer is refused
in time, and a command killed outright leaves none of them behind."""

from __future__ import annotations

import csv
import fcntl
import multiprocessing
import os
import socket
import subprocess
import signal
import sys
import time
from pathlib import Path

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


forked_only = pytest.mark.skipif(not inventory.FORKED_CLUSTERS, reason="the helper that forks the clusters is Linux's")


def _write(path, count):
    path.parent.mkdir(exist_ok=True)
    with open(path, "w", encoding="utf-8-sig", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(HEADER)
        for i in range(count):
            writer.writerow([f"水库{i}", "108", str(2 + i % 5), "520", "30", "1.3", *CURVE])
    return str(path)


def _children(pid):
    """The processes whose parent is pid."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            if int(stat.rpartition(")")[2].split()[1]) == pid:
                found.append(int(entry.name))
    return sorted(found)


def _session_ended(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return True
    return False


def _command(table, out, workers, samples, stderr):
    """The command in a session of its own (its processes' group), its stderr into a file (a pipe
    would stay open as long as any of its processes)."""
    return subprocess.Popen([sys.executable, "-m", "sediment_backend.inventory", table, "--out", str(out),
                             "--dask-local", str(workers), "--samples", str(samples), "--no-progress"],
                            start_new_session=True, stdout=subprocess.DEVNULL, stderr=stderr)


def _wait_for_rows(child, progress, rows, seconds=120):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and child.poll() is None:
        if progress.exists() and progress.read_bytes().count(b"\n") >= rows:
            return
        time.sleep(0.05)
    pytest.fail(f"no {rows} rows within {seconds} s (exit status {child.poll()})")


@forked_only
def test_a_worker_that_dies_is_replaced_and_its_work_runs_again(tmp_path):
    """The only worker killed in the middle of the run: without another in its place the run
    would wait for ever; with one, every reservoir runs, as on the pool."""
    pytest.importorskip("dask.distributed")
    count, samples = 60, 20000
    table = _write(tmp_path / "in" / "t.csv", count)
    pool = inventory.run_inventory([table], tmp_path / "pool", jobs=2, samples=samples, progress=False)
    stderr = tmp_path / "stderr.txt"
    with open(stderr, "w") as handle:
        child = _command(table, tmp_path / "out", 1, samples, handle)
    try:
        _wait_for_rows(child, tmp_path / "out" / inventory.PROGRESS, 1)
        time.sleep(inventory.RESTART_AFTER)  # the worker has run long enough to be replaced
        (helper,) = _children(child.pid)
        scheduler, worker = _children(helper)  # forked in this order
        os.kill(worker, signal.SIGKILL)
        done_then = (tmp_path / "out" / inventory.PROGRESS).read_bytes().count(b"\n")
        child.wait(timeout=120)
    finally:
        if not _session_ended(child.pid):
            os.killpg(child.pid, signal.SIGKILL)
        child.wait()
    assert done_then < count, "the run ended before its worker was killed"
    assert child.returncode == 0, stderr.read_text()
    assert (tmp_path / "out" / "inventory.csv").read_bytes() == (tmp_path / "pool" / "inventory.csv").read_bytes()
    assert [r["error"] for r in pool] == [""] * count


@forked_only
def test_a_command_killed_outright_leaves_no_process_behind(table, tmp_path):
    table = _write(tmp_path / "in" / "long.csv", 200)
    child = _command(table, tmp_path / "out", 2, 20000, subprocess.DEVNULL)
    try:
        _wait_for_rows(child, tmp_path / "out" / inventory.PROGRESS, 1)
        (helper,) = _children(child.pid)
        assert len(_children(helper)) == 3  # the scheduler and two workers
        os.kill(child.pid, signal.SIGKILL)
        child.wait()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not _session_ended(child.pid):
            time.sleep(0.05)
        assert _session_ended(child.pid), f"left running: {_children(1)}"
    finally:
        if not _session_ended(child.pid):
            os.killpg(child.pid, signal.SIGKILL)
        child.wait()


@forked_only
def test_a_helper_that_has_ended_is_started_again(table, tmp_path):
    first = inventory.run_inventory([table], tmp_path / "first", dask_local=1, samples=SAMPLES, progress=False)
    helper = inventory._FORKER.process
    helper.kill()
    helper.wait()
    again = inventory.run_inventory([table], tmp_path / "again", dask_local=1, samples=SAMPLES, progress=False)
    assert again == first
    assert inventory._FORKER.process.pid != helper.pid and inventory._FORKER.alive()
    _no_cluster_left()


@forked_only
def test_a_helper_that_does_not_answer_is_refused_in_time_and_ended(table, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(inventory, "_FORKER", None)
    monkeypatch.setattr(inventory, "_FORKER_CODE", "import time; time.sleep(60)")
    monkeypatch.setattr(inventory, "DASK_START_TIMEOUT", 1)
    start = time.monotonic()
    code = inventory.main([table, "--out", str(tmp_path / "out"), "--dask-local", "1", "--no-progress"])
    assert code == inventory.EXIT_REFUSED
    assert capsys.readouterr().err == "本地Dask集群未能在1 s内启动计算进程。\n"
    assert time.monotonic() - start < 10
    assert inventory._FORKER.process.poll() is not None  # killed, not left asleep
    assert not (tmp_path / "out" / inventory.SUMMARY_CSV).exists()


def test_without_the_helper_the_cluster_is_distributeds_own_with_the_same_rows(table, tmp_path, monkeypatch):
    monkeypatch.setattr(inventory, "FORKED_CLUSTERS", False)
    pool = inventory.run_inventory([table], tmp_path / "pool", jobs=2, samples=SAMPLES, progress=False)
    rows = inventory.run_inventory([table], tmp_path / "dask", dask_local=2, samples=SAMPLES, progress=False)
    assert rows == pool
    _no_cluster_left()
