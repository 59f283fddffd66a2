"""The inventory command under hostile and mistaken input: formula-like
names in the CSV summary, workbook names, forged progress files, two runs
into one directory, addresses that are no Dask scheduler, a table of a
million rows, workers that die, list fields of a row; the reservoirs'
batches; and a run on a Dask scheduler and workers started by the
`dask scheduler` and `dask worker` commands, each bounded in time and
ended by the test."""

from __future__ import annotations

import csv
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from memory import memory_bound_kb
from sediment_backend import inventory

SAMPLE = Path(__file__).resolve().parents[2] / "examples" / "sample-case.xlsx"
HEADER = ["name", "normal_level_m", "annual_sediment_load_wan_t", "annual_inflow_wan_m3", "years",
          "dry_density_t_m3", "elevation_m", "area_km2", "capacity_wan_m3"]
CURVE = ["100 102 104 106 108 110", "0 0.05 0.12 0.2 0.3 0.42", "0;5;22;54;104;176"]
SAMPLES = 40


def reservoir(name, **fields):
    row = dict(zip(HEADER, [name, "108", "3", "520", "30", "1.3", *CURVE]))
    row.update(fields)
    return row


def write_table(path, rows):
    path.parent.mkdir(parents=True, exist_ok=True)
    header = list(dict.fromkeys(k for row in rows for k in row))
    with open(path, "w", encoding="utf-8-sig", newline="") as handle:
        writer = csv.DictWriter(handle, fieldnames=header)
        writer.writeheader()
        writer.writerows(rows)
    return str(path)


def read_csv(path):
    with open(path, encoding="utf-8-sig", newline="") as handle:
        return list(csv.DictReader(handle))


def run(inputs, out, **options):
    return inventory.run_inventory(inputs, out, jobs=2, samples=SAMPLES, progress=False, **options)


# ---- text that a spreadsheet would take for a formula


@pytest.mark.parametrize("name", ["=cmd|' /C calc'!A0", "+SUM(1,1)", "-2+3", "@SUM(1)"])
def test_a_formula_like_name_is_text_in_the_csv_and_as_given_in_parquet(tmp_path, name):
    table = write_table(tmp_path / "in" / "t.csv", [reservoir(name), reservoir("甲水库", normal_level_m="=1")])
    rows = run([table], tmp_path / "out")
    assert rows[0]["name"] == name and rows[0]["error"] == ""
    written = read_csv(tmp_path / "out" / "inventory.csv")
    assert written[0]["name"] == "'" + name
    # An error that begins with the cell it quotes gets the same; plain text and numbers stay as they are.
    assert rows[1]["error"] and written[1]["name"] == "甲水库" and written[1]["error"] == rows[1]["error"]
    assert float(written[0]["half_life_p50"]) == rows[0]["half_life_p50"]
    pq = pytest.importorskip("pyarrow.parquet")
    assert pq.read_table(tmp_path / "out" / "inventory.parquet").column("name").to_pylist()[0] == name


def test_only_text_cells_get_the_apostrophe(tmp_path):
    """A table's cells come stripped; a workbook's name or an error may begin with a tab or a CR."""
    rows = [{"name": "\t甲", "source": "+a.csv#1", "error": "\r=x", "initial_capacity_wan_m3": -1.5,
             "capacity_left_wan_m3_year_10": -2.0},
            {"name": "a=b", "source": "b.csv#1", "error": "", "initial_capacity_wan_m3": 1.0}]
    inventory.write_summary(tmp_path, rows)
    written = read_csv(tmp_path / "inventory.csv")
    assert [(w["name"], w["source"], w["error"]) for w in written] == [("'\t甲", "'+a.csv#1", "'\r=x"),
                                                                        ("a=b", "b.csv#1", "")]
    assert (written[0]["initial_capacity_wan_m3"], written[0]["capacity_left_wan_m3_year_10"]) == ("-1.5", "-2.0")


# ---- workbook names


