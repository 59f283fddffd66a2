"""The projection operation reads a list of numbers written as a text (as a CSV
cell or a workbook gives it) the way it reads a list: commas, semicolons or
spaces, in their full-width forms too, and refuses an item that is no number,
or a text it cannot read, naming the field."""

from __future__ import annotations

import copy

import pytest

import _corvane


@pytest.fixture
def case(worked_curve_payload):
    return {
        "project_name": "示例水库",
        "curve": worked_curve_payload,
        "distribution": {"normal_level_m": 108.0},
        "detanor": {"annual_inflow_wan_m3": 520.0},
        "projection": {"annual_sediment_load_wan_t": 3.0, "dry_density_t_m3": 1.3, "years": 5,
                       "report_every_years": 5},
    }


def projected(case, **fields):
    changed = copy.deepcopy(case)
    changed["projection"].update(fields)
    return _corvane.create_module().invoke_secure("sedimentation.projection", changed)["projection"]


@pytest.mark.parametrize("text", ["10, 20；35.5", "10 20 35.5", "10、20，35.5", " 10;20;;35.5 ", "10\u300020\t35.5"])
def test_thresholds_written_as_text_give_the_lists_result(case, text):
    given = projected(case, loss_thresholds_percent=[10, 20, 35.5])
    assert list(given["threshold_years"]) == ["10", "20", "35.5"]
    assert projected(case, loss_thresholds_percent=text) == given


def test_series_written_as_text_give_the_lists_result(case):
    load = [3.0, 2.5, 4.0, 1.0, 2.0]
    given = projected(case, annual_sediment_load_series_wan_t=load)
    assert given["annual_sediment_load_series_wan_t"] == load
    assert projected(case, annual_sediment_load_series_wan_t="3；2.5；4；1；2") == given


@pytest.mark.parametrize(
    ("field", "text", "message"),
    [
        ("loss_thresholds_percent", "50;x", "库容损失阈值（loss_thresholds_percent）必须填写数字列表。"),
        ("loss_thresholds_percent", "；", "库容损失阈值（loss_thresholds_percent）至少需要一个值。"),
        ("annual_inflow_series_wan_m3", "500 五百", "逐年入库水量（annual_inflow_series_wan_m3）必须填写数字列表。"),
        # A lone surrogate has no UTF-8: the field is named, not the codec.
        ("loss_thresholds_percent", "50;\udcff", "库容损失阈值（loss_thresholds_percent）含有无法识别的字符。"),
        ("trap_efficiency_curve", "\udcff", "拦沙率曲线（trap_efficiency_curve）含有无法识别的字符。"),
    ],
)
def test_a_text_the_field_cannot_read_is_refused_naming_the_field(case, field, text, message):
    changed = copy.deepcopy(case)
    changed["projection"][field] = text
    before = copy.deepcopy(changed)
    with pytest.raises(ValueError) as raised:
        _corvane.create_module().invoke_secure("sedimentation.projection", changed)
    assert str(raised.value) == message
    assert changed == before
