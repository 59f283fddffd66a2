"""The sediment projection of a reservoir, year by year."""

from collections.abc import Iterable, Mapping, Sequence
from typing import Any, SupportsFloat, SupportsIndex, SupportsInt

from numpy import float64
from numpy.typing import NDArray

from sediment_backend.curve import _CurveLike
from sediment_backend.models import SedimentProjection, SurveyedProjection

_Float = SupportsFloat | SupportsIndex

MAX_PROJECTION_YEARS: int
DISTRIBUTION_COLUMNS: tuple[str, ...]
# Each record's fields in order: (key, label, unit, number format, kind).
RECORDS: dict[str, tuple[tuple[str, str, str, str, str], ...]]

def project_sedimentation(
    curve: _CurveLike,
    normal_level_m: _Float,
    annual_sediment_load_wan_t: _Float | None,
    annual_inflow_wan_m3: _Float | None,
    years: SupportsInt,
    reservoir_type: SupportsInt | None = None,
    brune_a_percent: _Float = 97.0,
    brune_b: _Float = 6.42,
    dry_density_t_m3: _Float | None = None,
    clay_fraction: _Float | None = None,
    silt_fraction: _Float | None = None,
    sand_fraction: _Float | None = None,
    operation_type: SupportsInt | None = 1,
    report_every_years: SupportsInt | None = 10,
    dead_storage_level_m: _Float | None = None,
    flood_level_m: _Float | None = None,
    trap_efficiency_curve: str | None = "brune-fit",
    small_volume_method: str | None = "area-increment",
    loss_thresholds_percent: Sequence[_Float] | None = None,
    annual_sediment_load_series_wan_t: Sequence[_Float] | None = None,
    annual_inflow_series_wan_m3: Sequence[_Float] | None = None,
) -> SedimentProjection: ...

def project_with_surveys(
    curve: _CurveLike,
    normal_level_m: _Float,
    annual_sediment_load_wan_t: _Float | None,
    annual_inflow_wan_m3: _Float | None,
    years: SupportsInt,
    surveys: Sequence[Mapping[str, Any]],
    reservoir_type: SupportsInt | None = None,
    brune_a_percent: _Float = 97.0,
    brune_b: _Float = 6.42,
    dry_density_t_m3: _Float | None = None,
    clay_fraction: _Float | None = None,
    silt_fraction: _Float | None = None,
    sand_fraction: _Float | None = None,
    operation_type: SupportsInt | None = 1,
    report_every_years: SupportsInt | None = 10,
    dead_storage_level_m: _Float | None = None,
    flood_level_m: _Float | None = None,
    trap_efficiency_curve: str | None = "brune-fit",
    small_volume_method: str | None = "area-increment",
    loss_thresholds_percent: Sequence[_Float] | None = None,
    annual_sediment_load_series_wan_t: Sequence[_Float] | None = None,
    annual_inflow_series_wan_m3: Sequence[_Float] | None = None,
    calibration: Mapping[str, Any] | None = None,
) -> SurveyedProjection: ...

MAX_UNCERTAINTY_SAMPLES: int

def project_uncertainty(
    curve: _CurveLike,
    normal_level_m: _Float,
    annual_sediment_load_wan_t: _Float | None,
    annual_inflow_wan_m3: _Float | None,
    years: SupportsInt,
    reservoir_type: SupportsInt | None = None,
    brune_a_percent: _Float = 97.0,
    brune_b: _Float = 6.42,
    dry_density_t_m3: _Float | None = None,
    clay_fraction: _Float | None = None,
    silt_fraction: _Float | None = None,
    sand_fraction: _Float | None = None,
    operation_type: SupportsInt | None = 1,
    report_every_years: SupportsInt | None = 10,
    dead_storage_level_m: _Float | None = None,
    flood_level_m: _Float | None = None,
    trap_efficiency_curve: str | None = "brune-fit",
    small_volume_method: str | None = "area-increment",
    loss_thresholds_percent: Iterable[_Float] | None = None,
    annual_sediment_load_series_wan_t: Iterable[_Float] | None = None,
    annual_inflow_series_wan_m3: Iterable[_Float] | None = None,
    samples: SupportsInt = 1000,
    seed: SupportsInt = 0,
    load_cv: _Float = 0.3,
    inflow_cv: _Float = 0.1,
    density_cv: _Float = 0.15,
    load_multipliers: Iterable[_Float] | None = None,
    inflow_multipliers: Iterable[_Float] | None = None,
    density_multipliers: Iterable[_Float] | None = None,
    threads: SupportsInt | None = None,
) -> dict[str, Any]: ...

def project_uncertainty_with_surveys(
    curve: _CurveLike,
    normal_level_m: _Float,
    annual_sediment_load_wan_t: _Float | None,
    annual_inflow_wan_m3: _Float | None,
    years: SupportsInt,
    surveys: Sequence[Mapping[str, Any]],
    reservoir_type: SupportsInt | None = None,
    brune_a_percent: _Float = 97.0,
    brune_b: _Float = 6.42,
    dry_density_t_m3: _Float | None = None,
    clay_fraction: _Float | None = None,
    silt_fraction: _Float | None = None,
    sand_fraction: _Float | None = None,
    operation_type: SupportsInt | None = 1,
    report_every_years: SupportsInt | None = 10,
    dead_storage_level_m: _Float | None = None,
    flood_level_m: _Float | None = None,
    trap_efficiency_curve: str | None = "brune-fit",
    small_volume_method: str | None = "area-increment",
    loss_thresholds_percent: Iterable[_Float] | None = None,
    annual_sediment_load_series_wan_t: Iterable[_Float] | None = None,
    annual_inflow_series_wan_m3: Iterable[_Float] | None = None,
    samples: SupportsInt = 1000,
    seed: SupportsInt = 0,
    load_cv: _Float = 0.3,
    inflow_cv: _Float = 0.1,
    density_cv: _Float = 0.15,
    load_multipliers: Iterable[_Float] | None = None,
    inflow_multipliers: Iterable[_Float] | None = None,
    density_multipliers: Iterable[_Float] | None = None,
    threads: SupportsInt | None = None,
    calibration: Mapping[str, Any] | None = None,
) -> dict[str, Any]: ...
