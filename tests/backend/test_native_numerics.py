"""The numeric core's own C++ test program (sediment_backend/numerics/tests):
built from the project's sources on its own, without Python (as the core
builds), and run."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

from native_build import cmake, generator, step

PROJECT_DIR = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def program(tmp_path_factory) -> Path:
    build = tmp_path_factory.mktemp("numerics") / "build"
    step([*cmake(), "-S", str(PROJECT_DIR), "-B", str(build), *generator(), "-DCMAKE_BUILD_TYPE=Release",
          "-DCORVANE_PYTHON=OFF", "-DSEDIMENT_NUMERICS_TESTS=ON"])
    step([*cmake(), "--build", str(build), "--target", "test_numerics"])
    return build / "sediment_backend" / "numerics" / "tests" / "test_numerics"


def test_every_case_of_the_numeric_core_passes(program):
    output = step([str(program)])
    assert "all checks passed" in output and "FAILED" not in output


def test_a_name_that_matches_no_case_is_an_error(program):
    done = subprocess.run([str(program), "no such case"], capture_output=True, text=True)
    assert done.returncode == 2 and "no case matches" in done.stderr