def test_workbook_names_are_bounded_keep_their_extension_and_are_unique(tmp_path):
    folder = tmp_path / "in"
    inputs = [write_table(folder / "north" / "t.csv", [reservoir("甲水库"), reservoir("汉" * 120)]),
              write_table(folder / "south" / "t.csv", [reservoir("甲水库"), reservoir("a" * 300)]),
              write_table(folder / "T-1.csv", [reservoir("甲水库")])]
    (folder / "x.xlsx").write_bytes(SAMPLE.read_bytes())
    (folder / "other").mkdir()
    shutil.copy(SAMPLE, folder / "other" / "x.xlsx")
    shutil.copy(SAMPLE, folder / "t-2.xlsx")  # the name of the first table's second row
    inputs += [str(folder / "x.xlsx"), str(folder / "other" / "x.xlsx"), str(folder / "t-2.xlsx")]
    rows = run(inputs, tmp_path / "out", workbooks=True)
    assert [r["error"] for r in rows] == [""] * 8
    names = sorted(p.name for p in (tmp_path / "out" / "workbooks").iterdir())
    assert len(names) == 8 and len({n.casefold() for n in names}) == 8
    assert all(n.endswith("-淤积预测.xlsx") and len(n.encode()) <= 255 for n in names), names
    assert sorted(r["workbook"] for r in rows) == names
    # 255 bytes less the ending's 18 and the origin's, in whole characters.
    assert [r["workbook"] for r in rows][:4] == ["t-1-甲水库-淤积预测.xlsx", f"t-2-{'汉' * ((255 - 18 - 4) // 3)}-淤积预测.xlsx",
                                                 "t~2-1-甲水库-淤积预测.xlsx", f"t~2-2-{'a' * (255 - 18 - 6)}-淤积预测.xlsx"]
    assert [r["workbook"] for r in rows[5:]] == ["x-示例水库-淤积预测.xlsx", "x~2-示例水库-淤积预测.xlsx",
                                                 "t-2~2-示例水库-淤积预测.xlsx"]


@pytest.mark.parametrize(("placed", "expected"), [
    # A table's row "t-1" with the project "a-b", and a workbook "t-1-a" with the project "b".
    ([("t-1", "a-b-淤积预测.xlsx"), ("t-1-a", "b-淤积预测.xlsx")], ["t-1-a-b-淤积预测.xlsx", "t-1-a-b~2-淤积预测.xlsx"]),
    # Names that differ in case only are one file on some file systems.
    ([("A", "x-淤积预测.xlsx"), ("a", "X-淤积预测.xlsx")], ["A-x-淤积预测.xlsx", "a-X~2-淤积预测.xlsx"]),
    # Two long names cut to the same start.
    ([("o", "b" * 300 + "1-淤积预测.xlsx"), ("o", "b" * 300 + "2-淤积预测.xlsx")],
     ["o-" + "b" * 235 + "-淤积预测.xlsx", "o-" + "b" * 233 + "~2-淤积预测.xlsx"]),
    # Characters no file system takes.
    ([("a/b", 'c:d*"<>|\x7f-淤积预测.xlsx')], ["a_b-c_d______-淤积预测.xlsx"]),
])
def test_workbook_names_of_a_run_never_meet(placed, expected):
    names = inventory._WorkbookNames()
    assert [names.place(origin, exported) for origin, exported in placed] == expected


# ---- a forged or damaged progress file


def _forged(row):
    return {
        "text for a year": {**row, "half_life_year": "abc"},
        "a field missing": {k: v for k, v in row.items() if k != "half_life_p50"},
        "a field too many": {**row, "extra": 1},
        "a truth value for a count": {**row, "samples": True},
        "no samples": {**row, "samples": 0},
        "not a number": {**row, "initial_capacity_wan_m3": float("nan")},
        "a share beyond 1": {**row, "no_half_life_share": 1.5},
        "a capacity's year that is not one": {**row, "capacity_left_wan_m3_year_x": 1.0},
        "another run's reservoir": {**row, "source": row["source"] + "0"},
        "a row number beyond the table": {**row, "source": row["source"][:-1] + "9"},
        "no name": {**row, "name": ""},
        "a workbook name with a path": {**row, "workbook": "../x.xlsx"},
    }


