"""Curves the flood regulation's tests share."""

from __future__ import annotations

from sediment_backend.curve import make_curve


def curve_of(elevation, capacity):
    """A capacity curve (areas do not enter the routing)."""
    return make_curve(list(elevation), [1.0] * len(elevation), list(capacity))


# A sedimented curve: filled up to 104 m, then rising.
SEDIMENTED = curve_of([100, 102, 104, 106, 108, 110, 112], [0, 0, 0, 16.2, 62.3, 134.3, 230.0])
