"""Fixtures the plug-in's export tests share."""

from __future__ import annotations

import pytest


@pytest.fixture
def case_input(worked_curve_payload):
    """A case input as the workspace holds it when the user exports."""
    return {
        "project_name": "示例水库",
        "sedimentation_years": 20,
        "curve": worked_curve_payload,
        "distribution": {"normal_level_m": 108.0, "target_volume_wan_m3": 30.0, "method": "empirical"},
    }
