"""Resource bounds, fuzz throughput and parallelism of the hardened entry points.

Prints figures; asserts nothing. Sections (all by default):

  memory   peak RSS of a 20 MB "io.import-xlsx" through invoke_secure, each in a
           fresh interpreter (VmHWM, and resource.getrusage ru_maxrss, which on
           Linux includes the starting process), beside the RSS just before
           the call (interpreter, modules, the base64 payload)
  bombs    time and peak RSS until a hostile workbook is refused (or read):
           zip parts beyond 256 MB, lying part sizes, sheets beyond 1,000,000
           rows, huge row numbers, entity expansion, 16384-column sheets, the
           parts openpyxl parses whole (styles, shared strings; bounded at 8 MB
           however named), and a sheet without a dimension element, which
           openpyxl walks whole on opening and only the 256 MB bound limits
  xml      time and peak RSS of every hostile workbook of the reader's hostile-XML
           tests (a document type or entities in each kind of part, parts parsed
           whole under other names) and of the ordinary ones beside them, each in
           a fresh interpreter whose address space is limited to 4 GiB
  fuzz     inputs tried per second by every fuzz and property target
  threads  N threads calling the area-reduction solver or the routing pass
           (ctypes releases the GIL) against the same calls on one thread
  repeat   RSS growth over many repeated calls, answered and refused alike
           (a reference or buffer lost on some path grows it call by call)
  exit     exit status and wall time of a process that exits while a thread
           stays inside a call beyond the exit gate's wait, or forks
           meanwhile; the import in a legacy sub-interpreter
  costs    a 1-year projection against a single solve as the curve grows; the
           routing pass's time a step as band levels grow, with its fast path
           and without; a parameter sheet's read time with its header in
           column C or XFD

    PYTHONPATH=$(scripts/dev-build NAME) .venv/bin/python bench/bench_hardening.py [--quick] [section ...]
    scripts/run-bench hardening
"""

from __future__ import annotations

import argparse
import base64
import ctypes
import importlib.util
import io
import json
import os
import random
import re
import resource
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SAMPLE = ROOT / "examples" / "sample-case.xlsx"
MAX_IMPORT_BYTES = 20 * 1024 * 1024
CURVE_PART = "xl/worksheets/sheet2.xml"


# ---- workbooks

def sample_parts() -> dict[str, bytes]:
    with zipfile.ZipFile(SAMPLE) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()}


def zipped(files: dict[str, bytes], stored: dict[str, bytes] | None = None) -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            archive.writestr(name, data)
        for name, data in (stored or {}).items():
            archive.writestr(name, data, compress_type=zipfile.ZIP_STORED)
    return buffer.getvalue()


def with_sheet_rows(files: dict[str, bytes], rows: bytes, dimension: bytes | None) -> dict[str, bytes]:
    """The sample with the curve sheet's data rows (row 2 on) replaced; dimension None drops the element."""
    data = files[CURVE_PART]
    header = re.search(rb'<row r="1".*?</row>', data, re.S).group(0)
    data = re.sub(rb"<sheetData>.*</sheetData>", b"<sheetData>" + header + rows + b"</sheetData>", data, flags=re.S)
    if dimension is None:
        data = re.sub(rb"<dimension [^>]*/>", b"", data)
    else:
        data = re.sub(rb'<dimension ref="[^"]*" ?/>', b'<dimension ref="' + dimension + b'"/>', data)
    return {**files, CURVE_PART: data}


def with_extra_rows(files: dict[str, bytes], rows: bytes, dimension: bytes) -> dict[str, bytes]:
    """The sample with rows appended to its curve sheet (the sample's six points stay) and a new dimension."""
    data = files[CURVE_PART].replace(b"</sheetData>", rows + b"</sheetData>")
    data = re.sub(rb'<dimension ref="[^"]*" ?/>', b'<dimension ref="' + dimension + b'"/>', data)
    return {**files, CURVE_PART: data}


