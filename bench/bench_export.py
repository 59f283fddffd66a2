"""Export of the complete results workbook for a large case.

A 1,000-point curve with its distribution table and a 200-station delta are
exported through "io.export-xlsx" and compared with a floor: openpyxl writing
the same cells and the same two charts, with no styling, saved into memory.
Prints figures; asserts nothing.

    PYTHONPATH=... python bench/bench_export.py [repeats]
"""

from __future__ import annotations

import base64
import io
import statistics
import sys
import time

from openpyxl import Workbook
from openpyxl.chart import LineChart, Reference

import _corvane

POINTS = 1000
STATIONS = 200


def synthetic_case():
    elevations = [100.0 + 0.05 * i for i in range(POINTS)]
    areas = [0.002 * i for i in range(POINTS)]
    capacities = [0.05 * i * i * 0.001 for i in range(POINTS)]
    rows = [
        {
            "elevation_m": z,
            "original_area_km2": a,
            "original_capacity_wan_m3": v,
            "sediment_area_km2": a * 0.3,
            "sediment_volume_wan_m3": v * 0.2,
            "revised_area_km2": a * 0.7,
            "revised_capacity_wan_m3": v * 0.8,
        }
        for z, a, v in zip(elevations, areas, capacities)
    ]
    stations = [
        {"distance_m": 25.0 * i, "bed_elevation_m": 100.0 + 0.01 * i, "effective_width_m": 80.0 + 0.1 * i}
        for i in range(STATIONS)
    ]
    delta_rows = [
        {
            "distance_m": s["distance_m"],
            "bed_elevation_m": s["bed_elevation_m"],
            "delta_elevation_m": s["bed_elevation_m"] + 1.5,
            "deposit_thickness_m": 1.5,
            "effective_width_m": s["effective_width_m"],
            "fill_area_m2": 1.5 * s["effective_width_m"],
        }
        for s in stations
    ]
    case_input = {
        "project_name": "基准水库",
        "sedimentation_years": 50,
        "curve": {"elevation_m": elevations, "area_km2": areas, "capacity_wan_m3": capacities},
        "distribution": {"method": "empirical", "normal_level_m": 140.0, "target_volume_wan_m3": 900.0},
        "detanor": {"method": "brune", "reservoir_capacity_wan_m3": 5000.0, "annual_inflow_wan_m3": 20000.0},
        "delta": {"stations": stations, "target_volume_m3": 1e6, "pivot_elevation_m": 130.0, "topset_slope": 2e-4},
    }
    result = {
        "module_version": "1.1.0",
        "generated_at": "2026-05-01T10:00:00+08:00",
        "project_name": "基准水库",
        "sedimentation_years": 50,
        "input_check": {"status": "ok", "issues": []},
        "distribution": {
            "status": "ok",
            "message": "完成",
            "distribution": {"target_volume_wan_m3": 900.0, "computed_volume_wan_m3": 900.01, "rows": rows},
        },
        "detanor": {
            "status": "ok",
            "method": "Brune",
            "efficiency": 0.91,
            "ratio_name": "库容/多年平均年入库水量",
            "ratio_value": 0.25,
            "parameters": {"reservoir_capacity_wan_m3": 5000.0, "annual_inflow_wan_m3": 20000.0},
            "message": "Brune 拦沙效率计算完成。",
        },
        "delta": {"status": "ok", "message": "完成", "target_volume_m3": 1e6, "computed_volume_m3": 1e6, "rows": delta_rows},
    }
    return case_input, result


def floor_export(case_input, result):
    """The same cells and charts with openpyxl alone: no styling, no tolerant lookups."""
    workbook = Workbook()
    cover = workbook.active
    cover.title = "项目说明"
    for row in (["水库淤积完整计算成果"], ["项目名称", "基准水库"], ["淤积年限(年)", 50], ["模块版本", "1.1.0"],
                ["计算时间", result["generated_at"]], ["说明", "面积单位 km²…"]):
        cover.append(row)
    check = workbook.create_sheet("输入体检")
    check.append(["状态", "计算环节", "说明"])
    check.append(["ok", "总体", "已执行单位、边界、单调性、体积守恒与物理可行性检查。"])
    summary = workbook.create_sheet("参数汇总")
    summary.append(["参数", "数值"])
    summary.append(["project_name", "基准水库"])
    summary.append(["delta.stations", ", ".join(map(str, case_input["delta"]["stations"]))])
    curve = case_input["curve"]
    rows = result["distribution"]["distribution"]["rows"]
    sheet = workbook.create_sheet("原始库容曲线")
    sheet.append(["高程(m)", "水面面积(km²)", "原始累计库容(万m³)", "淤后累计库容(万m³)"])
    for z, a, v, row in zip(curve["elevation_m"], curve["area_km2"], curve["capacity_wan_m3"], rows):
        sheet.append([z, a, v, row["revised_capacity_wan_m3"]])
    add_chart(sheet, 3, "F2")
    table = workbook.create_sheet("库容分配")
    table.append(["高程(m)"] * 7)
    for row in rows:
        table.append(list(row.values()))
    trap = workbook.create_sheet("拦沙效率")
    trap.append(["指标", "结果", "单位/说明"])
    trap.append(["拦沙效率", 91.0, "%"])
    delta = workbook.create_sheet("三角洲结果")
    delta.append(["距离X(m)"] * 6)
    for row in result["delta"]["rows"]:
        delta.append(list(row.values()))
    add_chart(delta, 2, "H2")
    review = workbook.create_sheet("成果复核")
    review.append(["复核项", "目标值", "计算值", "差值", "结论"])
    review.append(["结果物理边界", None, None, None, "无负面积、负厚度或负剩余库容时通过"])
    buffer = io.BytesIO()
    workbook.save(buffer)
    return base64.b64encode(buffer.getvalue()).decode("ascii")


def add_chart(sheet, first_column, anchor):
    chart = LineChart()
    chart.title = "chart"
    last = sheet.max_row
    chart.add_data(Reference(sheet, min_col=first_column, max_col=first_column + 1, min_row=1, max_row=last), titles_from_data=True)
    chart.set_categories(Reference(sheet, min_col=1, min_row=2, max_row=last))
    chart.width, chart.height = 14, 8
    sheet.add_chart(chart, anchor)


def timed(function, repeats):
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples) * 1000.0, min(samples) * 1000.0


def main(argv):
    repeats = int(argv[0]) if argv else 7
    case_input, result = synthetic_case()
    payload = {"project_name": "基准水库", "input": case_input, "result": result}

    size = len(base64.b64decode(_corvane._export_workbook(payload)["content_base64"]))
    figures = {
        "export (build + style + save + base64)": timed(lambda: _corvane._export_workbook(payload), repeats),
        "  build and style only (unsaved)": timed(lambda: _corvane._export_complete_workbook("基准水库", case_input, result), repeats),
        "floor: openpyxl, same cells and charts, no styling": timed(lambda: floor_export(case_input, result), repeats),
    }
    print(f"complete workbook: {POINTS}-point curve, {STATIONS}-station delta, {size / 1024:.0f} KiB, {repeats} runs")
    for label, (median, best) in figures.items():
        print(f"  {label:<52} median {median:8.1f} ms   best {best:8.1f} ms")
    export_ms = figures["export (build + style + save + base64)"][0]
    floor_ms = figures["floor: openpyxl, same cells and charts, no styling"][0]
    print(f"  export / floor: {export_ms / floor_ms:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
