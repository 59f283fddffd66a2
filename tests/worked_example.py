"""The worked-example reservoir used throughout the suite, and its published numbers.

The curve has its normal pool level at H = 108 m. The target volume is the
one the empirical area-reduction method (type 3, the type the curve
classifies as) places with the zero-capacity elevation at 104 m. The legacy
text files in examples/legacy hold the same reservoir.
"""

from __future__ import annotations

ELEVATION_M = (100.0, 102.0, 104.0, 106.0, 108.0, 110.0)
AREA_KM2 = (0.0, 0.05, 0.12, 0.2, 0.3, 0.42)
CAPACITY_WAN_M3 = (0.0, 5.0, 22.0, 54.0, 104.0, 176.0)

NORMAL_LEVEL_M = 108.0
TARGET_VOLUME_WAN_M3 = 41.6617257
ZERO_ELEVATION_M = 104.0
RESERVOIR_TYPE = 3

# The design data of the legacy example files.
RESERVOIR_NAME = "青石岭水库"
YEARS = 20

# The distribution at h0 = 104 m, rounded to 6 places: elevation, sediment
# area, cumulative sediment volume, revised area, revised capacity.
DISTRIBUTION_ROWS = (
    (100.0, 0.0, 0.0, 0.0, 0.0),
    (102.0, 0.05, 5.0, 0.0, 0.0),
    (104.0, 0.12, 22.0, 0.0, 0.0),
    (106.0, 0.038309, 37.830863, 0.161691, 16.169137),
    (108.0, 0.0, 41.661726, 0.3, 62.338274),
    (110.0, 0.0, 41.661726, 0.42, 134.338274),
)
COMPUTED_VOLUME_WAN_M3 = 41.661726  # rounded to 6 places


def curve_payload() -> dict:
    """A fresh curve mapping as payloads carry it (lists the caller may change)."""
    return {"elevation_m": list(ELEVATION_M), "area_km2": list(AREA_KM2), "capacity_wan_m3": list(CAPACITY_WAN_M3)}


def curve_points() -> list[tuple[float, float, float]]:
    """The curve as (elevation, area, capacity) rows, as the curve sheets hold it."""
    return list(zip(ELEVATION_M, AREA_KM2, CAPACITY_WAN_M3))
