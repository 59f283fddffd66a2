"""Reading a filled-in input template with a 10,000-point curve.

read_excel_input on the workbook's bytes is compared with a floor: openpyxl
opening the same bytes read-only with cached values and iterating every row
of the three sheets as values, doing nothing with them. The difference is the
reader's own work (zip directory check, header and number rules, building and
validating the curve, the result mapping). Prints figures; asserts nothing.

    PYTHONPATH=... python bench/bench_tabrix.py [repeats]
    scripts/run-bench tabrix
"""

from __future__ import annotations

import io
import statistics
import sys
import time

import openpyxl

from sediment_backend.tabrix import read_excel_input
from sediment_backend.template import SAMPLE_DELTA, SAMPLE_PARAMETERS, build_template, fill_template

POINTS = 10_000


def workbook_bytes() -> bytes:
    curve = [(100.0 + 0.001 * i, 0.00005 * i, 0.0025 * i * i * 1e-5) for i in range(POINTS)]
    parameters = {**SAMPLE_PARAMETERS, "normal_level_m": 105.0, "target_volume_wan_m3": 10.0}
    buffer = io.BytesIO()
    fill_template(build_template(), parameters, curve, SAMPLE_DELTA).save(buffer)
    return buffer.getvalue()


def floor(content: bytes) -> int:
    workbook = openpyxl.load_workbook(io.BytesIO(content), read_only=True, data_only=True)
    try:
        rows = 0
        for ws in workbook.worksheets:
            for _ in ws.iter_rows(values_only=True):
                rows += 1
        return rows
    finally:
        workbook.close()


def timings(functions, content: bytes, repeats: int) -> list[list[float]]:
    """Seconds per call of each function, the calls interleaved so that load changes hit all alike."""
    times = [[] for _ in functions]
    for _ in range(repeats):
        for fn, seconds in zip(functions, times):
            start = time.perf_counter()
            fn(content)
            seconds.append(time.perf_counter() - start)
    return times


def main(argv: list[str]) -> int:
    repeats = int(argv[0]) if argv else 7
    content = workbook_bytes()
    result = read_excel_input(content)
    assert len(result["curve"]["elevation_m"]) == POINTS
    floor(content)  # warm up both paths
    reader, bare = timings((read_excel_input, floor), content, repeats)
    print(f"workbook: {POINTS} curve rows, {len(content) / 1024:.0f} KiB, {repeats} interleaved runs")
    print(f"{'':26s} {'median':>9s} {'best':>9s}")
    print(f"{'read_excel_input':26s} {statistics.median(reader) * 1000:6.1f} ms {min(reader) * 1000:6.1f} ms")
    print(f"{'openpyxl read-only floor':26s} {statistics.median(bare) * 1000:6.1f} ms {min(bare) * 1000:6.1f} ms")
    for name, pick in (("median", statistics.median), ("best", min)):
        extra = pick(reader) - pick(bare)
        print(f"overhead ({name}) {extra * 1000:+8.1f} ms ({extra / pick(bare) * 100:+.1f} %)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
