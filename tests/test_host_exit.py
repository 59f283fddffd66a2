"""The host may exit while daemon threads are inside the plug-in.

Each run is a child process: worker threads loop over one operation, the main
thread ends as soon as they are under way, and the interpreter finalizes with
work of its own. The process must end with status 0 every time.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"

CHILD = textwrap.dedent(
    """
    import atexit, base64, sys, tempfile, threading, time
    from pathlib import Path

    import _corvane
    from sediment_backend import curve as curves, empirical, tabrix
    from velora_platform.contracts import ModuleContext

    case, finalization, examples = sys.argv[1], sys.argv[2], Path(sys.argv[3])

    def curve_of(n):
        z = [100.0 + 20.0 * i / (n - 1) for i in range(n)]
        a = [0.0] + [0.001 + 2.0 * (i / (n - 1)) ** 1.5 for i in range(1, n)]
        v = [0.0]
        for i in range(1, n):
            v.append(v[-1] + (a[i] + a[i - 1]) / 2 * (z[i] - z[i - 1]) * 100.0)
        return {"elevation_m": z, "area_km2": a, "capacity_wan_m3": v}

    def case_input(n):
        curve = curve_of(n)
        return {
            "project_name": "退出",
            "curve": curve,
            "distribution": {"normal_level_m": 118.0, "target_volume_wan_m3": curve["capacity_wan_m3"][-1] * 0.2},
            "detanor": {"method": "brune", "reservoir_capacity_wan_m3": 104, "annual_inflow_wan_m3": 520},
        }

    module = _corvane.create_module()
    module.initialize(ModuleContext(module_data_dir=Path(tempfile.mkdtemp())))

    def operation(name, payload):
        return lambda: module.invoke_secure(name, payload)

    if case in ("distribution.empirical", "sedimentation.full-case"):
        data = case_input(20_000)
        if case == "distribution.empirical":
            data = dict(data["distribution"], curve=data["curve"])
        call = operation(case, data)
    elif case == "io.export-xlsx":
        data = case_input(2_000)
        result = module.invoke_secure("sedimentation.full-case", data)
        call = operation(case, {"project_name": "退出", "input": data, "result": result})
    elif case in ("io.import-xlsx", "tabrix.read_excel_input"):
        from sediment_backend.template import write_sample_case
        content = write_sample_case(Path(tempfile.mkdtemp()) / "case.xlsx").read_bytes()
        if case == "io.import-xlsx":
            call = operation(case, {"content_base64": base64.b64encode(content).decode()})
        else:
            call = lambda: tabrix.read_excel_input(content)
    elif case == "io.import-legacy":
        call = operation(case, {
            "curve_content_base64": base64.b64encode((examples / "legacy/curve.txt").read_bytes()).decode(),
            "design_content_base64": base64.b64encode((examples / "legacy/design.txt").read_bytes()).decode(),
        })
    elif case == "empirical.solve_empirical_area_reduction":
        c = curve_of(20_000)
        record = curves.make_curve(c["elevation_m"], c["area_km2"], c["capacity_wan_m3"])
        target = c["capacity_wan_m3"][-1] * 0.2
        call = lambda: empirical.solve_empirical_area_reduction(record, 118.0, target)
    elif case == "empirical._evaluate_trial":
        c = curve_of(20_000)
        record = curves.make_curve(c["elevation_m"], c["area_km2"], c["capacity_wan_m3"])
        call = lambda: [empirical._evaluate_trial(record, 118.0, h0, 1) for h0 in (104.0, 108.0, 112.0)]
    else:
        raise SystemExit(f"unknown case {case}")

    started = threading.Semaphore(0)

    def work():
        while True:
            call()
            started.release()

    workers = 3
    for _ in range(workers):
        threading.Thread(target=work, daemon=True).start()
    for _ in range(workers):
        started.acquire()  # every worker has finished a call and is inside the next one

    if finalization == "atexit-sleep":
        atexit.register(time.sleep, 1.0)  # runs before the plug-in's handler: the workers go on meanwhile
    else:
        objects = [[i, str(i)] for i in range(1_000_000)]  # freed while the interpreter finalizes
    """
)

CASES = [
    "distribution.empirical",
    "sedimentation.full-case",
    "io.export-xlsx",
    "io.import-xlsx",
    "io.import-legacy",
    "tabrix.read_excel_input",
    "empirical.solve_empirical_area_reduction",
    "empirical._evaluate_trial",
]
FINALIZATIONS = ["objects", "atexit-sleep"]
RUNS = 3


def run_child(script: Path, case: str, finalization: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, str(script), case, finalization, str(EXAMPLES)],
        capture_output=True,
        text=True,
        timeout=600,
    )


@pytest.mark.parametrize("case", CASES)
def test_process_exits_cleanly_with_workers_inside_the_plugin(tmp_path, case):
    script = tmp_path / "child.py"
    script.write_text(CHILD, encoding="utf-8")
    runs = [(case, finalization) for finalization in FINALIZATIONS for _ in range(RUNS)]
    with ThreadPoolExecutor(len(runs)) as pool:
        outcomes = list(pool.map(lambda run: run_child(script, *run), runs))
    failures = [
        (finalization, outcome.returncode, outcome.stderr[-2000:])
        for (_, finalization), outcome in zip(runs, outcomes)
        if outcome.returncode != 0 or "terminate" in outcome.stderr or "Traceback" in outcome.stderr
    ]
    assert failures == []


# A thread that stays inside a call for longer than the exit gate waits,
# running Python code there (a payload number whose __float__ works on), or
# blocked in a call inside it; and a child made by fork() while such a thread
# is inside. The gate's wait is shortened (or lengthened) for the child
# through its environment variable.
STAYING_CHILD = textwrap.dedent(
    """
    import multiprocessing, os, sys, tempfile, threading, time
    from pathlib import Path

    import _corvane
    from velora_platform.contracts import ModuleContext

    how, stay, fork = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    module = _corvane.create_module()
    module.initialize(ModuleContext(module_data_dir=Path(tempfile.mkdtemp())))
    entered = threading.Event()

    class SlowNumber:
        def __float__(self):
            entered.set()
            if how == "sleeps":
                time.sleep(stay)
            else:
                end = time.monotonic() + stay
                while time.monotonic() < end:
                    pass
            return 118.0

    curve = {"elevation_m": [100.0, 110.0, 120.0, 130.0], "area_km2": [0.0, 1.0, 2.0, 3.0],
             "capacity_wan_m3": [0.0, 500.0, 2000.0, 4500.0]}
    payload = {"curve": curve, "normal_level_m": SlowNumber(), "target_volume_wan_m3": 10.0}

    def work():
        while True:
            module.invoke_secure("distribution.empirical", payload)

    threading.Thread(target=work, daemon=True).start()
    entered.wait()  # the worker is inside the call
    if fork == "os.fork":
        pid = os.fork()
        if pid == 0:
            sys.exit(0)  # a normal exit: the exit handlers run in the child
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status), flush=True)
    elif fork == "multiprocessing":
        child = multiprocessing.get_context("fork").Process(target=sys.exit, args=(0,))
        child.start()
        child.join()
        print("child", child.exitcode, flush=True)
    """
)

STAYING_CASES = [
    # how the thread stays, for how long (s), the gate's wait (s), fork
    pytest.param("works", 600.0, "0.5", "none", id="python-code-far-beyond-the-wait"),
    pytest.param("works", 2.0, "0.5", "none", id="python-code-beyond-the-wait"),
    pytest.param("sleeps", 2.0, "0.5", "none", id="blocked-beyond-the-wait"),
    pytest.param("sleeps", 1.0, "600", "os.fork", id="os-fork"),
    pytest.param("sleeps", 1.0, "600", "multiprocessing", id="multiprocessing-fork"),
]


@pytest.mark.parametrize(("how", "stay", "wait", "fork"), STAYING_CASES)
def test_exit_with_a_thread_that_stays_inside_a_call(tmp_path, how, stay, wait, fork):
    script = tmp_path / "child.py"
    script.write_text(STAYING_CHILD, encoding="utf-8")
    env = dict(os.environ, CORVANE_EXIT_WAIT_SECONDS=wait)
    runs = 3
    with ThreadPoolExecutor(runs) as pool:
        outcomes = list(pool.map(lambda _: subprocess.run(
            [sys.executable, str(script), how, str(stay), fork],
            capture_output=True, text=True, timeout=45, env=env), range(runs)))
    for outcome in outcomes:
        assert outcome.returncode == 0, outcome.stderr[-2000:]
        assert "Fatal Python error" not in outcome.stderr
        if fork != "none":
            # The forked child does not wait for the parent's thread, which it
            # does not have: with the gate's wait at 600 s it would outlast
            # the run's timeout (as would the 60 s it once waited).
            assert outcome.stdout.split() == ["child", "0"]
