"""What the plug-in's wheel ships, and what only the host's stand-in does."""

from __future__ import annotations

from importlib import metadata
from pathlib import Path

import pytest

# Modules of the package that the host supplies: shipping them with the
# plug-in would overwrite or shadow the host's own.
HOST_MODULES = ["delta", "shapes", "io"]


def installed_files(distribution: str) -> set[str]:
    return {Path(file).as_posix() for file in metadata.files(distribution) or ()}


def test_plugin_wheel_holds_none_of_the_hosts_modules():
    files = installed_files("corvane-sedimentation")
    assert {"sediment_backend/__init__.py", "sediment_backend/models.py", "sediment_backend/template.py"} <= files
    assert any(file.startswith("_corvane.") for file in files)
    shipped = {file for file in files if Path(file).stem in HOST_MODULES and file.startswith("sediment_backend/")}
    assert shipped == set()


@pytest.mark.parametrize("name", HOST_MODULES)
def test_host_modules_come_from_the_host_standin(name):
    assert f"sediment_backend/{name}.py" in installed_files("velora-platform-standin")
    module = __import__(f"sediment_backend.{name}", fromlist=["_"])
    assert Path(module.__file__).name == f"{name}.py"
