"""Legacy two-file readers (placeholder)."""


def read_legacy_curve(path):
    raise NotImplementedError("legacy reader is not built yet")


def read_legacy_design(path):
    raise NotImplementedError("legacy reader is not built yet")
