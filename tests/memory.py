"""The memory bounds of the tests that measure a child process's peak, and
the sanitizer build (scripts/sanitize) they allow for."""

from __future__ import annotations

import os

# AddressSanitizer's shadow memory, red zones around every allocation and its
# quarantine of freed blocks take about three times a program's own memory
# (its documented typical overhead); a child measured there needs that room.
SANITIZER_MEMORY_FACTOR = 3


def under_sanitizer() -> bool:
    """Whether the suite runs with the sanitizer runtimes preloaded (scripts/sanitize)."""
    return "asan" in os.environ.get("LD_PRELOAD", "")


def memory_bound_kb(plain_kb: int) -> int:
    """A peak bound set for the plain build, with the sanitizer's overhead under it."""
    return plain_kb * SANITIZER_MEMORY_FACTOR if under_sanitizer() else plain_kb
