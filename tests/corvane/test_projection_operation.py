"""The operation "sedimentation.projection": where its inputs come from, the
result it answers, and the refusals of missing or unusable inputs."""

from __future__ import annotations

import copy
import math
import dataclasses
import re

import pytest

import _corvane
from sediment_backend.curve import make_curve
from sediment_backend.empirical import _build_distribution, _evaluate_trial
from sediment_backend.projection import DISTRIBUTION_COLUMNS, project_sedimentation

ROW_KEYS = ["year", "trap_efficiency", "trapped_mass_wan_t", "dry_density_t_m3", "deposit_volume_wan_m3",
            "remaining_capacity_wan_m3", "capacity_loss_percent", "new_zero_elevation_m", "status", "message",
            "method"]
PROJECTION_KEYS = ["reservoir_type", "normal_level_m", "initial_capacity_wan_m3", "annual_sediment_load_wan_t",
                   "annual_inflow_wan_m3", "density_method", "operation_type", "years", "rows", "reports",
                   "half_life_year", "full_year", "dead_storage_year", "full_year_fraction", "threshold_years",
                   "dead_storage_message", "trap_efficiency_curve", "brune_a_percent", "brune_b", "dry_density_t_m3",
                   "initial_density_t_m3", "compaction_coefficient_t_m3", "small_volume_method", "dead_storage_level_m",
                   "flood_level_m", "annual_sediment_load_series_wan_t", "annual_inflow_series_wan_m3"]
REPORT_KEYS = ["year", "distribution_rows", "dead_storage_left_wan_m3", "active_storage_left_wan_m3",
               "flood_storage_left_wan_m3", "dead_storage_loss_percent", "active_storage_loss_percent",
               "flood_storage_loss_percent"]


@pytest.fixture
def case(worked_curve_payload):
    """A case input as the importers give it, with a projection."""
    return {
        "project_name": "示例水库",
        "sedimentation_years": 30,
        "curve": worked_curve_payload,
        "distribution": {"normal_level_m": 108.0, "target_volume_wan_m3": 40.0, "method": "empirical",
                         "reservoir_type": None, "shape_exponent": None},
        "detanor": {"method": "brune", "reservoir_capacity_wan_m3": 104.0, "annual_inflow_wan_m3": 520.0,
                    "brune_a_percent": 97.0, "brune_b": 6.42},
        "projection": {"annual_sediment_load_wan_t": 3.0, "clay_fraction": 0.3, "silt_fraction": 0.5,
                       "sand_fraction": 0.2, "operation_type": 2, "years": 25, "report_every_years": 10,
                       "dead_storage_level_m": 104.0},
    }


def plain(record):
    """The backend record as the operation must answer it: mappings and lists, each
    report's array as the full case gives distribution rows."""
    out = {field: getattr(record, field) for field in record.__dataclass_fields__}
    out["rows"] = [dataclasses.asdict(row) for row in record.rows]
    out["reports"] = [{**{field: getattr(r, field) for field in REPORT_KEYS},
                       "distribution_rows": [dict(zip(DISTRIBUTION_COLUMNS, values))
                                             for values in r.distribution_rows.tolist()]}
                      for r in record.reports]
    for key in ("annual_sediment_load_series_wan_t", "annual_inflow_series_wan_m3"):
        if out[key] is not None:
            out[key] = list(out[key])
    return out


def test_result_is_the_backend_projection_of_the_case(plugin, case, worked_curve_payload):
    result = plugin.invoke_secure("sedimentation.projection", case)
    assert list(result) == ["module_version", "generated_at", "project_name", "projection", "warnings"]
    assert result["module_version"] == "1.1.0" and result["project_name"] == "示例水库"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d", result["generated_at"])
    projection = result["projection"]
    assert list(projection) == PROJECTION_KEYS
    assert all(list(row) == ROW_KEYS for row in projection["rows"])
    assert all(list(report) == REPORT_KEYS for report in projection["reports"])
    expected = project_sedimentation(
        make_curve(**worked_curve_payload), 108.0, 3.0, 520.0, 25, clay_fraction=0.3, silt_fraction=0.5,
        sand_fraction=0.2, operation_type=2, report_every_years=10, dead_storage_level_m=104.0)
    assert projection == plain(expected)
    assert [report["year"] for report in projection["reports"]] == [10, 20, 25]
    # Distributed years give their rows as the full case's method gives them at the year's own zero
    # elevation (the highest crossing of its volume), within the solver's tolerance of the full case.
    year_20 = projection["rows"][19]
    assert year_20["status"] == "ok"
    full = plugin.invoke_secure("sedimentation.full-case", {**case, "distribution": {
        **case["distribution"], "target_volume_wan_m3": year_20["deposit_volume_wan_m3"]}})
    curve = make_curve(**worked_curve_payload)
    trial = _evaluate_trial(curve, 108.0, year_20["new_zero_elevation_m"], 3)
    own = _build_distribution(curve, 108.0, year_20["deposit_volume_wan_m3"], 3, trial).rows
    assert projection["reports"][1]["distribution_rows"] == [dataclasses.asdict(row) for row in own]
    for got, solved in zip(projection["reports"][1]["distribution_rows"], full["distribution"]["distribution"]["rows"]):
        assert got == pytest.approx(solved, rel=1e-4, abs=1e-4 * 104.0)
    assert projection["density_method"] == "lara_pemberton" and projection["operation_type"] == 2


