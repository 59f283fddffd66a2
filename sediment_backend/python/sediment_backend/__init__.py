"""Reservoir sedimentation backend: curves, trap efficiency, empirical area
reduction and the input workbook reader."""

# The host contributes modules of its own to this package (delta, shapes and
# io); they may live in another folder on the import path than this one.
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