FORGERIES = list(_forged({"source": ""}))


@pytest.mark.parametrize("forgery", FORGERIES)
def test_resume_runs_again_a_reservoir_whose_progress_line_is_not_a_record_of_it(tmp_path, forgery):
    table = write_table(tmp_path / "in" / "t.csv", [reservoir("甲水库"), reservoir("乙水库")])
    out = tmp_path / "out"
    first = run([table], out)
    lines = (out / "inventory-progress.jsonl").read_text(encoding="utf-8").splitlines()
    by_source = {json.loads(line)["source"]: line for line in lines}
    forged = _forged(first[0])[forgery]
    (out / "inventory-progress.jsonl").write_text(
        json.dumps(forged) + "\n" + by_source[first[1]["source"]] + "\n", encoding="utf-8")
    again = run([table], out, resume=True)
    assert again == first
    log = [json.loads(line) for line in (out / "inventory-progress.jsonl").read_text(encoding="utf-8").splitlines()]
    assert [r["source"] for r in log] == [forged["source"], first[1]["source"], first[0]["source"]]
    assert read_csv(out / "inventory.csv")[0]["half_life_year"] == str(first[0]["half_life_year"])
    pq = pytest.importorskip("pyarrow.parquet")
    assert pq.read_table(out / "inventory.parquet").to_pylist() == [
        {c: r.get(c) for c in inventory.summary_columns(first)} for r in first]


@pytest.mark.parametrize("line", ["[1, 2]", '"text"', "{", "[" * 100000, "{\"source\": 5}", "\x00\xff"])
def test_resume_skips_what_is_not_a_record_at_all(tmp_path, line):
    table = write_table(tmp_path / "in" / "t.csv", [reservoir("甲水库")])
    out = tmp_path / "out"
    first = run([table], out)
    (out / "inventory-progress.jsonl").write_bytes(line.encode("utf-8", "surrogateescape") + b"\n")
    assert run([table], out, resume=True) == first


def test_summaries_that_cannot_be_written_leave_both_old_ones_as_they_were(tmp_path):
    pytest.importorskip("pyarrow")
    good = [{"name": "甲", "source": "a", "error": "", "half_life_year": 12, "capacity_left_wan_m3_year_10": 1.5}]
    inventory.write_summary(tmp_path, good)
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    with pytest.raises(inventory.Refused, match=r"^无法写入Parquet汇总表：.*（汇总数据无法按列类型写出）$"):
        inventory.write_summary(tmp_path, [{**good[0], "half_life_year": "abc"}])
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def test_without_pyarrow_an_older_parquet_summary_is_not_left_beside_a_newer_csv(tmp_path, monkeypatch):
    (tmp_path / "inventory.parquet").write_bytes(b"an older run's")
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    inventory.write_summary(tmp_path, [{"name": "甲", "source": "a", "error": ""}])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["inventory.csv"]


# ---- one run at a time in a directory


def test_a_second_run_into_a_directory_in_use_is_refused_and_changes_nothing(tmp_path, capsys, monkeypatch):
    table = write_table(tmp_path / "in" / "t.csv", [reservoir("甲水库")])
    out = tmp_path / "out"
    seen = {}
    real = inventory._run_pool

    def pool_that_meets_a_second_run(*arguments):
        before = {p.name: p.read_bytes() for p in out.iterdir()}
        seen["code"] = inventory.main([table, "--out", str(out), "--jobs", "1", "--no-progress"])
        seen["err"] = capsys.readouterr().err
        seen["unchanged"] = {p.name: p.read_bytes() for p in out.iterdir()} == before
        yield from real(*arguments)

    monkeypatch.setattr(inventory, "_run_pool", pool_that_meets_a_second_run)
    rows = run([table], out)
    assert seen == {"code": 1, "err": f"输出目录正被另一次清单计算使用：{out}（等它结束后再运行，或换一个输出目录）\n",
                    "unchanged": True}
    assert rows[0]["error"] == "" and read_csv(out / "inventory.csv")[0]["name"] == "甲水库"
    monkeypatch.undo()
    assert run([table], out) == rows  # the lock goes with its run


