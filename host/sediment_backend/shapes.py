"""Simplified-shape distribution of a sediment volume over the reservoir curve.

Stand-in for the host's shape distribution. Between the curve bottom z_b and
the normal level H the deposit covers, at relative height p = (z − z_b) /
(H − z_b), the share f(p) = min(1, k · (1 − p)^m) of the original area: a
deposit that is thickest at the bottom and thins out towards H. "v_shape"
uses m = 1 (the share falls linearly, as in a V-shaped valley) and
"elongated_taper" m = 2 (a long, thin tail towards H); a given shape exponent
replaces m. The scale k is found by bisection so that the deposited volume up
to H (trapezoids over the curve's evaluation levels) equals the target.
Rows are given at every curve point, those above H with no deposit area and
the whole deposited volume, as for the empirical method.
"""

from __future__ import annotations

import math

import numpy as np

from sediment_backend.curve import cumulative_trapezoid_wan_m3, curve_arrays, evaluation_levels
from sediment_backend.models import DistributionResult, DistributionRow

SHAPE_EXPONENTS = {"v_shape": 1.0, "elongated_taper": 2.0}
SHAPE_NAMES = {"v_shape": "V形", "elongated_taper": "狭长锥形"}

_BISECTION_STEPS = 200
_RELATIVE_TOLERANCE = 1e-10
_NEGATIVE_CAPACITY_ALLOWANCE = 1e-5  # 万m³


def _exponent(shape, shape_exponent):
    if shape not in SHAPE_EXPONENTS:
        raise ValueError("简化淤积形态必须为 v_shape 或 elongated_taper。")
    if shape_exponent is None:
        return SHAPE_EXPONENTS[shape]
    if isinstance(shape_exponent, bool) or not isinstance(shape_exponent, (int, float)):
        raise TypeError("形态指数必须为数值。")
    exponent = float(shape_exponent)
    if not (math.isfinite(exponent) and exponent > 0.0):
        raise ValueError("形态指数必须为大于0的有限数值。")
    return exponent


def distribute_simplified_shape(curve, normal_level_m, target_volume_wan_m3, shape, shape_exponent):
    """Distribute target_volume_wan_m3 (万m³) below normal_level_m by a simplified shape."""
    exponent = _exponent(shape, shape_exponent)
    target = float(target_volume_wan_m3)
    if not math.isfinite(target) or target < 0.0:
        raise ValueError("目标淤积量必须为非负的有限数值。")
    normal_level = float(normal_level_m)
    elevations, areas, capacities = curve_arrays(curve)
    levels = evaluation_levels(curve, normal_level)
    original_area = np.interp(levels, elevations, areas)
    relative_height = (levels - elevations[0]) / (normal_level - elevations[0])
    decay = np.power(np.clip(1.0 - relative_height, 0.0, 1.0), exponent)

    def deposit(scale):
        sediment_area = original_area * np.minimum(1.0, scale * decay)
        return sediment_area, cumulative_trapezoid_wan_m3(levels, sediment_area)

    # The deposit can at most fill every level below H completely.
    full_area = np.where(decay > 0.0, original_area, 0.0)
    largest = float(cumulative_trapezoid_wan_m3(levels, full_area)[-1])
    if target > largest:
        raise ValueError(f"目标淤积量{target:.3f}万m³超过该形态可容纳的{largest:.3f}万m³。")

    low, high = 0.0, 1.0
    while float(deposit(high)[1][-1]) < target and high < 1e300:
        low, high = high, high * 2.0
    sediment_area, sediment_volume = deposit(high)
    for _ in range(_BISECTION_STEPS):
        if abs(float(sediment_volume[-1]) - target) <= _RELATIVE_TOLERANCE * max(target, 1.0):
            break
        middle = 0.5 * (low + high)
        sediment_area, sediment_volume = deposit(middle)
        if float(sediment_volume[-1]) < target:
            low = middle
        else:
            high = middle
    total = float(sediment_volume[-1])

    rows = []
    for z, area, capacity in zip(elevations.tolist(), areas.tolist(), capacities.tolist()):
        if z <= normal_level + 1e-10:
            s_area = float(np.interp(z, levels, sediment_area))
            s_volume = float(np.interp(z, levels, sediment_volume))
        else:
            s_area, s_volume = 0.0, total
        revised_capacity = capacity - s_volume
        if revised_capacity < -_NEGATIVE_CAPACITY_ALLOWANCE:
            raise ValueError("简化形态分配生成了负库容，请检查库容曲线的面积与库容是否一致。")
        rows.append(
            DistributionRow(
                elevation_m=z,
                original_area_km2=area,
                original_capacity_wan_m3=capacity,
                sediment_area_km2=max(s_area, 0.0),
                sediment_volume_wan_m3=max(s_volume, 0.0),
                revised_area_km2=max(area - s_area, 0.0),
                revised_capacity_wan_m3=max(revised_capacity, 0.0),
            )
        )
    return DistributionResult(
        method=f"简化形态-{SHAPE_NAMES[shape]}",
        target_volume_wan_m3=target,
        computed_volume_wan_m3=total,
        rows=tuple(rows),
    )
