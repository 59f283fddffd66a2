"""The floods of "sedimentation.projection" on a growing deposit: year by year
through the change from the area-increment method to area reduction, the
flood level never falls (the deposit above the start level never shrinks)."""

from __future__ import annotations

import copy

import pytest

FLOOD = {
    "start_level_m": 107.0,
    "time_step_h": 1.0,
    "crest_level_m": 111.5,
    "discharge_curve": {"level_m": [104.0, 106.0, 108.0, 110.0], "discharge_m3_s": [0.0, 20.0, 80.0, 200.0]},
    "floods": [
        {"name": "设计洪水", "inflow_m3_s": [10, 60, 180, 240, 170, 100, 60, 30, 15, 10]},
        {"name": "校核洪水", "inflow_m3_s": [10, 90, 260, 330, 240, 140, 80, 40, 15, 10]},
    ],
}


@pytest.mark.parametrize("start_level_m", [107.0, 105.0])
def test_the_flood_rise_never_falls_while_the_deposit_grows(plugin, worked_curve_payload, start_level_m):
    # 2.1 万m³ a year: area increment up to year 7, area reduction from year 8 (16.9 万m³), every year reported.
    case = {
        "project_name": "示例水库",
        "curve": worked_curve_payload,
        "distribution": {"normal_level_m": 108.0, "target_volume_wan_m3": 40.0, "reservoir_type": None},
        "projection": {"annual_sediment_load_wan_t": 3.0, "dry_density_t_m3": 1.3, "annual_inflow_wan_m3": 520.0,
                       "years": 30, "report_every_years": 1},
        "flood": dict(copy.deepcopy(FLOOD), start_level_m=start_level_m),
    }
    result = plugin.invoke_secure("sedimentation.projection", case)["projection"]
    methods = [row["method"] for row in result["rows"]]
    assert methods[6:8] == ["area-increment", "area-reduction"]
    floods = result["flood"]
    assert [entry["year"] for entry in floods] == list(range(31))
    for k in range(2):
        levels = [entry["floods"][k]["peak_level_m"] for entry in floods]
        assert all(b >= a for a, b in zip(levels, levels[1:])), levels
        assert levels[-1] > levels[0]
