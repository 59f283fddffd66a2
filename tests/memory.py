"""The memory bounds of the tests that measure a child process's peak, and
the sanitizer build (scripts/sanitize) they allow for."""

from __future__ import annotations

import os

# AddressSanitizer's shadow memory and red zones around every allocation take
# about three times a program's own memory (its documented typical overhead),
# and its quarantine keeps up to 256 MB of freed blocks besides (its default
# quarantine_size_mb on 64-bit systems), which a process that allocates and
# frees many small objects (Python under PYTHONMALLOC=malloc) fills whatever
# its own size; a child measured there needs that room.
SANITIZER_MEMORY_FACTOR = 3
SANITIZER_QUARANTINE_KB = 256 * 1024


def under_sanitizer() -> bool:
    """Whether the suite runs with the sanitizer runtimes preloaded (scripts/sanitize)."""
    return "asan" in os.environ.get("LD_PRELOAD", "")


def memory_bound_kb(plain_kb: int) -> int:
    """A peak bound set for the plain build, with the sanitizer's overhead under it."""
    if not under_sanitizer():
        return plain_kb
    return plain_kb * SANITIZER_MEMORY_FACTOR + SANITIZER_QUARANTINE_KB