def curve_rows(points: int) -> bytes:
    """A valid curve from 100 m up (0.001 m steps), areas and trapezoid capacities, one row per point."""
    out, capacity, area_before = [], 0.0, 0.0
    for i in range(points):
        area = 0.05 + 1e-5 * i
        if i:
            capacity += 0.5 * (area_before + area) * 0.001 * 100.0
        area_before = area
        r = i + 2
        out.append(b'<row r="%d"><c r="A%d"><v>%r</v></c><c r="B%d"><v>%r</v></c><c r="C%d"><v>%r</v></c></row>'
                   % (r, r, 100.0 + 0.001 * i, r, area, r, capacity))
    return b"".join(out)


def blank_rows(first: int, count: int, column: bytes = b"F") -> bytes:
    """Rows holding one note cell right of the data columns: read and skipped as blank."""
    return b"".join(b'<row r="%d"><c r="%s%d"><v>1</v></c></row>' % (r, column, r) for r in range(first, first + count))


def padded_to(files: dict[str, bytes], total: int) -> bytes:
    """The workbook plus an unreferenced incompressible media part, so the file is `total` bytes or just under."""
    base = len(zipped(files, {"xl/media/image1.bin": b""}))
    return zipped(files, {"xl/media/image1.bin": random.Random(7).randbytes(max(0, total - base))})


def import_20mb_media() -> bytes:
    files = sample_parts()
    return padded_to(with_sheet_rows(files, curve_rows(10_000), b"A1:D10001"), MAX_IMPORT_BYTES)


def import_long_curve() -> tuple[int, bytes]:
    """The longest curve (at most the 999,999 data rows the row bound allows) that fits in 20 MB."""
    points = 999_999
    while True:
        content = zipped(with_sheet_rows(sample_parts(), curve_rows(points), b"A1:C%d" % (points + 1)))
        if len(content) <= MAX_IMPORT_BYTES:
            return points, content
        points = int(points * MAX_IMPORT_BYTES / len(content) * 0.995)


