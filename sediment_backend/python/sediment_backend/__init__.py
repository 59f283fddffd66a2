"""Reservoir sedimentation backend: curves, trap efficiency, empirical area
reduction and the input workbook reader."""
