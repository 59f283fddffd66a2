"""Building the native test programs from a test: cmake (the Python package's,
else one on PATH), Ninja when there is one, and each step's output."""

from __future__ import annotations

import importlib.util
import shutil
import subprocess
import sys
from pathlib import Path

import pytest


def cmake() -> list[str]:
    if importlib.util.find_spec("cmake") is not None:
        return [sys.executable, "-m", "cmake"]
    found = shutil.which("cmake")
    if found is None:
        pytest.skip("cmake is not available")
    return [found]


def generator() -> list[str]:
    ninja = shutil.which("ninja", path=str(Path(sys.executable).parent)) or shutil.which("ninja")
    return ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"] if ninja else []


def step(command: list[str]) -> str:
    """Runs a command; its stdout, or a failure showing both of its outputs."""
    done = subprocess.run(command, capture_output=True, text=True)
    assert done.returncode == 0, f"{' '.join(command)}\n{done.stdout}\n{done.stderr}"
    return done.stdout
