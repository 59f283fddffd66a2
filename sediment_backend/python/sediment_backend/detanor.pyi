"""Brune and Chen trap efficiency."""

from math import exp as exp
from typing import SupportsFloat, SupportsIndex

_Float = SupportsFloat | SupportsIndex

def brune_detanor(
    reservoir_capacity: _Float, annual_inflow_volume: _Float, a_percent: _Float = 97.0, b: _Float = 6.42
) -> float: ...
def chen_detanor(settling_velocity_m_s: _Float, discharge_m3_s: _Float, surface_area_km2: _Float) -> float: ...