def test_brune_inputs_from_the_projection_then_the_case_then_the_defaults(plugin, case):
    def inputs(payload):
        p = plugin.invoke_secure("sedimentation.projection", payload)["projection"]
        return p["annual_inflow_wan_m3"], p["rows"][0]["trap_efficiency"]

    from_detanor = inputs(case)
    assert from_detanor[0] == 520.0
    case["projection"]["annual_inflow_wan_m3"] = "800"  # numbers read as the payload's numbers are
    assert inputs(case)[0] == 800.0
    del case["projection"]["annual_inflow_wan_m3"]
    case["projection"]["brune_a_percent"] = None  # None counts as absent: the case's coefficient
    case["detanor"]["brune_a_percent"] = 80.0
    assert inputs(case)[1] < from_detanor[1]
    del case["detanor"]["brune_a_percent"], case["detanor"]["brune_b"]  # the Brune defaults
    assert inputs(case) == from_detanor


def test_constant_density_and_the_case_defaults(plugin, case):
    case["projection"] = {"annual_sediment_load_wan_t": 3.0, "dry_density_t_m3": "1.25", "operation_type": 4}
    projection = plugin.invoke_secure("sedimentation.projection", case)["projection"]
    # Years from the case, reported every 10 years; the operation type plays no part.
    assert projection["years"] == 30 and [r["year"] for r in projection["reports"]] == [10, 20, 30]
    assert (projection["density_method"], projection["operation_type"]) == ("constant", None)
    assert {row["dry_density_t_m3"] for row in projection["rows"]} == {1.25}
    assert projection["dead_storage_year"] is None
    # A zero projection period also takes the case's.
    case["projection"]["years"] = 0
    assert plugin.invoke_secure("sedimentation.projection", case)["projection"]["years"] == 30


def test_the_case_reservoir_type_and_project_name(plugin, case):
    case["distribution"]["reservoir_type"] = "2"
    del case["project_name"]
    result = plugin.invoke_secure("sedimentation.projection", case)
    assert result["project_name"] == "未命名水库"
    assert result["projection"]["reservoir_type"] == 2


def drop(*path):
    def change(case):
        target = case
        for key in path[:-1]:
            target = target[key]
        del target[path[-1]]
    return change


def put(value, *path):
    def change(case):
        target = case
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
    return change


def both(*changes):
    def change(case):
        for c in changes:
            c(case)
    return change


LOAD = "多年平均入库沙量（annual_sediment_load_wan_t）"
INFLOW = "多年平均入库水量（annual_inflow_wan_m3）"
NO_DENSITY = ("淤积预测须填写淤积物干密度（dry_density_t_m3），或黏土、粉砂、砂比例"
              "（clay_fraction、silt_fraction、sand_fraction）。")
OPERATION = "水库运用方式（operation_type）只能为1、2、3或4。"
YEARS = "预测年限（years）必须为1～1000的整数年。"
EVERY = "成果输出间隔（report_every_years）必须为不小于1的整数年。"
FRACTIONS = ("clay_fraction", "silt_fraction", "sand_fraction")
CURVE = "拦沙率曲线（trap_efficiency_curve）只能为brune-fit、brune-median-dendy、gill-median、gill-coarse或gill-fine。"
METHOD = "小淤积量分配方法（small_volume_method）只能为area-increment或none。"
THRESHOLDS = "库容损失阈值（loss_thresholds_percent）的每个值都应大于0且不超过100。"


