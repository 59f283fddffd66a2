"""The sediment projection worked out again from its formulas, independently of
the C++ chain, for the tests to compare against: the trap-efficiency curves,
Miller's mean density, the yearly chain with the deposit limited to the space
left, the area-increment placement and the storage left by zone."""

from __future__ import annotations

import math

import numpy as np


def brune(capacity, inflow, a=97.0, b=6.42):
    e = a * (1.0 - 2.0 * math.exp(-b * (capacity / inflow) ** 0.35))
    return min(1.0, max(0.0, e / 100.0))


def dendy(x):
    return 0.97 ** (0.19 ** math.log10(x)) if x > 0 else 0.0


def gill_median(x):
    return x / (0.012 + 1.02 * x)


def gill_coarse(x):
    return min(1.0, x * x / (0.994701 * x * x + 0.006297 * x + 0.000003))


def gill_fine(x):
    return min(1.0, x ** 3 / (1.02655 * x ** 3 + 0.02621 * x * x - 0.000133 * x + 0.000001))


RATIO_CURVES = {"brune-median-dendy": dendy, "gill-median": gill_median, "gill-coarse": gill_coarse,
                "gill-fine": gill_fine}


def trap_efficiency(curve_name, capacity, inflow, a=97.0, b=6.42):
    if curve_name == "brune-fit":
        return brune(capacity, inflow, a, b)
    return RATIO_CURVES[curve_name](capacity / inflow) if capacity > 0 else 0.0


def miller(w1, k, t):
    return w1 if t == 1 else w1 + 0.4343 * k * (t / (t - 1) * math.log(t) - 1)


def expected_chain(loads, inflows, density, c0, curve_name="brune-fit", a=97.0, b=6.42):
    """Per year (trap efficiency, mass, density, volume, full), `loads` and `inflows`
    one value per year, `density(t)` in t/m³; and the full year with its fraction."""
    rows, mass, volume, full, fraction = [], 0.0, 0.0, None, None
    for t, (load, inflow) in enumerate(zip(loads, inflows), start=1):
        te = trap_efficiency(curve_name, max(c0 - volume, 0.0), inflow, a, b)
        w = density(t)
        trapped = load * te
        if full is None and (mass + trapped) / w >= c0:
            share = min(max(c0 - mass / w, 0.0) / (trapped / w), 1.0) if trapped > 0 else 0.0
            mass += share * trapped
            full, fraction = t, t - 1 + share
        elif full is None:
            mass += trapped
        volume = c0 if full is not None else mass / w
        rows.append((te, mass, w, volume, full is not None))
    return rows, full, fraction


def area_increment_volume(z, area, capacity, level, h0):
    return float(np.interp(h0, z, capacity)) + 100.0 * float(np.interp(h0, z, area)) * (level - h0)


def area_increment_h0(z, area, capacity, level, volume):
    """h₀ of the area-increment method (areas rising, so the volume of h₀ rises),
    or the bottom when the volume is less than that of h₀ at the bottom."""
    lo, hi = z[0], level
    if volume <= area_increment_volume(z, area, capacity, level, lo):
        return lo
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if area_increment_volume(z, area, capacity, level, mid) < volume:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def capacity_at(z, capacity, level):
    return float(np.interp(level, z, capacity))
