"""A published resurvey: Pueblo Reservoir (Arkansas River, Colorado), storage
from January 1974, resurveyed by the U.S. Bureau of Reclamation in 1993.

Sources (all figures below are from them, converted to metric units):
- USBR, "Pueblo Reservoir 1993 Sedimentation Survey" (Denver, May 1994),
  the table of original and 1993 elevation, area and capacity (ACAP85),
  Colorado Water Conservation Board record FLOOD01776, pages 7 and 8
  (dnrweblink.state.co.us/CWCB/0/doc/91646/Page7.aspx; the text:
  doc/53677/Page7.aspx): 19.3 years of operation, 8,181 acre-feet of sediment
  below the spillway crest at 4898.7 ft.
- Southeastern Colorado Water Conservancy District, "Storage Recovery"
  (secwcd.org/content/storage-recovery): the 2012 bathymetric survey, "about
  20,000 acre-feet" lost by 2012 (a rounded figure, no table).
- The Pueblo Chieftain, 2 June 2008, "Report: Lake Pueblo runs clean": the
  design expectation of 100,000 acre-feet in a century (1,000 acre-feet a year).

Assumptions of this example, not published: the year of the 2012 survey as
38.5 years after the start of storage; the deposit's dry density 1.2 t/m³
(constant) to turn the design's volume into a load; the mean annual inflow
(600,000 acre-feet), which only sets the Brune trap efficiency (about 97 % at
these capacity/inflow ratios).

    PYTHONPATH=$(scripts/dev-build me) .venv/bin/python examples/pueblo_resurvey.py
"""

from __future__ import annotations

FT = 0.3048  # m
ACRE = 0.004046856  # km²
ACRE_FOOT = 0.1233482  # 万m³

# Elevation (ft), original area (acres) and capacity (acre-feet), 1993 area and capacity.
TABLE = (
    (4725, 0, 0, 0, 0),
    (4735, 2, 10, 0, 0),
    (4745, 15, 64, 0, 0),
    (4755, 199, 987, 16, 18),
    (4765, 447, 4192, 445.7, 2762),
    (4775, 695, 9417, 691.4, 7964),
    (4785, 934, 17555, 904.3, 15923),
    (4795, 1288, 28435, 1159, 26116),
    (4805, 1532, 42420, 1431, 38991),
    (4815, 1882, 59400, 1813, 55316),
    (4825, 2239, 79862, 2167, 75291),
    (4835, 2636, 104260, 2579, 98996),
    (4845, 2925, 132022, 2910, 126404),
    (4855, 3361, 163392, 3298, 157369),
    (4865, 3836, 199325, 3763, 192671),
    (4875, 4358, 240160, 4238, 232634),
    (4885, 4853, 286267, 4823, 278221),
    (4895, 5424, 337595, 5424, 329414),
    (4898.7, 5671, 358121, 5671, 349940),
    (4905, 6154, 395330, 6154, 387149),
    (4915, 6998, 460870, 6998, 452689),
    (4925, 8027, 535807, 8027, 527626),
)
# The 1993 survey's zero-capacity elevation, a point of its table only.
ZERO_1993_FT = 4752.8
SPILLWAY_CREST_FT = 4898.7
LOST_BY_2012_ACRE_FEET = 20_000.0
DESIGN_VOLUME_ACRE_FEET = 1_000.0  # a year
DENSITY_T_M3 = 1.2
INFLOW_ACRE_FEET = 600_000.0


def curve(original: bool) -> dict:
    rows = [(z, a, v) if original else (z, a93, v93) for z, a, v, a93, v93 in TABLE]
    if not original:
        rows.append((ZERO_1993_FT, 0.0, 0.0))
        rows.sort()
    return {"elevation_m": [z * FT for z, _, _ in rows], "area_km2": [a * ACRE for _, a, _ in rows],
            "capacity_wan_m3": [v * ACRE_FOOT for _, _, v in rows]}


def case() -> dict:
    """The reservoir as project_with_surveys takes it."""
    c0 = 358121 * ACRE_FOOT
    return {
        "curve": curve(True),
        "normal_level_m": SPILLWAY_CREST_FT * FT,
        "annual_sediment_load_wan_t": DESIGN_VOLUME_ACRE_FEET * ACRE_FOOT * DENSITY_T_M3,
        "annual_inflow_wan_m3": INFLOW_ACRE_FEET * ACRE_FOOT,
        "dry_density_t_m3": DENSITY_T_M3,
        "years": 100,
        "surveys": [
            {"year": 19.3, "curve": curve(False)},
            {"year": 38.5, "capacity_wan_m3": c0 - LOST_BY_2012_ACRE_FEET * ACRE_FOOT},
        ],
    }


def main() -> None:
    from sediment_backend.curve import make_curve
    from sediment_backend.projection import project_with_surveys

    c = case()
    result = project_with_surveys(make_curve(**c["curve"]), c["normal_level_m"], c["annual_sediment_load_wan_t"],
                                  c["annual_inflow_wan_m3"], c["years"], c["surveys"],
                                  dry_density_t_m3=c["dry_density_t_m3"])
    cal = result.calibration
    print(f"reservoir type {result.reservoir_type}, C0 {result.initial_capacity_wan_m3:.1f} 万m³")
    print(f"load {c['annual_sediment_load_wan_t']:.2f} -> {cal['calibrated_annual_sediment_load_wan_t']:.2f} 万t/a "
          f"(factor {cal['factor']:.4f}), best fit {cal['best_fit']}, hindcast {cal['hindcast_error_percent']:.2f} %")
    for s in cal["surveys"]:
        print(f"  year {s['year']}: measured {s['measured_deposit_wan_m3']:.2f}, projected "
              f"{s['projected_deposit_wan_m3']:.2f} 万m³, residual {s['residual_percent']:+.2f} %")
        for fit in s["type_fit"]:
            rms = "—" if fit["rms_percent"] is None else f"{fit['rms_percent']:.1f} %"
            mx = "—" if fit["max_percent"] is None else f"{fit['max_percent']:.1f} %"
            dz = "—" if fit["zero_elevation_error_m"] is None else f"{fit['zero_elevation_error_m']:+.2f} m"
            print(f"    {fit['method']:15s} {fit['status']:10s} rms {rms:8s} max {mx:8s} h0 error {dz}")
    print(f"half-life year {result.half_life_year}, loss in year 100 {result.rows[-1].capacity_loss_percent:.1f} %")


if __name__ == "__main__":
    main()