@pytest.mark.parametrize(
    ("change", "error", "message"),
    [
        (drop("projection"), KeyError, "'projection'"),
        (put([1, 2], "projection"), TypeError, "projection 必须是对象"),
        (drop("curve"), KeyError, "'curve'"),
        (drop("distribution", "normal_level_m"), KeyError, "'normal_level_m'"),
        (put(7, "distribution", "reservoir_type"), ValueError, "经验面积缩减法类型必须为1～4。"),
        (drop("projection", "annual_sediment_load_wan_t"), ValueError, f"淤积预测缺少{LOAD}。"),
        (put("", "projection", "annual_sediment_load_wan_t"), ValueError, f"淤积预测缺少{LOAD}。"),
        (put("3万t", "projection", "annual_sediment_load_wan_t"), ValueError, f"{LOAD}必须填写数字。"),
        (put([3], "projection", "annual_sediment_load_wan_t"), ValueError, f"{LOAD}必须填写数字。"),
        (put(-3, "projection", "annual_sediment_load_wan_t"), ValueError, f"{LOAD}必须大于0。"),
        (put("nan", "projection", "annual_sediment_load_wan_t"), ValueError, f"{LOAD}必须大于0。"),
        (drop("detanor"), ValueError, f"淤积预测缺少{INFLOW}。"),
        (put(0.0, "detanor", "annual_inflow_wan_m3"), ValueError, f"{INFLOW}必须大于0。"),
        (put("多", "detanor", "annual_inflow_wan_m3"), ValueError, f"{INFLOW}必须填写数字。"),
        (put(150, "projection", "brune_a_percent"), ValueError, "Brune系数a（brune_a_percent）应大于0且不超过100。"),
        (put(-1, "detanor", "brune_b"), ValueError, "Brune系数b（brune_b）必须大于0。"),
        (both(*(drop("projection", f) for f in FRACTIONS)), ValueError, NO_DENSITY),
        (put(1.3, "projection", "dry_density_t_m3"), ValueError,
         "淤积物干密度（dry_density_t_m3）与黏土、粉砂、砂比例只能填写其一。"),
        (both(*(drop("projection", f) for f in FRACTIONS), put(0, "projection", "dry_density_t_m3")), ValueError,
         "淤积物干密度（dry_density_t_m3）必须大于0。"),
        (drop("projection", "sand_fraction"), ValueError, "淤积预测缺少砂比例（sand_fraction）。"),
        (put(None, "projection", "clay_fraction"), ValueError, "淤积预测缺少黏土比例（clay_fraction）。"),
        (put("x", "projection", "silt_fraction"), ValueError, "粉砂比例（silt_fraction）必须填写数字。"),
        (put(0.3, "projection", "sand_fraction"), ValueError, "黏土、粉砂、砂比例之和必须为1。"),
        (both(put(1.2, "projection", "clay_fraction"), put(-0.4, "projection", "silt_fraction")), ValueError,
         "黏土比例（clay_fraction）应在0～1之间。"),
        (put(2.5, "projection", "operation_type"), ValueError, OPERATION),
        (put(5, "projection", "operation_type"), ValueError, OPERATION),
        (put("一", "projection", "operation_type"), ValueError, "水库运用方式（operation_type）必须填写数字。"),
        (put(1001, "projection", "years"), ValueError, YEARS),
        (put(-5, "projection", "years"), ValueError, YEARS),
        (put("12.5", "projection", "years"), ValueError, YEARS),
        (put("inf", "projection", "years"), ValueError, YEARS),
        (both(drop("projection", "years"), drop("sedimentation_years")), ValueError,
         "淤积预测缺少预测年限（years），且未填写淤积年限（sedimentation_years）。"),
        (both(drop("projection", "years"), put("25.5", "sedimentation_years")), ValueError,
         "淤积年限（sedimentation_years）必须填写整数。"),
        (both(drop("projection", "years"), put(5000, "sedimentation_years")), ValueError,
         "淤积年限（sedimentation_years）必须为1～1000的整数年。"),
        (put(0, "projection", "report_every_years"), ValueError, EVERY),
        (put(2.5, "projection", "report_every_years"), ValueError, EVERY),
        (put(120, "projection", "dead_storage_level_m"), ValueError, "死水位（dead_storage_level_m）不在库容曲线高程范围内。"),
        (put("低", "projection", "dead_storage_level_m"), ValueError, "死水位（dead_storage_level_m）必须填写数字。"),
        (put(108.0, "projection", "flood_level_m"), ValueError,
         "防洪高水位（flood_level_m）必须高于正常蓄水位（normal_level_m）。"),
        (put(111.0, "projection", "flood_level_m"), ValueError, "防洪高水位（flood_level_m）不在库容曲线高程范围内。"),
        (put("高", "projection", "flood_level_m"), ValueError, "防洪高水位（flood_level_m）必须填写数字。"),
        (put("brune", "projection", "trap_efficiency_curve"), ValueError, CURVE),
        (put(3, "projection", "trap_efficiency_curve"), ValueError, "拦沙率曲线（trap_efficiency_curve）应为文字。"),
        (put("Area-increment", "projection", "small_volume_method"), ValueError, METHOD),
        (put([50, 0], "projection", "loss_thresholds_percent"), ValueError, THRESHOLDS),
        (put([50, 100.5], "projection", "loss_thresholds_percent"), ValueError, THRESHOLDS),
        (put(["nan"], "projection", "loss_thresholds_percent"), ValueError, THRESHOLDS),
        (put([], "projection", "loss_thresholds_percent"), ValueError,
         "库容损失阈值（loss_thresholds_percent）至少需要一个值。"),
        (put(50, "projection", "loss_thresholds_percent"), ValueError,
         "库容损失阈值（loss_thresholds_percent）应为数字列表。"),
        (put([1.0, "x"], "projection", "annual_sediment_load_series_wan_t"), ValueError,
         "逐年入库沙量（annual_sediment_load_series_wan_t）必须填写数字列表。"),
        (put([3.0] * 24, "projection", "annual_sediment_load_series_wan_t"), ValueError,
         "逐年入库沙量（annual_sediment_load_series_wan_t）的个数必须等于预测年限（years）。"),
        (put([3.0] * 24 + [0.0], "projection", "annual_sediment_load_series_wan_t"), ValueError,
         "逐年入库沙量（annual_sediment_load_series_wan_t）的每个值都必须大于0。"),
        (put([520.0] * 24 + [float("inf")], "projection", "annual_inflow_series_wan_m3"), ValueError,
         "逐年入库水量（annual_inflow_series_wan_m3）的每个值都必须大于0。"),
        (put([520.0] * 26, "projection", "annual_inflow_series_wan_m3"), ValueError,
         "逐年入库水量（annual_inflow_series_wan_m3）的个数必须等于预测年限（years）。"),
        (put(1e307, "projection", "annual_sediment_load_wan_t"), ValueError,
         f"{LOAD}过大：预测期内的累计沙量超出数值范围。"),
    ],
)
def test_bad_input_is_refused_and_the_payload_left_unchanged(plugin, case, change, error, message):
    change(case)
    before = copy.deepcopy(case)
    with pytest.raises(error) as raised:
        plugin.invoke_secure("sedimentation.projection", case)
    assert (repr(raised.value.args[0]) if error is KeyError else str(raised.value)) == message
    if "必须填写" in message:
        assert raised.value.__cause__ is not None  # chained to the conversion's error
    assert case == before


