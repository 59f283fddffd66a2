"""Flood regulation: the design floods routed through a capacity curve by level-pool routing."""

from collections.abc import Iterable, Mapping
from typing import Any

from sediment_backend.curve import _CurveLike
from sediment_backend.models import FloodRegulation, FloodYear, ProjectionReport

# Each record's fields in order: (key, label, unit, number format, kind).
RECORDS: dict[str, tuple[tuple[str, str, str, str, str], ...]]

def regulate_flood(curve: _CurveLike, flood: Mapping[str, Any]) -> FloodRegulation: ...
def regulate_flood_by_year(
    curve: _CurveLike, flood: Mapping[str, Any], reports: Iterable[ProjectionReport]
) -> tuple[FloodYear, ...]: ...
