"""Geometric delta at the head of a reservoir.

Stand-in for the host's delta solver. The stations describe the river bed
along the reservoir, with distances increasing in the flow direction (from
the head of the reservoir towards the dam). The delta surface is a topset
that rises upstream from the pivot point with ``topset_slope`` and, below the
pivot, a foreset that falls with ``foreset_slope`` (a vertical front when no
foreset slope is given). The pivot elevation is given; the solver moves the
pivot along the profile, by bisection, until the deposit holds the target
volume. Deposit thickness = max(0, surface − bed), fill area = thickness ×
width, and the volume is integrated by trapezoids over the rows: the
stations, the pivot point and the points where the surface meets the bed. A target that does not fit
between the pivot at the first and at the last station is "infeasible".
"""

from __future__ import annotations

import math
from dataclasses import dataclass

_BISECTION_STEPS = 200
_RELATIVE_TOLERANCE = 1e-10


@dataclass(frozen=True)
class DeltaRow:
    distance_m: float
    bed_elevation_m: float
    delta_elevation_m: float
    deposit_thickness_m: float
    effective_width_m: float
    fill_area_m2: float


@dataclass(frozen=True)
class GeometricDeltaResult:
    status: str
    message: str
    target_volume_m3: float
    computed_volume_m3: float
    pivot_distance_m: float
    rows: tuple


@dataclass(frozen=True)
class _Profile:
    distance: tuple
    bed: tuple
    width: tuple


def _finite(value, message):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(message)
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(message)
    return value


def _profile(stations) -> _Profile:
    if not isinstance(stations, (list, tuple)):
        raise TypeError("三角洲断面必须以数组给出。")
    if len(stations) < 2:
        raise ValueError("三角洲纵剖面至少需要两个断面。")
    distance, bed, width = [], [], []
    for station in stations:
        try:
            values = (station.distance_m, station.bed_elevation_m, station.effective_width_m)
        except AttributeError:
            raise TypeError("三角洲断面必须包含距离、河床高程和有效宽度。") from None
        message = "三角洲断面的距离、河床高程和有效宽度必须为有限数值。"
        d, z, w = (_finite(v, message) for v in values)
        if w < 0.0:
            raise ValueError("三角洲断面的有效宽度不能为负数。")
        distance.append(d)
        bed.append(z)
        width.append(w)
    if any(b <= a for a, b in zip(distance, distance[1:])):
        raise ValueError("三角洲纵剖面的距离必须严格递增。")
    return _Profile(tuple(distance), tuple(bed), tuple(width))


def _interpolate(xs, ys, x):
    for i in range(len(xs) - 1):
        if xs[i] <= x <= xs[i + 1]:
            t = (x - xs[i]) / (xs[i + 1] - xs[i])
            return ys[i] + t * (ys[i + 1] - ys[i])
    return ys[0] if x < xs[0] else ys[-1]


def _surface(x, pivot_x, pivot_z, topset, foreset, bed):
    if x <= pivot_x:
        return pivot_z + topset * (pivot_x - x)
    return bed if foreset is None else pivot_z - foreset * (x - pivot_x)


def _rows(profile, pivot_x, pivot_z, topset, foreset):
    """Rows at the stations, at the pivot point and where the surface meets the bed, in profile order.

    Without a foreset slope the front is vertical: the pivot row is followed by
    a row at the same distance with no deposit.
    """
    xs = sorted(set(profile.distance) | {pivot_x})
    points = []  # (distance, bed, width, surface)
    for x in xs:
        bed = _interpolate(profile.distance, profile.bed, x)
        width = _interpolate(profile.distance, profile.width, x)
        points.append((x, bed, width, _surface(x, pivot_x, pivot_z, topset, foreset, bed)))
    nodes = [points[0]]
    for left, right in zip(points, points[1:]):
        gap_left, gap_right = left[3] - left[1], right[3] - right[1]
        if gap_left * gap_right < 0.0 and not (foreset is None and left[0] == pivot_x):
            t = gap_left / (gap_left - gap_right)
            x = left[0] + t * (right[0] - left[0])
            bed = left[1] + t * (right[1] - left[1])
            nodes.append((x, bed, left[2] + t * (right[2] - left[2]), bed))
        if foreset is None and left[0] == pivot_x:
            nodes.append((pivot_x, left[1], left[2], left[1]))
        nodes.append(right)
    rows = []
    for x, bed, width, surface in nodes:
        thickness = max(0.0, surface - bed)
        rows.append(DeltaRow(x, bed, bed + thickness, thickness, width, thickness * width))
    return tuple(rows)


def _volume(rows):
    return sum(
        0.5 * (a.fill_area_m2 + b.fill_area_m2) * (b.distance_m - a.distance_m) for a, b in zip(rows, rows[1:])
    )


def solve_geometric_delta(stations, target_volume_m3, pivot_elevation_m, topset_slope, foreset_slope):
    """Place a delta of target_volume_m3 (m³) on the profile; see the module text."""
    profile = _profile(stations)
    target = _finite(target_volume_m3, "三角洲目标体积必须为有限数值。")
    pivot_z = _finite(pivot_elevation_m, "三角洲转折点高程必须为有限数值。")
    topset = _finite(topset_slope, "三角洲顶坡坡度必须为有限数值。")
    foreset = None if foreset_slope is None else _finite(foreset_slope, "三角洲前坡坡度必须为有限数值。")
    if target <= 0.0:
        raise ValueError("三角洲目标体积必须大于0。")
    if topset < 0.0:
        raise ValueError("三角洲顶坡坡度不能为负数。")
    if foreset is not None and foreset <= 0.0:
        raise ValueError("三角洲前坡坡度必须大于0。")

    def trial(pivot_x):
        rows = _rows(profile, pivot_x, pivot_z, topset, foreset)
        return rows, _volume(rows)

    low, high = profile.distance[0], profile.distance[-1]
    low_rows, low_volume = trial(low)
    high_rows, high_volume = trial(high)
    if not low_volume <= target <= high_volume:
        rows, volume, pivot = (low_rows, low_volume, low) if target < low_volume else (high_rows, high_volume, high)
        message = f"三角洲目标体积{target:.1f} m³不在可布置范围{low_volume:.1f}～{high_volume:.1f} m³内。"
        return GeometricDeltaResult("infeasible", message, target, volume, pivot, rows)

    rows, volume, pivot = high_rows, high_volume, high
    for _ in range(_BISECTION_STEPS):
        if abs(volume - target) <= _RELATIVE_TOLERANCE * target:
            break
        pivot = 0.5 * (low + high)
        rows, volume = trial(pivot)
        if volume < target:
            low = pivot
        else:
            high = pivot
    return GeometricDeltaResult("ok", "几何三角洲计算完成，沉积体积与目标体积一致。", target, volume, pivot, rows)