def test_the_identifier_is_matched_exactly(plugin, case):
    for operation in ("sedimentation.Projection", " sedimentation.projection", "sedimentation-projection"):
        with pytest.raises(ValueError, match="^不支持的操作："):
            plugin.invoke_secure(operation, case)


# ---- random damage never crashes the plug-in nor changes the payload

from hypothesis import given, strategies as st  # noqa: E402

JUNK = st.one_of(
    st.none(), st.booleans(), st.integers(-(10**30), 10**30), st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from(["", " ", "1.5", "nan", "-inf", "1e400", "自动", "2", "0"]), st.text(max_size=6),
    st.lists(st.integers(), max_size=3), st.dictionaries(st.text(max_size=3), st.integers(), max_size=2),
)
FIELDS = ["annual_sediment_load_wan_t", "annual_inflow_wan_m3", "brune_a_percent", "brune_b", "dry_density_t_m3",
          "clay_fraction", "silt_fraction", "sand_fraction", "operation_type", "years", "report_every_years",
          "dead_storage_level_m", "flood_level_m", "trap_efficiency_curve", "small_volume_method",
          "loss_thresholds_percent", "annual_sediment_load_series_wan_t", "annual_inflow_series_wan_m3"]


@given(damage=st.dictionaries(st.sampled_from(FIELDS), JUNK, max_size=5),
       years=st.one_of(st.none(), JUNK), type_=st.one_of(st.none(), JUNK))
def test_damaged_projection_inputs_answer_plain_data_or_a_handled_error(damage, years, type_):
    case = {
        "curve": {"elevation_m": [100.0, 102.0, 104.0, 106.0, 108.0, 110.0],
                  "area_km2": [0.0, 0.05, 0.12, 0.2, 0.3, 0.42],
                  "capacity_wan_m3": [0.0, 5.0, 22.0, 54.0, 104.0, 176.0]},
        "distribution": {"normal_level_m": 108.0, "reservoir_type": type_},
        "detanor": {"annual_inflow_wan_m3": 520.0},
        "sedimentation_years": years,
        "projection": {"annual_sediment_load_wan_t": 3.0, "dry_density_t_m3": 1.2, "years": 12, **damage},
    }
    before = copy.deepcopy(case)
    try:
        result = _corvane.create_module().invoke_secure("sedimentation.projection", case)
    except (ValueError, TypeError, KeyError, OverflowError):
        pass
    else:
        assert 1 <= result["projection"]["years"] <= 1000
        assert len(result["projection"]["rows"]) == result["projection"]["years"]
        # Whatever was accepted, no reported quantity left the finite range.
        for row in result["projection"]["rows"]:
            assert all(math.isfinite(value) for value in row.values() if isinstance(value, float)), row
    assert repr(case) == repr(before)