def declared_beyond_bound() -> bytes:
    buffer = io.BytesIO(SAMPLE.read_bytes())
    with zipfile.ZipFile(buffer, "a", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        with archive.open("xl/media/padding.bin", "w", force_zip64=True) as part:
            chunk = bytes(1 << 20)
            for _ in range(256):
                part.write(chunk)
            part.write(b"\0")
    return buffer.getvalue()


def lying_size() -> bytes:
    """A sheet part holding 200 MB of blanks while its directory entry declares 1 KB."""
    files = sample_parts()
    files[CURVE_PART] = files[CURVE_PART] + b" " * (200 << 20)
    content = bytearray(zipped(files))
    name = CURVE_PART.encode()
    for match in re.finditer(re.escape(b"PK\x01\x02"), content):
        if content[match.start() + 46:].startswith(name):
            content[match.start() + 24:match.start() + 28] = (1024).to_bytes(4, "little")
    return bytes(content)


def too_many_rows() -> bytes:
    return zipped(with_extra_rows(sample_parts(), blank_rows(8, 999_994), b"A1:F1000001"))


def huge_row_number() -> bytes:
    rows = curve_rows(3) + b'<row r="4000000000"><c r="A4000000000"><v>1</v></c></row>'
    return zipped(with_sheet_rows(sample_parts(), rows, None))


def entity_expansion() -> bytes:
    levels = "".join(f'<!ENTITY e{i} "{f"&e{i - 1};" * 10}">' for i in range(1, 9))
    dtd = f'<!DOCTYPE worksheet [<!ENTITY e0 "0123456789">{levels}]>'.encode()
    files = with_sheet_rows(sample_parts(), b'<row r="2"><c r="A2" t="inlineStr"><is><t>&e8;</t></is></c></row>',
                            b"A1:D2")
    files[CURVE_PART] = files[CURVE_PART].replace(b"<worksheet", dtd + b"<worksheet", 1)
    return zipped(files)


def wide_sheet(rows: int) -> bytes:
    return zipped(with_extra_rows(sample_parts(), blank_rows(8, rows), b"A1:XFD%d" % (rows + 7)))


def styles_part(megabytes: int) -> bytes:
    files = sample_parts()
    xf = b'<xf numFmtId="0" fontId="0" fillId="0" borderId="0"/>'
    count = (megabytes << 20) // len(xf)
    files["xl/styles.xml"] = re.sub(rb"<cellXfs count=\"\d+\">", b'<cellXfs count="%d">' % count + xf * count,
                                    files["xl/styles.xml"], count=1)
    return zipped(files)


def shared_strings_part(megabytes: int, name: str = "xl/sharedStrings.xml") -> bytes:
    files = sample_parts()
    items, size, i = [], 0, 0
    while size < megabytes << 20:
        item = b"<si><t>%d</t></si>" % i
        items.append(item)
        size += len(item)
        i += 1
    files[name] = (b'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
                   + b"".join(items) + b"</sst>")
    files["[Content_Types].xml"] = files["[Content_Types].xml"].replace(
        b"</Types>", b'<Override PartName="/' + name.encode() + b'" ContentType="application/'
                     b'vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>')
    return zipped(files)


def sheet_without_dimension(megabytes: int) -> bytes:
    """An extra sheet that is never read, of blank-ish rows and no dimension element."""
    files = sample_parts()
    row = len(blank_rows(1_000_000, 1))
    body = blank_rows(1, (megabytes << 20) // row)
    files["xl/worksheets/sheet9.xml"] = (b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
                                         b"<sheetData>" + body + b"</sheetData></worksheet>")
    files["xl/workbook.xml"] = files["xl/workbook.xml"].replace(
        b"</sheets>", '<sheet name="附表" sheetId="9" state="visible" r:id="rId9"/></sheets>'.encode())
    files["xl/_rels/workbook.xml.rels"] = files["xl/_rels/workbook.xml.rels"].replace(
        b"</Relationships>", b'<Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                             b'relationships/worksheet" Target="/xl/worksheets/sheet9.xml"/></Relationships>')
    files["[Content_Types].xml"] = files["[Content_Types].xml"].replace(
        b"</Types>", b'<Override PartName="/xl/worksheets/sheet9.xml" ContentType="application/'
                     b'vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>')
    return zipped(files)


# ---- one import in a fresh interpreter

def status_kb(field: str) -> int:
    """A memory figure of /proc/self/status in kB (VmRSS: now, VmHWM: peak of this program's memory)."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


def child(path: str) -> None:
    import _corvane

    payload = {"content_base64": Path(path).read_text()}
    module = _corvane.create_module()
    before = status_kb("VmRSS")
    start = time.perf_counter()
    try:
        result = module.invoke_secure("io.import-xlsx", payload)
        outcome = f"read, {len(result['input']['curve']['elevation_m'])} curve points"
    except Exception as error:  # the figure to print, whatever it is
        outcome = f"{type(error).__name__}: {error}"
        if error.__cause__ is not None:
            outcome += f" <- {error.__cause__}"
    seconds = time.perf_counter() - start
    # ru_maxrss also counts the memory of the process that started this one
    # (Linux carries it over the exec), so the peak of this program's own
    # memory, VmHWM, is printed beside it.
    print(json.dumps({"seconds": seconds, "before_mb": before / 1024, "peak_mb": status_kb("VmHWM") / 1024,
                      "maxrss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
                      "outcome": outcome[:160]}, ensure_ascii=False))


def measure(label: str, content: bytes, folder: Path) -> None:
    path = folder / "workbook.b64"
    path.write_text(base64.b64encode(content).decode())
    declared = sum(info.file_size for info in zipfile.ZipFile(io.BytesIO(content)).infolist())
    run = subprocess.run([sys.executable, __file__, "--child", str(path)], capture_output=True, text=True,
                         env=os.environ.copy())
    if run.returncode != 0:
        print(f"  {label}: child failed with {run.returncode}: {run.stderr.strip()[-300:]}")
        return
    figures = json.loads(run.stdout.strip().splitlines()[-1])
    print(f"  {label:<48} file {len(content) / 2**20:6.2f} MB, parts {declared / 2**20:7.1f} MB | "
          f"{figures['seconds']:7.2f} s | RSS before {figures['before_mb']:5.0f} MB, peak {figures['peak_mb']:5.0f} MB"
          f" (ru_maxrss {figures['maxrss_mb']:5.0f} MB)"
          f" | {figures['outcome']}")


def section_memory(quick: bool) -> None:
    print("== memory: 20 MB imports through invoke_secure(\"io.import-xlsx\"), one fresh interpreter each")
    with tempfile.TemporaryDirectory() as folder:
        measure("10,000-point curve + media to 20 MB", import_20mb_media(), Path(folder))
        if not quick:
            points, content = import_long_curve()
            measure(f"{points:,}-point curve", content, Path(folder))


def section_bombs(quick: bool) -> None:
    print("== bombs: time and memory until the import is refused (or read)")
    cases = [
        ("parts declaring 256 MB + 1 byte", declared_beyond_bound),
        ("part holding 200 MB, declaring 1 KB", lying_size),
        ("sheet of 1,000,001 rows", too_many_rows),
        ("row number 4,000,000,000", huge_row_number),
        ("entity expansion to 10^9 characters", entity_expansion),
        ("999,990 rows declared 16384 columns wide", lambda: wide_sheet(999_990)),
    ]
    whole = [
        ("styles part, 8 MB (parsed whole)", lambda: styles_part(8)),
        ("shared strings part, 8 MB (parsed whole)", lambda: shared_strings_part(8)),
        ("unread sheet without dimension, 32 MB", lambda: sheet_without_dimension(32)),
    ]
    if not quick:
        whole += [
            ("styles part, 32 MB (parsed whole)", lambda: styles_part(32)),
            ("shared strings part, 32 MB (parsed whole)", lambda: shared_strings_part(32)),
            ("shared strings part named .dat, 32 MB", lambda: shared_strings_part(32, "xl/strings.dat")),
            ("unread sheet without dimension, 128 MB", lambda: sheet_without_dimension(128)),
        ]
    with tempfile.TemporaryDirectory() as folder:
        for label, build in cases + whole:
            measure(label, build(), Path(folder))


# ---- hostile XML

def section_xml(quick: bool) -> None:
    hostile = load_test_module("tests/backend/test_tabrix_hostile.py")
    limit = 4 << 30
    print(f"== xml: hostile XML parts, one fresh interpreter each, address space limited to {limit >> 30} GiB")
    tables = [("document type", hostile.HOSTILE_XML), ("parsed whole", hostile.HOSTILE_PARTS),
              ("ordinary", hostile.ORDINARY)]
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "workbook.xlsx"
        for table, cases in tables:
            for name in sorted(cases):
                if quick and table != "ordinary" and name not in ("curve sheet", "external link named .bin"):
                    continue
                content = hostile.hostile(cases[name])
                path.write_bytes(content)
                env = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "HOSTILE_MEMORY_LIMIT": str(limit)}
                start = time.perf_counter()
                run = subprocess.run([sys.executable, "-c", hostile.CHILD, str(path)], capture_output=True, text=True,
                                     env=env)
                seconds = time.perf_counter() - start
                label = f"{table}: {name}"
                if run.returncode != 0:
                    print(f"  {label:<66} file {len(content) / 1024:7.1f} KB | {seconds:6.2f} s | child ended with "
                          f"{run.returncode}: {run.stderr.strip().splitlines()[-1][:100] if run.stderr.strip() else ''}")
                    continue
                report = json.loads(run.stdout.splitlines()[-1])
                outcome = "read" if report["read"] else f"refused <- {report['cause'][:70]}"
                print(f"  {label:<66} file {len(content) / 1024:7.1f} KB | {report['seconds']:6.2f} s | "
                      f"peak {report['peak_mb']:6.0f} MB | {outcome}")


# ---- fuzz throughput

def load_test_module(relative: str):
    path = ROOT / relative
    loader_spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(loader_spec)
    sys.path.insert(0, str(path.parent))
    try:
        loader_spec.loader.exec_module(module)
    finally:
        sys.path.remove(str(path.parent))
    return module


class TempFactory:
    def __init__(self, base: Path):
        self.base = base

    def getbasetemp(self) -> Path:
        return self.base


def native_pass():
    import ravonel

    conftest = load_test_module("tests/ravonel/conftest.py")
    return conftest._bind(ctypes.CDLL(str(ravonel.library_path())))


def section_fuzz(quick: bool) -> None:
    from hypothesis import HealthCheck, settings

    examples = 100 if quick else 400
    # Loaded before the test modules, so settings they derive at import see it too.
    settings.register_profile("bench", max_examples=examples, deadline=None, database=None,
                              suppress_health_check=list(HealthCheck))
    settings.load_profile("bench")
    print(f"== fuzz: inputs tried per second (profile of {examples} examples per target, one thread)")
    with tempfile.TemporaryDirectory() as folder:
        fixtures = {"tmp_path_factory": TempFactory(Path(folder)), "native": native_pass()}
        for relative in ("tests/test_fuzz_invoke.py", "tests/test_fuzz_tabrix.py",
                         "tests/ravonel/test_fuzz_route_pass.py", "tests/backend/test_properties.py"):
            module = load_test_module(relative)
            for name in sorted(dir(module)):
                test = getattr(module, name)
                if not name.startswith("test_") or not hasattr(test, "hypothesis"):
                    continue
                inner = test.hypothesis.inner_test
                tried = [0]

                def counted(*args, __inner=inner, **kwargs):
                    tried[0] += 1
                    return __inner(*args, **kwargs)

                test.hypothesis.inner_test = counted
                wanted = [p for p in inner.__code__.co_varnames[:inner.__code__.co_argcount] if p in fixtures]
                start = time.perf_counter()
                test(**{p: fixtures[p] for p in wanted})
                seconds = time.perf_counter() - start
                print(f"  {relative.split('/')[-1]}::{name:<72} {tried[0]:5d} inputs {tried[0] / seconds:8.1f}/s")


# ---- threads

def reservoir(points: int):
    from sediment_backend.curve import make_curve

    elevations = [100.0 + 0.05 * i for i in range(points)]
    areas = [0.01 + 0.002 * i for i in range(points)]
    capacities = [0.0]
    for i in range(1, points):
        capacities.append(capacities[-1] + 0.5 * (areas[i - 1] + areas[i]) * 0.05 * 100.0)
    at = points * 4 // 5
    return make_curve(elevations, areas, capacities), elevations[at], capacities[at] * 0.4


def solver_call(points: int, scan_points: int):
    from sediment_backend.empirical import solve_empirical_area_reduction

    curve, level, target = reservoir(points)

    def call():
        assert solve_empirical_area_reduction(curve, level, target, None, 1e-4, scan_points).status == "ok"
    return call


def routing_call():
    import numpy as np

    native = native_pass()
    n = 400_000
    inflow = np.full(n, 300.0)
    inflow[n // 3: n // 2] = 3000.0
    storage = np.linspace(0.0, 4e6, 50)
    level = np.linspace(100.0, 104.0, 50)
    table = np.linspace(0.0, 2000.0, 50)
    dt = np.full(n, 60.0)

    def call():
        out = [np.empty(n), np.empty(n), np.empty(n), np.empty(n, dtype=np.int32)]
        status = native(inflow.ctypes.data, n, level.ctypes.data, 50, storage.ctypes.data, table.ctypes.data, 1,
                        None, 0, 1e6, 101.0, None, 0, None, 0, dt.ctypes.data, n, 0, 1e300, 1, 0,
                        *(o.ctypes.data for o in out))
        assert status == 0
    return call


def on_threads(work, threads: int, calls: int) -> float:
    """Seconds for `threads` threads making `calls` calls each, all started together."""
    barrier = threading.Barrier(threads + 1)

    def run():
        barrier.wait()
        for _ in range(calls):
            work()

    workers = [threading.Thread(target=run) for _ in range(threads)]
    for worker in workers:
        worker.start()
    barrier.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start


def other_thread_share(work, calls: int) -> float:
    """How fast a pure-Python thread counts while `work` runs, against counting alone (1.0: the GIL is free)."""
    def rate(seconds_or_work):
        count, stop = [0], [False]

        def spin():
            while not stop[0]:
                count[0] += 1
        spinner = threading.Thread(target=spin)
        spinner.start()
        start = time.perf_counter()
        if callable(seconds_or_work):
            for _ in range(calls):
                seconds_or_work()
        else:
            time.sleep(seconds_or_work)
        elapsed = time.perf_counter() - start
        stop[0] = True
        spinner.join()
        return count[0] / elapsed
    return rate(work) / rate(0.3)


def section_threads(quick: bool) -> None:
    calls = 3 if quick else 8
    repeats = 1 if quick else 3
    print(f"== threads: N threads x {calls} calls each against the same calls one after another (best of {repeats})")
    cases = (
        ("solve_empirical_area_reduction, 50 points, 40000 scans", lambda: solver_call(50, 40_000)),
        ("solve_empirical_area_reduction, 1000 points, 4000 scans", lambda: solver_call(1000, 4_000)),
        ("rvl_route_pass_bound_v1 via ctypes, 400,000 steps", routing_call),
    )
    for label, make in cases:
        work = make()
        work()  # warm up
        single = min(on_threads(work, 1, calls) for _ in range(repeats)) / calls
        share = other_thread_share(work, calls)
        print(f"  {label}: {single * 1e3:.1f} ms a call; another Python thread runs at {share:.0%} of its "
              f"speed meanwhile")
        for n in (2, 4, 8):
            parallel = min(on_threads(work, n, calls) for _ in range(repeats))
            serial = single * n * calls
            print(f"    {n} threads: {parallel:6.2f} s against {serial:6.2f} s on one thread, "
                  f"speed-up {serial / parallel:4.1f}x of {n}x")


# ---- repeated calls

def section_repeat(quick: bool) -> None:
    import gc

    import _corvane
    from velora_platform.contracts import ModuleContext

    rounds = 1 if quick else 5
    print(f"== repeat: RSS growth per call after a warm-up ({rounds}x the calls shown)")
    module = _corvane.create_module()
    with tempfile.TemporaryDirectory() as folder:
        module.initialize(ModuleContext(module_data_dir=Path(folder)))
        sample = base64.b64encode(SAMPLE.read_bytes()).decode()
        case = module.invoke_secure("io.import-xlsx", {"content_base64": sample})["input"]
        result = module.invoke_secure("sedimentation.full-case", case)
        legacy = {f"{name}_content_base64": base64.b64encode((ROOT / "examples" / "legacy" / f"{name}.txt")
                                                             .read_bytes()).decode() for name in ("curve", "design")}
        bad_curve = {"elevation_m": [1, 2, 3], "area_km2": [1, 2, "x"], "capacity_wan_m3": [1, 2, 3]}
        calls = [
            ("full case", "sedimentation.full-case", case, 3000),
            ("full case, delta refused", "sedimentation.full-case", {**case, "delta": {"enabled": True, "stations": [1]}},
             3000),
            ("full case, curve refused", "sedimentation.full-case", {**case, "curve": bad_curve}, 3000),
            ("empirical, infeasible", "distribution.empirical",
             {"curve": case["curve"], "normal_level_m": 108, "target_volume_wan_m3": 1}, 3000),
            ("xlsx import", "io.import-xlsx", {"content_base64": sample}, 300),
            ("xlsx import, unreadable", "io.import-xlsx",
             {"content_base64": base64.b64encode(b"PK\x03\x04 not a zip").decode()}, 3000),
            ("legacy import", "io.import-legacy", legacy, 300),
            ("legacy import, design refused", "io.import-legacy",
             {**legacy, "design_content_base64": base64.b64encode(b"nonsense").decode()}, 300),
            ("export, complete workbook", "io.export-xlsx", {"project_name": "x", "input": case, "result": result}, 200),
            ("export, result refused", "io.export-xlsx", {"project_name": "x", "input": case, "result": 5}, 3000),
        ]
        for label, operation, payload, count in calls:
            def once():
                try:
                    module.invoke_secure(operation, payload)
                except (ValueError, TypeError, KeyError, RuntimeError):
                    pass
            for _ in range(count // 4):
                once()
            gc.collect()
            before = status_kb("VmRSS")
            for _ in range(count * rounds):
                once()
            gc.collect()
            grown = status_kb("VmRSS") - before
            print(f"  {label:<32} {count * rounds:6d} calls: RSS {grown:+6d} kB ({grown * 1024 / (count * rounds):6.1f} B/call)")
        left = list((Path(folder) / "temporary-imports").glob("*"))
        print(f"  temporary files left: {len(left)}")


# ---- exit, fork and sub-interpreters

def timed_child(arguments: list[str], env: dict[str, str], timeout: float) -> str:
    start = time.perf_counter()
    try:
        run = subprocess.run([sys.executable, *arguments], capture_output=True, text=True, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        return f"still running after {timeout:.0f} s (killed)"
    outcome = run.stdout.strip().replace("\n", "; ")
    return f"exit status {run.returncode}, {time.perf_counter() - start:6.1f} s{'; ' + outcome if outcome else ''}"


def section_exit(quick: bool) -> None:
    exits = load_test_module("tests/test_host_exit.py")
    wait = "5"
    print(f"== exit: a daemon thread inside a call when the process exits (exit gate's wait {wait} s through "
          f"CORVANE_EXIT_WAIT_SECONDS; a build that ignores it waits 60 s)")
    with tempfile.TemporaryDirectory() as folder:
        script = Path(folder) / "child.py"
        script.write_text(exits.STAYING_CHILD, encoding="utf-8")
        env = dict(os.environ, CORVANE_EXIT_WAIT_SECONDS=wait)
        cases = [
            ("__float__ runs Python code for 90 s", ["works", "90", "none"]),
            ("__float__ sleeps 20 s", ["sleeps", "20", "none"]),
            ("os.fork() meanwhile, the child exits", ["sleeps", "1", "os.fork"]),
            ("multiprocessing (fork) meanwhile", ["sleeps", "1", "multiprocessing"]),
        ]
        for label, arguments in cases[2:] if quick else cases:
            print(f"  {label:<40} {timed_child([str(script), *arguments], env, 150)}")
        subs = load_test_module("tests/test_sub_interpreters.py")
        script.write_text(subs.CHILD, encoding="utf-8")
        for order in ("main-first", "sub-first"):
            outcome = timed_child([str(script), order, json.dumps(subs.MODULES)], dict(os.environ), 150)
            status, _, seen = outcome.partition("; ")
            try:
                seen = json.loads(seen)
                refused = sum(text.endswith("不支持子解释器。") for text in seen["refusals"].values())
                seen = (f"{refused} of {len(subs.MODULES)} imports refused there; then in the main interpreter "
                        f"a call {seen['main']}, from another thread {seen['thread']}")
            except ValueError:
                pass
            print(f"  legacy sub-interpreter, {order:<17} {status}; {str(seen)[:200]}")


# ---- costs that could grow faster than the input

def section_costs(quick: bool) -> None:
    import numpy as np

    from sediment_backend import curve as curves, empirical, tabrix
    from sediment_backend.projection import project_sedimentation

    print("== costs: a 1-year projection against one single solve of the same curve")
    for points in (20_000, 100_000) if quick else (20_000, 100_000, 200_000, 1_000_000):
        z = np.linspace(300.0, 360.0, points)
        area = 25.0 * ((z - z[0]) / 60.0) ** 1.6
        volume = np.concatenate([[0.0], np.cumsum(0.5 * (area[1:] + area[:-1]) * np.diff(z) * 100.0)])
        level = 300.0 + 60.0 * 0.83
        curve = curves.make_curve(z.tolist(), area.tolist(), volume.tolist())
        capacity = float(np.interp(level, z, volume))
        start = time.perf_counter()
        empirical.solve_empirical_area_reduction(curve, level, capacity / 400.0)
        single = time.perf_counter() - start
        start = time.perf_counter()
        project_sedimentation(curve, level, capacity / 400.0, capacity * 2.0, 1, dry_density_t_m3=1.0)
        projection = time.perf_counter() - start
        print(f"  {points:>9,} points: single solve {single:7.3f} s, projection {projection:7.3f} s, "
              f"ratio {projection / single:6.2f}")

    print("== costs: routing pass, 2,000 steps on a 200-point curve, per step against the band levels")
    native = native_pass()
    steps, n_curve = 2_000, 200
    storage = np.linspace(0.0, 1e8, n_curve)
    curve_level = np.linspace(100.0, 150.0, n_curve)
    table = 6000.0 * np.linspace(0.0, 1.0, n_curve) ** 1.5
    # The same row falling in its top segment, which the pass never reaches:
    # lookups on it no longer rise, so the solver evaluates every trial, with
    # the same results.
    table_off = table.copy()
    table_off[-1] = table[-2] - 1.0
    # Daily steps and low limits that rise slowly with the level: the fixed
    # point lies many bands above the level the row alone would give.
    inflow = 1500.0 + 1200.0 * np.sin(np.linspace(0.0, 6.0, steps)) ** 2
    dt = np.full(steps, 86400.0)
    for n_levels in (3, 300, 3000) if quick else (3, 30, 300, 1000, 3000):
        band_levels = np.linspace(101.0, 149.0, n_levels)
        band_outflows = np.concatenate([np.linspace(100.0, 400.0, n_levels), [9000.0]])
        timings, outputs = {}, {}
        for label, row in (("fast path", table), ("fast path off", table_off)):
            out = [np.empty(steps), np.empty(steps), np.empty(steps), np.empty(steps, dtype=np.int32)]
            start = time.perf_counter()
            status = native(inflow.ctypes.data, steps, curve_level.ctypes.data, n_curve, storage.ctypes.data,
                            row.ctypes.data, 1, None, 0, 2e7, float(np.interp(2e7, storage, curve_level)),
                            band_levels.ctypes.data, n_levels, band_outflows.ctypes.data, n_levels + 1,
                            dt.ctypes.data, steps, 0, 1e4, 1, 0, *(o.ctypes.data for o in out))
            timings[label] = time.perf_counter() - start
            outputs[label] = out
            assert status == 0
        same = all(np.array_equal(a, b) for a, b in zip(outputs["fast path"], outputs["fast path off"]))
        per_step = {k: v / steps * 1e6 for k, v in timings.items()}
        print(f"  {n_levels:>5} band levels: fast path {per_step['fast path']:9.1f} us a step, "
              f"with it off {per_step['fast path off']:9.1f} us a step, "
              f"ratio {timings['fast path'] / timings['fast path off']:5.2f}"
              f"{'' if same else ' (outputs differ: the pass reached the top segment)'}")

    print("== costs: reading a parameter sheet with blank rows, its \"填写值\" header in column C or XFD")
    parameter_part = "xl/worksheets/sheet1.xml"
    for rows in (30_000,) if quick else (30_000, 300_000):
        for column in (b"C", b"XFD"):
            files = sample_parts()
            data = re.sub(rb'r="C(\d+)"', rb'r="' + column + rb'\1"', files[parameter_part])
            data = data.replace(b"</sheetData>", blank_rows(40, rows) + b"</sheetData>")
            data = re.sub(rb'<dimension ref="[^"]*" ?/>', b'<dimension ref="A1:%s%d"/>' % (column, rows + 39), data)
            content = zipped({**files, parameter_part: data})
            start = time.perf_counter()
            tabrix.read_excel_input(content)
            print(f"  {rows:>7,} blank rows, header in column {column.decode():<3} "
                  f"({len(content) / 2**20:5.2f} MB): {time.perf_counter() - start:6.2f} s")


SECTIONS = {"memory": section_memory, "bombs": section_bombs, "xml": section_xml, "fuzz": section_fuzz, "threads": section_threads,
            "repeat": section_repeat, "exit": section_exit, "costs": section_costs}


def main(argv: list[str]) -> int:
    if argv[:1] == ["--child"]:
        child(argv[1])
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller cases, fewer examples")
    parser.add_argument("sections", nargs="*", help=f"any of {', '.join(SECTIONS)} (default: all)")
    args = parser.parse_args(argv)
    unknown = set(args.sections) - set(SECTIONS)
    if unknown:
        parser.error(f"unknown sections: {', '.join(sorted(unknown))}")
    print(f"{os.cpu_count()} CPUs, Python {sys.version.split()[0]}")
    for name in args.sections or SECTIONS:
        SECTIONS[name](args.quick)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
