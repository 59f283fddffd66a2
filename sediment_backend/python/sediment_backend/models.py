"""Value records exchanged by the backend modules.

Stand-in for the host's own ``sediment_backend.models``: plain frozen data
classes whose fields are the ones the calculations read and write, so that
``dataclasses.asdict`` turns every result into nested mappings.
"""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class ReservoirCurve:
    """Elevation (m), water-surface area (km²) and capacity (万m³) per curve point."""

    elevation_m: tuple
    area_km2: tuple
    capacity_wan_m3: tuple


@dataclass(frozen=True)
class ReservoirClassification:
    reservoir_type: int
    name: str
    regression_slope_b: float
    shape_exponent_m: float
    r_squared: float


@dataclass(frozen=True)
class DistributionRow:
    elevation_m: float
    original_area_km2: float
    original_capacity_wan_m3: float
    sediment_area_km2: float
    sediment_volume_wan_m3: float
    revised_area_km2: float
    revised_capacity_wan_m3: float


@dataclass(frozen=True)
class DistributionResult:
    method: str
    target_volume_wan_m3: float
    computed_volume_wan_m3: float
    rows: tuple


@dataclass(frozen=True)
class EmpiricalAreaReductionResult:
    classification: ReservoirClassification
    feasible_min_wan_m3: float
    feasible_max_wan_m3: float
    zero_capacity_elevation_m: float | None
    distribution: DistributionResult | None
    status: str
    message: str


@dataclass(frozen=True)
class DeltaStation:
    distance_m: float
    bed_elevation_m: float
    effective_width_m: float


@dataclass(frozen=True)
class ProjectionYear:
    """One year of a sediment projection; trap efficiency as a fraction, masses in 万t."""

    year: int
    trap_efficiency: float
    trapped_mass_wan_t: float
    dry_density_t_m3: float
    deposit_volume_wan_m3: float
    remaining_capacity_wan_m3: float
    capacity_loss_percent: float
    new_zero_elevation_m: float | None
    status: str
    message: str
    method: str  # what placed the deposit: "area-reduction", "area-increment" or "none"


@dataclass(frozen=True)
class ProjectionReport:
    """The distribution of one reporting year (no rows unless that year is "ok").

    ``distribution_rows`` is a read-only float64 array of shape (rows, 7), one
    row per curve point, its columns the fields of ``DistributionRow`` in order.
    """

    year: int
    distribution_rows: object
    # The capacity left in the dead zone (below the dead-storage level), the
    # active zone (dead-storage level to normal level) and the flood zone
    # (normal level to flood level), with each zone's loss in percent; None
    # where the level is not given or the year has no placement.
    dead_storage_left_wan_m3: float | None = None
    active_storage_left_wan_m3: float | None = None
    flood_storage_left_wan_m3: float | None = None
    dead_storage_loss_percent: float | None = None
    active_storage_loss_percent: float | None = None
    flood_storage_loss_percent: float | None = None


@dataclass(frozen=True)
class SedimentProjection:
    reservoir_type: int
    normal_level_m: float
    initial_capacity_wan_m3: float
    annual_sediment_load_wan_t: float
    annual_inflow_wan_m3: float
    density_method: str
    operation_type: int | None
    years: int
    rows: tuple
    reports: tuple
    half_life_year: int | None
    full_year: int | None
    dead_storage_year: int | None
    # The assumptions and the further answers of the projection.
    full_year_fraction: float | None = None
    threshold_years: dict | None = None  # {"50": year or None, ...}
    dead_storage_message: str = ""
    trap_efficiency_curve: str = "brune-fit"
    brune_a_percent: float | None = None
    brune_b: float | None = None
    dry_density_t_m3: float | None = None
    initial_density_t_m3: float | None = None  # W₁ of the mixture (t/m³), density multiplier applied
    compaction_coefficient_t_m3: float | None = None  # K of the mixture (t/m³)
    small_volume_method: str = "area-increment"
    dead_storage_level_m: float | None = None
    flood_level_m: float | None = None
    annual_sediment_load_series_wan_t: tuple | None = None  # the series used instead of the constant means
    annual_inflow_series_wan_m3: tuple | None = None


@dataclass(frozen=True)
class SurveyedProjection(SedimentProjection):
    """The projection of a reservoir with resurveys: calibrated to them and
    continued from the latest surveyed curve."""

    calibration: dict | None = None  # plain data: the factor, each survey's measures, residuals and type fit
    warnings: list | None = None  # [{"code", "message"}]


@dataclass(frozen=True)
class FloodResult:
    """One flood routed through one capacity curve; flows in m³/s, levels in m.

    The series (``time_h`` from the start, ``inflow_m3_s``, ``outflow_m3_s``,
    ``level_m``, ``storage_wan_m3``) are read-only float64 arrays, one value
    per time point. ``overtopping``: the peak level lies above the crest;
    ``freeboard_ok``: the freeboard keeps the flood's ``required_freeboard_m``
    (None without a crest or a requirement).
    """

    name: str
    peak_inflow_m3_s: float
    peak_outflow_m3_s: float
    peak_level_m: float
    peak_storage_wan_m3: float
    flood_storage_used_wan_m3: float
    peak_time_h: float
    freeboard_m: float | None
    beyond_curve: bool
    status: str
    message: str
    time_h: object
    inflow_m3_s: object
    outflow_m3_s: object
    level_m: object
    storage_wan_m3: object
    overtopping: bool
    required_freeboard_m: float | None
    freeboard_ok: bool | None


@dataclass(frozen=True)
class FloodRegulation:
    """The floods of one regulation, routed from one start level."""

    start_level_m: float
    time_step_h: float
    crest_level_m: float | None
    floods: tuple


@dataclass(frozen=True)
class FloodYearResult:
    """One flood on the capacity curve of one projection year (no values when "not_routed")."""

    name: str
    peak_level_m: float | None
    rise_m: float | None
    peak_outflow_m3_s: float | None
    freeboard_m: float | None
    status: str
    message: str
    overtopping: bool | None
    freeboard_ok: bool | None


@dataclass(frozen=True)
class FloodYear:
    year: int
    floods: tuple
