"""Fixtures shared by the whole suite."""

from __future__ import annotations

from pathlib import Path

import os

import pytest
from hypothesis import HealthCheck, settings

# Property and fuzz runs stay short in the suite; scripts/fuzz-long raises them.
# The suite's runs are derandomized so that a CI run is repeatable; the long
# runs draw new examples every time.
settings.register_profile(
    "suite", max_examples=150, deadline=None, derandomize=True, suppress_health_check=[HealthCheck.too_slow]
)
settings.register_profile(
    "long", max_examples=20000, deadline=None, suppress_health_check=list(HealthCheck)
)
settings.load_profile(os.environ.get("CORVANE_FUZZ_PROFILE", "suite"))

# The worked-example reservoir used throughout the suite: H = 108 m.
WORKED_CURVE = {
    "elevation_m": [100.0, 102.0, 104.0, 106.0, 108.0, 110.0],
    "area_km2": [0.0, 0.05, 0.12, 0.2, 0.3, 0.42],
    "capacity_wan_m3": [0.0, 5.0, 22.0, 54.0, 104.0, 176.0],
}
WORKED_NORMAL_LEVEL_M = 108.0


@pytest.fixture
def worked_curve_payload() -> dict:
    """A fresh copy of the worked-example curve mapping."""
    return {key: list(values) for key, values in WORKED_CURVE.items()}


@pytest.fixture
def plugin():
    """A plug-in object as the host creates it, not yet initialised."""
    import _corvane

    return _corvane.create_module()


@pytest.fixture
def initialized_plugin(tmp_path: Path):
    """A plug-in object initialised with a data directory under tmp_path."""
    import _corvane
    from velora_platform.contracts import ModuleContext

    module = _corvane.create_module()
    module.initialize(ModuleContext(module_data_dir=tmp_path / "data"))
    return module