def test_a_lock_held_by_another_process_refuses_the_run(tmp_path):
    table = write_table(tmp_path / "in" / "t.csv", [reservoir("甲水库")])
    out = tmp_path / "out"
    out.mkdir()
    holder = subprocess.Popen([sys.executable, "-c", (
        "import fcntl, sys, time\n"
        f"h = open({str(out / 'inventory.lock')!r}, 'a+b'); fcntl.flock(h, fcntl.LOCK_EX)\n"
        "print('held', flush=True); time.sleep(60)")], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        done = subprocess.run([sys.executable, "-m", "sediment_backend.inventory", table, "--out", str(out),
                               "--no-progress"], capture_output=True, text=True, timeout=60)
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith("输出目录正被另一次清单计算使用：")
    assert sorted(p.name for p in out.iterdir()) == ["inventory.lock"]


# ---- addresses where no Dask scheduler answers


class _Silent(threading.Thread):
    """A TCP server that takes connections and never says a word."""

    def __init__(self):
        super().__init__(daemon=True)
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.connections = []
        self.stopping = threading.Event()

    def run(self):
        self.server.settimeout(0.05)
        while not self.stopping.is_set():
            try:
                self.connections.append(self.server.accept()[0])
            except TimeoutError:
                pass

    def stop(self):
        self.stopping.set()
        self.join()
        self.server.close()


def _free_port():
    with socket.create_server(("127.0.0.1", 0)) as probe:
        return probe.getsockname()[1]


@pytest.mark.parametrize(("kind", "detail"), [
    ("nothing", "（该端口没有程序在监听）"),
    ("http", "（1 s内没有应答，该端口的程序不是Dask调度器）"),  # a web server waits for a request
    ("silent", "（1 s内没有应答，该端口的程序不是Dask调度器）"),
    ("address", "（地址无效，应为 tcp://主机:端口）"),
])
def test_an_address_without_a_dask_scheduler_is_refused_quickly_touching_nothing(tmp_path, capsys, monkeypatch, kind,
                                                                                  detail):
    pytest.importorskip("dask.distributed")
    monkeypatch.setattr(inventory, "SCHEDULER_TIMEOUT", 1)
    table = write_table(tmp_path / "in" / "t.csv", [reservoir("甲水库")])
    server = None
    if kind == "http":
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        address = f"tcp://127.0.0.1:{server.server_address[1]}"
    elif kind == "silent":
        server = _Silent()
        server.start()
        address = f"tcp://127.0.0.1:{server.port}"
    elif kind == "nothing":
        address = f"tcp://127.0.0.1:{_free_port()}"
    else:
        address = "tcp://127.0.0.1:notaport"
    out = tmp_path / "out" / "inner"
    start = time.monotonic()
    try:
        code = inventory.main([table, "--out", str(out), "--scheduler", address, "--no-progress"])
    finally:
        if isinstance(server, http.server.HTTPServer):
            server.shutdown()
            server.server_close()
        elif server is not None:
            server.stop()
            for connection in server.connections:
                connection.close()
    assert time.monotonic() - start < 5
    assert code == 1
    assert capsys.readouterr().err == f"无法连接Dask调度器：{address}{detail}\n"
    assert not (tmp_path / "out").exists()


# ---- a table of a million rows


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads the peak memory from /proc")
def test_a_million_row_table_keeps_the_main_process_small(tmp_path):
    table = tmp_path / "million.csv"
    line = ",".join(f'"{v}"' for v in ["水库", "104", "0.5", "520", "10", "1.3", "100 102 104", "0 1 2", "0 1 4"])
    with open(table, "w", encoding="utf-8") as handle:
        handle.write(",".join(HEADER) + "\n")
        handle.write((line + "\n") * 1_000_000)
    out = tmp_path / "out"
    child = subprocess.Popen([sys.executable, "-m", "sediment_backend.inventory", str(table), "--out", str(out),
                              "--jobs", "2", "--samples", "10", "--no-progress"], start_new_session=True,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 90
        progress = out / "inventory-progress.jsonl"
        while time.monotonic() < deadline and child.poll() is None:
            if progress.exists() and progress.stat().st_size > 100_000:
                break
            time.sleep(0.2)
        status = Path(f"/proc/{child.pid}/status").read_text()
    finally:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
    peak_kb = int(next(line for line in status.splitlines() if line.startswith("VmHWM:")).split()[1])
    assert progress.exists() and progress.stat().st_size > 100_000  # it ran, and took the rows in order
    assert json.loads(progress.read_text(encoding="utf-8").splitlines()[0])["source"].startswith(f"{table}#")
    assert peak_kb < memory_bound_kb(200_000), f"peak {peak_kb} kB in the main process"


@pytest.mark.parametrize(("remaining", "workers"), [(1, 4), (7, 2), (1000, 15), (100_000, 3), (50, 64)])
def test_batches_take_every_reservoir_once_in_order_and_shrink_to_one(remaining, workers):
    batches = list(inventory._batches(iter(range(remaining)), remaining, workers))
    assert [r for batch in batches for r in batch] == list(range(remaining))
    sizes = [len(b) for b in batches]
    assert max(sizes) <= inventory.MAX_BATCH and sizes == sorted(sizes, reverse=True)
    assert sizes[-min(workers, len(sizes)):] == [1] * min(workers, len(sizes))


# ---- workers that die, inputs of odd kinds


def test_a_reservoir_that_ends_its_worker_fails_alone(tmp_path, monkeypatch):
    if "fork" not in __import__("multiprocessing").get_all_start_methods():
        pytest.skip("the pool's processes take the test's stand-in only when forked")
    table = write_table(tmp_path / "in" / "t.csv", [reservoir(f"水库{i}") for i in range(12)])
    expected = run([table], tmp_path / "plain")
    real = inventory._project

    def dies_on_the_fifth(reservoir, settings):
        if reservoir.key.endswith("#5"):
            os._exit(9)
        return real(reservoir, settings)

    monkeypatch.setattr(inventory, "_project", dies_on_the_fifth)
    rows = run([table], tmp_path / "out")
    assert rows[4]["error"] == "计算进程异常退出：进程池中的计算进程意外终止（可能内存不足或被结束）"
    assert rows[:4] + rows[5:] == expected[:4] + expected[5:]


@pytest.mark.parametrize(("fields", "error"), [
    ({"loss_thresholds_percent": "50;75"}, ""),
    ({"loss_thresholds_percent": "50, 75"}, ""),
    ({"loss_thresholds_percent": "50 75 90"}, ""),
    ({"annual_sediment_load_series_wan_t": ";".join(["3"] * 30)}, ""),
    ({"loss_thresholds_percent": "50;abc"}, "库容损失阈值（loss_thresholds_percent）必须填写数字列表。"),
    ({"loss_thresholds_percent": "50;150"}, "库容损失阈值（loss_thresholds_percent）的每个值都应大于0且不超过100。"),
    ({"elevation_m": "100,102,104,106,108,110"}, ""),
])
def test_a_row_reads_list_fields_as_the_template_does(tmp_path, fields, error):
    table = write_table(tmp_path / "in" / "t.csv", [reservoir("甲水库", **fields)])
    (row,) = run([table], tmp_path / "out")
    assert row["error"] == error


def test_a_path_that_is_not_utf8_is_written_with_escapes(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    name = os.fsdecode(b"\xff\xfe.xlsx")
    try:
        shutil.copy(SAMPLE, folder / name)
    except (OSError, UnicodeError):
        pytest.skip("the file system takes only UTF-8 names")
    rows = run([str(folder / name)], tmp_path / "out", workbooks=True)
    assert rows[0]["error"] == "" and rows[0]["source"] == str(folder) + "/\\xff\\xfe.xlsx"
    assert read_csv(tmp_path / "out" / "inventory.csv")[0]["source"] == rows[0]["source"]
    assert [p.name for p in (tmp_path / "out" / "workbooks").iterdir()] == ["__-示例水库-淤积预测.xlsx"]


def test_a_table_with_long_cells_is_read(tmp_path):
    points = 20_000
    z = [100 + 10 * i / (points - 1) for i in range(points)]
    area = [0.42 * i / (points - 1) for i in range(points)]
    capacity = [0.0]
    for i in range(1, points):
        capacity.append(capacity[-1] + 50 * (area[i] + area[i - 1]) * (z[i] - z[i - 1]))
    row = reservoir("甲水库", elevation_m=" ".join(f"{v:.9f}" for v in z), area_km2=" ".join(f"{v:.9f}" for v in area),
                    capacity_wan_m3=" ".join(f"{v:.9f}" for v in capacity))
    assert len(row["elevation_m"]) > 131072  # beyond the csv module's own limit
    table = write_table(tmp_path / "in" / "t.csv", [row])
    (done,) = run([table], tmp_path / "out")
    assert done["error"] == "" and done["name"] == "甲水库"


@pytest.mark.parametrize("option", ["--jobs", "--dask-local"])
def test_too_many_processes_are_a_wrong_command_line(tmp_path, capsys, option):
    most = 61 if os.name == "nt" else 512
    assert inventory.main([str(SAMPLE), "--out", str(tmp_path / "out"), option, str(most + 1)]) == 2
    assert capsys.readouterr().err == f"{option} 不能大于{most}。\n"
    assert not (tmp_path / "out").exists()


# ---- a Dask cluster of its own processes


def _start(arguments, log):
    return subprocess.Popen([sys.executable, "-m", "dask", *arguments], stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)


def _end(process):
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


@pytest.mark.skipif(os.name == "nt", reason="ends the cluster's process groups")
def test_a_cluster_of_dask_processes_gives_the_rows_of_the_pool(tmp_path):
    pytest.importorskip("dask.distributed")
    table = write_table(tmp_path / "in" / "t.csv", [reservoir(f"水库{i}") for i in range(40)] + [
        reservoir("坏水库", annual_sediment_load_wan_t="-3")])
    pool = inventory.run_inventory([table], tmp_path / "pool", jobs=2, samples=SAMPLES, progress=False)
    address_file = tmp_path / "scheduler.json"
    log = open(tmp_path / "cluster.log", "wb")
    processes = []
    try:
        processes.append(_start(["scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                 "--scheduler-file", str(address_file)], log))
        deadline = time.monotonic() + 60
        while not address_file.exists() and time.monotonic() < deadline and processes[0].poll() is None:
            time.sleep(0.1)
        assert address_file.exists(), (tmp_path / "cluster.log").read_text(errors="replace")
        address = json.loads(address_file.read_text())["address"]
        processes.append(_start(["worker", address, "--nworkers", "2", "--nthreads", "1", "--host", "127.0.0.1",
                                 "--no-dashboard"], log))
        done = subprocess.run([sys.executable, "-m", "sediment_backend.inventory", table, "--out",
                               str(tmp_path / "dask"), "--scheduler", address, "--samples", str(SAMPLES),
                               "--no-progress"], capture_output=True, text=True, timeout=180)
    finally:
        for process in reversed(processes):
            _end(process)
        log.close()
    assert done.returncode == 3, done.stderr  # one reservoir fails, as on the pool
    assert done.stderr == ""
    assert read_csv(tmp_path / "dask" / "inventory.csv") == read_csv(tmp_path / "pool" / "inventory.csv")
    assert pool[-1]["error"].startswith("多年平均入库沙量")
    assert all(p.poll() is not None for p in processes)
