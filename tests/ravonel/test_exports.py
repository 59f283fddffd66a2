"""The shared library exports the routing pass and nothing else."""

from __future__ import annotations

import shutil
import subprocess
import sys

import pytest

import ravonel


@pytest.mark.skipif(not sys.platform.startswith("linux") or shutil.which("nm") is None,
                    reason="needs an ELF library and nm")
def test_only_the_routing_pass_is_exported():
    listing = subprocess.run(["nm", "-D", "--defined-only", str(ravonel.library_path())],
                             check=True, capture_output=True, text=True).stdout
    symbols = [line.split() for line in listing.splitlines() if line.strip()]
    assert [(fields[-2], fields[-1]) for fields in symbols] == [("T", "rvl_route_pass_bound_v1")]
