"""Ctrl-C during an uncertainty analysis: the host's SIGINT stops the worker
threads within a fraction of a second, every thread is joined, the caller
gets KeyboardInterrupt, and the next analysis runs as usual.

Each case runs in a child process that the test interrupts with SIGINT, as
a terminal does; the analysis asked for would run for tens of seconds.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time

import pytest

CHILD = r"""
import json, sys, time
import numpy as np

how, threads = sys.argv[1], int(sys.argv[2])
# A long curve, many samples and every year placed (a dead level the deposit
# never reaches): tens of seconds of work on two threads.
z = np.linspace(100.0, 110.0, 10_000)
a = 0.42 * ((z - 100.0) / 10.0) ** 1.5
v = np.concatenate([[0.0], np.cumsum(np.diff(z) * (a[1:] + a[:-1]) / 2 * 100.0)])
curve = {"elevation_m": z.tolist(), "area_km2": a.tolist(), "capacity_wan_m3": v.tolist()}
projection = {"annual_sediment_load_wan_t": 0.1, "annual_inflow_wan_m3": 520.0, "dry_density_t_m3": 1.3,
              "years": 1000, "report_every_years": 100, "dead_storage_level_m": 107.9}

if how == "backend":
    from sediment_backend.curve import make_curve
    from sediment_backend.projection import project_uncertainty
    record = make_curve(**curve)

    def analyse(samples):
        return project_uncertainty(record, 108.0, 0.1, 520.0, 1000, dry_density_t_m3=1.3, report_every_years=100,
                                   dead_storage_level_m=107.9, samples=samples, threads=threads)["samples"]
else:
    import _corvane
    module = _corvane.create_module()

    def analyse(samples):
        case = {"curve": curve, "distribution": {"normal_level_m": 108.0}, "projection": projection,
                "uncertainty": {"samples": samples, "threads": threads}}
        return module.invoke_secure("sedimentation.projection-uncertainty", case)["uncertainty"]["samples"]

def threads_now():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))

analyse(2)  # everything loaded and every lazily started thread running
before = threads_now()
print("ready", flush=True)
try:
    analyse(20_000)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
ended = time.monotonic()
after = threads_now()
print(json.dumps({"outcome": outcome, "ended": ended, "threads_before": before, "threads_after": after,
                  "next": analyse(20)}), flush=True)
"""


@pytest.mark.parametrize("how, threads", [("backend", 1), ("backend", 2), ("operation", 2)])
def test_ctrl_c_stops_the_analysis_and_joins_every_thread(how, threads):
    environment = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}
    child = subprocess.Popen([sys.executable, "-c", CHILD, how, str(threads)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=environment)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(0.5)  # the analysis is under way
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=240)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, stderr[-2000:]
    report = json.loads(stdout)
    assert report["outcome"] == "KeyboardInterrupt"
    # Acted on at once (before the fix: only after every sample, tens of seconds on).
    assert report["ended"] - sent < 2.0, report
    assert report["threads_after"] == report["threads_before"], report
    assert report["next"] == 20
