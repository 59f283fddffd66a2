"""The library built on its own for C and C++ callers: configure, build and
install it into a temporary prefix, build the C test program (and the C++
header check) against that installation through its CMake package, and run
them; and the internal test program, which the library's own build compiles
from its sources."""

from __future__ import annotations

from pathlib import Path

import pytest

from native_build import cmake as _cmake, generator as _generator, step as _step

RAVONEL_DIR = Path(__file__).resolve().parents[2] / "ravonel"


def test_c_program_against_the_installed_library(tmp_path):
    cmake, generator = _cmake(), _generator()
    prefix = tmp_path / "prefix"
    _step([*cmake, "-S", str(RAVONEL_DIR), "-B", str(tmp_path / "lib"), *generator,
           "-DCMAKE_BUILD_TYPE=Release"])
    _step([*cmake, "--build", str(tmp_path / "lib")])
    _step([*cmake, "--install", str(tmp_path / "lib"), "--prefix", str(prefix)])

    assert (prefix / "include" / "ravonel.h").is_file()
    libraries = list(prefix.glob("lib*/libravonel.so")) + list(prefix.glob("lib*/libravonel.dylib"))
    assert len(libraries) == 1
    assert list(prefix.glob("lib*/cmake/ravonel/ravonelConfig.cmake"))

    tests = tmp_path / "tests"
    _step([*cmake, "-S", str(RAVONEL_DIR / "tests"), "-B", str(tests), *generator,
           f"-DCMAKE_PREFIX_PATH={prefix}"])
    _step([*cmake, "--build", str(tests)])
    assert "all checks passed" in _step([str(tests / "test_ravonel")])
    assert "all checks passed" in _step([str(tests / "test_ravonel_cxx")])


@pytest.fixture(scope="module")
def internal_build(tmp_path_factory):
    """The library's own build with its internal test programs."""
    cmake, generator = _cmake(), _generator()
    build = tmp_path_factory.mktemp("internal") / "build"
    _step([*cmake, "-S", str(RAVONEL_DIR), "-B", str(build), *generator,
           "-DCMAKE_BUILD_TYPE=Release", "-DRAVONEL_TESTS=ON"])
    _step([*cmake, "--build", str(build), "--target", "test_ravonel_numerics",
           "test_ravonel_solvers"])
    return build / "tests"


@pytest.mark.parametrize("program, says", [
    # Lookups that reuse the segment of earlier ones against the plain lookup,
    # bit for bit, on increasing and unordered curves.
    ("test_ravonel_numerics", "all lookups agree"),
    # Both solvers, which decide trials far from the fixed point without
    # evaluating them, against their forms that evaluate every trial.
    ("test_ravonel_solvers", "solves agree"),
])
def test_internal_program(internal_build, program, says):
    assert says in _step([str(internal_build / program)])
