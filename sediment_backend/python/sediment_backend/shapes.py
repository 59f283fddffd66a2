"""Simplified-shape distribution (placeholder)."""


def distribute_simplified_shape(curve, normal_level_m, target_volume_wan_m3, shape, shape_exponent):
    raise NotImplementedError("shape distribution is not built yet")
