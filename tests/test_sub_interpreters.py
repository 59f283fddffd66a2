"""Sub-interpreters that share the GIL (Py_NewInterpreter, as embedding hosts
create them).

The modules serve the main interpreter only: in a sub-interpreter every one of
them refuses the import with a Chinese ImportError, whether the main
interpreter has loaded it before or not, and that sub-interpreter's end
changes nothing for the main interpreter: its operations work, also from
other threads, and the process exits cleanly. Each case is a child process.
"""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("_testcapi")

MODULES = ["_corvane", "sediment_backend.curve", "sediment_backend.detanor", "sediment_backend.empirical",
           "sediment_backend.projection", "sediment_backend.tabrix"]

CHILD = textwrap.dedent(
    """
    import importlib, json, sys, tempfile, threading
    from pathlib import Path
    import _testcapi

    order, modules = sys.argv[1], json.loads(sys.argv[2])
    refusals = Path(tempfile.mkdtemp()) / "refusals.json"
    in_sub = f'''
    import importlib, json
    seen = {{}}
    for name in {modules!r}:
        try:
            importlib.import_module(name)
            seen[name] = "loaded"
        except ImportError as error:
            seen[name] = str(error)
    open({str(refusals)!r}, "w", encoding="utf-8").write(json.dumps(seen, ensure_ascii=False))
    '''

    def sub_interpreter():
        assert _testcapi.run_in_subinterp(in_sub) == 0

    if order == "sub-first":
        sub_interpreter()
    for name in modules:
        importlib.import_module(name)
    if order == "main-first":
        sub_interpreter()

    import _corvane
    from velora_platform.contracts import ModuleContext
    module = _corvane.create_module()
    module.initialize(ModuleContext(module_data_dir=Path(tempfile.mkdtemp())))
    curve = {"elevation_m": [100.0, 102.0, 104.0, 106.0, 108.0, 110.0], "area_km2": [0.0, 0.05, 0.12, 0.2, 0.3, 0.42],
             "capacity_wan_m3": [0.0, 5.0, 22.0, 54.0, 104.0, 176.0]}
    payload = {"curve": curve, "normal_level_m": 108.0, "target_volume_wan_m3": 41.6617257}
    results = []
    worker = threading.Thread(target=lambda: results.append(module.invoke_secure("distribution.empirical", payload)))
    worker.start()
    worker.join(60)
    main = module.invoke_secure("distribution.empirical", payload)
    print(json.dumps({"refusals": json.loads(refusals.read_text(encoding="utf-8")),
                      "thread": [r["status"] for r in results], "main": main["status"]}, ensure_ascii=False))
    """
)


@pytest.mark.parametrize("order", ["main-first", "sub-first"])
def test_sub_interpreters_are_refused_and_the_main_one_works(tmp_path, order):
    script = tmp_path / "child.py"
    script.write_text(CHILD, encoding="utf-8")
    done = subprocess.run([sys.executable, str(script), order, json.dumps(MODULES)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    seen = json.loads(done.stdout)
    short = {name: name.rpartition(".")[2] for name in MODULES}
    assert seen["refusals"] == {
        name: f"扩展模块 {short[name]} 只能在主解释器中加载，不支持子解释器。" for name in MODULES
    }
    assert seen["thread"] == [seen["main"]] and seen["main"] == "ok"
