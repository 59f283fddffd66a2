"""Fixtures shared by the whole suite."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

# Test modules import their shared data (worked_example) from this folder;
# under --import-mode=importlib it is not on the path by itself.
sys.path.insert(0, str(Path(__file__).parent))

import worked_example  # noqa: E402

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

@pytest.fixture
def worked_curve_payload() -> dict:
    """A fresh copy of the worked-example curve mapping."""
    return worked_example.curve_payload()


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
