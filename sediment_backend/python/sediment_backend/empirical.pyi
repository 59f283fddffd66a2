"""Reservoir types and type curves, automatic classification and the empirical area-reduction solver."""

from typing import Any, SupportsFloat, SupportsIndex, SupportsInt, overload

import numpy as np
import numpy.typing as npt

from sediment_backend.curve import _CurveLike
from sediment_backend.models import EmpiricalAreaReductionResult, ReservoirClassification

_Float = SupportsFloat | SupportsIndex

TYPE_NAMES: dict[int, str]
TYPE_CURVES: dict[int, tuple[float, float, float]]

def classify_reservoir(curve: _CurveLike, normal_level_m: _Float) -> ReservoirClassification: ...
@overload
def relative_sediment_area(relative_depth: float, reservoir_type: SupportsInt) -> float: ...
@overload
def relative_sediment_area(relative_depth: npt.ArrayLike, reservoir_type: SupportsInt) -> Any: ...
def solve_empirical_area_reduction(
    curve: _CurveLike,
    normal_level_m: _Float,
    target_volume_wan_m3: _Float,
    reservoir_type: SupportsInt | None = None,
    relative_tolerance: _Float = 0.0001,
    scan_points: SupportsInt = 4000,
) -> EmpiricalAreaReductionResult: ...
