"""Geometric delta solver (placeholder)."""


def solve_geometric_delta(stations, target_volume_m3, pivot_elevation_m, topset_slope, foreset_slope):
    raise NotImplementedError("delta solver is not built yet")
