"""The flood regulation's exact router: the published linear-reservoir table,
the answer independent of how densely either curve is tabulated, continuity
at every step of random routings, the holds at the start level and at a band
level, scaling, huge limits and steps, and the safety answers."""

from __future__ import annotations

import copy
import math

import numpy as np
import pytest

from flood_cases import SEDIMENTED, curve_of
from sediment_backend.flood import regulate_flood




def flood_mapping(**changes):
    flood = {
        "start_level_m": 107.0,
        "time_step_h": 1.0,
        "crest_level_m": 113.0,
        "discharge_curve": {"level_m": [105.0, 107.0, 109.0, 111.0], "discharge_m3_s": [0.0, 30.0, 120.0, 300.0]},
        "control_bands": {"level_m": [108.0], "max_outflow_m3_s": [40.0]},
        "floods": [
            {"name": "设计洪水", "inflow_m3_s": [20, 80, 260, 400, 310, 200, 120, 70, 40, 25, 20, 20, 20, 20]},
            {"name": "校核洪水", "inflow_m3_s": [20, 120, 420, 600, 450, 280, 150, 80, 40, 25, 20], "time_step_h": 2},
            {"name": "超标洪水", "inflow_m3_s": [20, 2000, 5000, 5000, 3000, 1000, 200, 50, 20]},
        ],
    }
    flood.update(changes)
    return flood


def step_balance(result, step_h):
    """Each step's storage change (m³) and the water its mean flows bring."""
    storage = result.storage_wan_m3 * 1e4
    inflow, outflow = result.inflow_m3_s, result.outflow_m3_s
    brought = ((inflow[1:] + inflow[:-1]) - (outflow[1:] + outflow[:-1])) / 2 * step_h * 3600.0
    return np.diff(storage), brought


# ---- published and analytic linear reservoirs

# Storage routing through a linear reservoir S = K·O, K = 2 h, Δt = 1 h, from
# O(0) = 100 (the linear-reservoir and storage-indication examples of the
# online routing calculators at onlinecalc.sdsu.edu, onlinerouting01/02):
# the printed outflow table.
PUBLISHED_INFLOW = [100, 150, 250, 400, 800, 1000, 900, 700, 550, 400, 300, 250, 200, 150, 120, 100] + [100] * 10
PUBLISHED_OUTFLOW = [100, 110, 146, 217.6, 370.56, 582.336, 729.402, 757.641, 704.585, 612.751, 507.65, 414.59,
                     338.754, 273.252, 217.951, 174.771, 144.863, 126.918, 116.151, 109.69, 105.814, 103.489,
                     102.093, 101.256, 100.754, 100.452]


def linear_reservoir(start_level_m, inflow, step_h=1.0):
    # 1e6 m³ per m of level and 1000/7.2 m³/s per m: S = K·O with K = 7200 s.
    curve = curve_of([0.0, 10.0, 20.0], [0.0, 1000.0, 2000.0])
    flood = {"start_level_m": start_level_m, "time_step_h": step_h,
             "discharge_curve": {"level_m": [0.0, 7.2], "discharge_m3_s": [0.0, 1000.0]},
             "floods": [{"name": "线性水库", "inflow_m3_s": list(inflow)}]}
    return regulate_flood(curve, flood).floods[0]


def test_published_linear_reservoir_table_to_its_printed_digits():
    result = linear_reservoir(0.72, PUBLISHED_INFLOW)  # S(0) = K·100
    np.testing.assert_allclose(result.outflow_m3_s, PUBLISHED_OUTFLOW, rtol=0, atol=0.0005 + 1e-9)
    assert round(result.peak_outflow_m3_s, 3) == 757.641 and result.peak_time_h == 7.0
    # The exact recurrence of the storage equation for S = K·O:
    # O₂ = C₀·(I₁ + I₂) + C₂·O₁ with C₀ = Δt/(2K + Δt), C₂ = (2K − Δt)/(2K + Δt).
    expected = [100.0]
    for a, b in zip(PUBLISHED_INFLOW, PUBLISHED_INFLOW[1:]):
        expected.append((a + b) / 5.0 + 3.0 / 5.0 * expected[-1])
    np.testing.assert_allclose(result.outflow_m3_s, expected, rtol=1e-12)
    np.testing.assert_allclose(result.storage_wan_m3, np.asarray(expected) * 7200.0 / 1e4, rtol=1e-12)


@pytest.mark.parametrize("step_h", [0.25, 1.0, 6.0])
def test_linear_reservoir_from_rest_follows_its_analytic_solution(step_h):
    # From rest under constant inflow I, the exact recurrence's closed form:
    # O_n = I·(1 − r^n), r = (2K − Δt)/(2K + Δt); it tends to I(1 − exp(−t/K)).
    n = int(48 / step_h) + 1
    result = linear_reservoir(0.0, [300.0] * n, step_h)
    k, dt = 7200.0, step_h * 3600.0
    r = (2 * k - dt) / (2 * k + dt)
    exact = 300.0 * (1.0 - r ** np.arange(n))
    np.testing.assert_allclose(result.outflow_m3_s, exact, rtol=1e-11, atol=1e-9)
    assert result.outflow_m3_s[0] == 0.0 and result.level_m[0] == 0.0


# ---- tabulation


def densified(levels, values, every):
    """The same piecewise-linear table with collinear points added every `every` metres."""
    z, v = [levels[0]], [values[0]]
    for a, b, p, q in zip(levels, levels[1:], values, values[1:]):
        for x in np.arange(a + every, b - 1e-9, every):
            z.append(float(x))
            v.append(p + (q - p) * (x - a) / (b - a))
        z.append(b)
        v.append(q)
    return z, v


@pytest.mark.parametrize("which", ["capacity curve", "discharge curve", "both"])
@pytest.mark.parametrize("bands", [None, {"level_m": [108.0, 109.5], "max_outflow_m3_s": [40.0, 100.0, 260.0]}],
                         ids=["no bands", "bands"])
def test_collinear_points_in_either_curve_change_no_result(which, bands):
    flood = flood_mapping(control_bands=bands)
    plain = regulate_flood(SEDIMENTED, flood).floods
    curve = SEDIMENTED
    if which != "discharge curve":
        z, v = densified(list(SEDIMENTED.elevation_m), list(SEDIMENTED.capacity_wan_m3), 0.3)
        curve = curve_of(z, v)
    if which != "capacity curve":
        z, q = densified(flood["discharge_curve"]["level_m"], flood["discharge_curve"]["discharge_m3_s"], 0.7)
        flood["discharge_curve"] = {"level_m": z, "discharge_m3_s": q}
    dense = regulate_flood(curve, flood).floods
    for a, b in zip(plain, dense, strict=True):
        assert b.peak_level_m == pytest.approx(a.peak_level_m, rel=1e-12)
        assert b.peak_outflow_m3_s == pytest.approx(a.peak_outflow_m3_s, rel=1e-9)
        np.testing.assert_allclose(b.level_m, a.level_m, rtol=1e-12)
        np.testing.assert_allclose(b.outflow_m3_s, a.outflow_m3_s, rtol=1e-9, atol=1e-9)
        assert b.status == a.status


def test_the_discharge_curve_is_read_between_the_capacity_curves_levels():
    # A weir, Q = 40·(Z − 107)^1.5, tabulated every 0.25 m on a capacity curve
    # with points 2 m apart: the outflow at a level between two capacity points
    # is the weir's own, not the chord of the curve's levels.
    levels = [107.0 + 0.25 * k for k in range(25)]
    flood = flood_mapping(control_bands=None, crest_level_m=None,
                          discharge_curve={"level_m": levels, "discharge_m3_s": [40 * (z - 107) ** 1.5 for z in levels]})
    for f in regulate_flood(SEDIMENTED, flood).floods:
        weir = np.interp(f.level_m, levels, [40 * (z - 107) ** 1.5 for z in levels])
        moving = np.abs(np.diff(f.storage_wan_m3, prepend=np.nan)) > 1e-9  # not held at the start level
        np.testing.assert_allclose(f.outflow_m3_s[moving & (f.level_m <= 113)], weir[moving & (f.level_m <= 113)],
                                   rtol=1e-9)


# ---- continuity and the holds


def random_case(rng):
    """A random reservoir, outlets, bands and floods (beyond the curve, long tails)."""
    n = int(rng.integers(3, 30))
    elevation = np.cumsum(rng.uniform(0.2, 3.0, n)) + 100.0
    capacity = np.concatenate([[0.0], np.cumsum(rng.uniform(0.5, 80.0, n - 1) * np.linspace(0.3, 3.0, n - 1))])
    start = float(rng.uniform(elevation[0], elevation[-1]))
    m = int(rng.integers(2, 8))
    z = np.sort(rng.uniform(elevation[0] - 2.0, elevation[-1] + 2.0, m))
    z[1:] = np.maximum(z[1:], z[:-1] + 0.01)
    z = np.maximum.accumulate(z + np.arange(m) * 1e-6)
    q = np.cumsum(rng.uniform(0.0, 200.0, m))
    flood = {"start_level_m": start, "time_step_h": float(rng.choice([0.5, 1.0, 3.0])),
             "discharge_curve": {"level_m": z.tolist(), "discharge_m3_s": q.tolist()}, "floods": []}
    if rng.random() < 0.6:
        b = int(rng.integers(1, 4))
        levels = np.sort(rng.uniform(elevation[0], elevation[-1] + 1.0, b)) + np.arange(b) * 1e-3
        limits = rng.uniform(0.0, 300.0, b + int(rng.integers(0, 2))).tolist()
        flood["control_bands"] = {"level_m": levels.tolist(), "max_outflow_m3_s": limits}
    for k in range(int(rng.integers(1, 4))):
        steps = int(rng.integers(5, 120))
        t = np.arange(steps)
        peak = float(rng.uniform(1.0, 3000.0))
        inflow = float(rng.uniform(0, 30)) + peak * (t / (steps / 5.0)) ** 2 * np.exp(2.0 * (1.0 - t / (steps / 5.0)))
        flood["floods"].append({"name": f"F{k}", "inflow_m3_s": inflow.tolist()})
    return curve_of(elevation, capacity), flood


@pytest.mark.parametrize("seed", range(8))
def test_continuity_at_every_step_of_random_routings(seed):
    rng = np.random.default_rng(seed)
    beyond = held = 0
    for _ in range(25):
        curve, flood = random_case(rng)
        start = flood["start_level_m"]
        for f in regulate_flood(curve, flood).floods:
            change, brought = step_balance(f, flood["time_step_h"])
            scale = f.storage_wan_m3.max() * 1e4
            np.testing.assert_allclose(change, brought, rtol=0, atol=1e-12 * scale + 1e-9)
            assert np.all(f.outflow_m3_s >= 0.0) and np.all(np.isfinite(f.level_m))
            # Below the start level the gates are shut; at it the outflow is
            # at most what the outlets release there.
            assert np.all(f.outflow_m3_s[f.level_m < start] == 0.0)
            at_start = f.level_m == start
            beyond += f.beyond_curve
            held += int(np.count_nonzero(at_start[1:]))
    assert beyond > 0 and held > 0  # the cases reach both


def held_steps(f, level):
    """The steps that begin and end at `level`, and their mean in- and outflows."""
    held = (f.level_m[1:] == level) & (f.level_m[:-1] == level)
    return held, (f.inflow_m3_s[1:] + f.inflow_m3_s[:-1]) / 2, (f.outflow_m3_s[1:] + f.outflow_m3_s[:-1]) / 2


def test_the_level_holds_at_the_start_level_before_and_after_the_flood():
    # The outlets release 30 m³/s at 107 m: the base flow of 20 m³/s passes
    # through at the start level before the flood and once the level is back.
    # Over a held step the mean outflow is the mean inflow (the time points'
    # outflows alternate about it when the level came back between two).
    flood = flood_mapping(control_bands=None, floods=[
        {"name": "设计洪水", "inflow_m3_s": [20, 20, 20, 80, 260, 400, 310, 200, 120, 70, 40, 25] + [20] * 12}])
    f = regulate_flood(SEDIMENTED, flood).floods[0]
    np.testing.assert_array_equal(f.outflow_m3_s[:3], [20.0] * 3)
    np.testing.assert_array_equal(f.level_m[:3], [107.0] * 3)
    back = int(np.argmax(f.level_m[5:] <= 107.0)) + 5  # the first time point back at the start level
    np.testing.assert_array_equal(f.level_m[back:], [107.0] * (len(f.level_m) - back))
    held, mean_in, mean_out = held_steps(f, 107.0)
    assert held[:2].all() and held[back:].all()
    np.testing.assert_allclose(mean_out[held], mean_in[held], rtol=1e-12)
    assert np.all((f.outflow_m3_s >= 0.0) & (f.outflow_m3_s[back:].max() <= 30.0 + 1e-9))
    change, brought = step_balance(f, 1.0)
    np.testing.assert_allclose(change, brought, atol=1e-6)


def test_the_level_holds_at_a_band_level_where_the_outflow_jumps():
    # Below 108 m at most 40 m³/s; at 108 m the outlets give 75 m³/s. A steady
    # 60 m³/s fills up to 108 m and stays there, releasing the inflow.
    flood = flood_mapping(floods=[{"name": "平台", "inflow_m3_s": [20] + [60] * 60}])
    f = regulate_flood(SEDIMENTED, flood).floods[0]
    held, mean_in, mean_out = held_steps(f, 108.0)
    assert held.sum() > 50 and np.all(f.level_m <= 108.0)
    np.testing.assert_allclose(mean_out[held], mean_in[held], rtol=1e-12)
    at_band = f.level_m == 108.0
    assert np.all((f.outflow_m3_s[at_band] >= 40.0 - 1e-9) & (f.outflow_m3_s[at_band] <= 75.0 + 1e-9))
    change, brought = step_balance(f, 1.0)
    np.testing.assert_allclose(change, brought, atol=1e-6)


def test_an_empty_basin_starts_at_its_zero_capacity_elevation():
    flood = flood_mapping(start_level_m=104.0, control_bands=None,
                          discharge_curve={"level_m": [104.0, 108.0, 112.0], "discharge_m3_s": [0.0, 50.0, 400.0]})
    for f in regulate_flood(SEDIMENTED, flood).floods:
        assert f.outflow_m3_s[0] == 0.0 and f.level_m[0] == 104.0 and f.storage_wan_m3[0] == 0.0
        assert np.all(f.outflow_m3_s >= 0.0) and f.peak_level_m > 104.0
        change, brought = step_balance(f, f.time_h[1] - f.time_h[0])
        np.testing.assert_allclose(change, brought, atol=1e-6)


def test_above_the_curve_the_outflow_is_read_on_the_discharge_curve():
    flood = flood_mapping(control_bands=None, floods=[flood_mapping()["floods"][2]])
    f = regulate_flood(SEDIMENTED, flood).floods[0]
    assert f.status == "beyond_curve" and f.peak_level_m > 112.0
    # The discharge curve's last two points extrapolated: 300 + 90·(Z − 111).
    assert f.peak_outflow_m3_s == pytest.approx(300.0 + 90.0 * (f.peak_level_m - 111.0), rel=1e-12)
    assert "泄流能力曲线" in f.message


# ---- scaling, huge limits and steps


@pytest.mark.parametrize("scale", [1e-4, 1e-2, 1e3])
def test_flows_times_s_over_a_step_divided_by_s_give_the_scaled_answer(scale):
    flood = flood_mapping()
    scaled = copy.deepcopy(flood)
    scaled["time_step_h"] = flood["time_step_h"] / scale
    scaled["discharge_curve"]["discharge_m3_s"] = [q * scale for q in flood["discharge_curve"]["discharge_m3_s"]]
    scaled["control_bands"]["max_outflow_m3_s"] = [q * scale for q in flood["control_bands"]["max_outflow_m3_s"]]
    for f in scaled["floods"]:
        f["inflow_m3_s"] = [q * scale for q in f["inflow_m3_s"]]
        if "time_step_h" in f:
            f["time_step_h"] /= scale
    for a, b in zip(regulate_flood(SEDIMENTED, flood).floods, regulate_flood(SEDIMENTED, scaled).floods, strict=True):
        np.testing.assert_allclose(b.level_m, a.level_m, rtol=1e-12)
        np.testing.assert_allclose(b.outflow_m3_s / scale, a.outflow_m3_s, rtol=1e-9, atol=1e-12)
        assert b.peak_level_m == pytest.approx(a.peak_level_m, rel=1e-12)
        assert b.peak_outflow_m3_s / scale == pytest.approx(a.peak_outflow_m3_s, rel=1e-9)


@pytest.mark.parametrize("limit", [1e60, 1e99, 1e300])
def test_a_huge_band_limit_is_no_limit(limit):
    free = regulate_flood(SEDIMENTED, flood_mapping(control_bands=None)).floods
    bands = {"level_m": [108.0], "max_outflow_m3_s": [limit, limit]}
    huge = regulate_flood(SEDIMENTED, flood_mapping(control_bands=bands)).floods
    for a, b in zip(free, huge, strict=True):
        np.testing.assert_allclose(b.level_m, a.level_m, rtol=1e-13)
        np.testing.assert_allclose(b.outflow_m3_s, a.outflow_m3_s, rtol=1e-11)
        assert b.status == a.status


@pytest.mark.parametrize("value", [1e60, 1e99])
def test_a_huge_discharge_value_routes_exactly(value):
    # A last point of the discharge curve far above: below 111 m nothing
    # changes; a flood that reaches it is held just above 111 m.
    plain = regulate_flood(SEDIMENTED, flood_mapping(control_bands=None)).floods
    curve = {"level_m": [105.0, 107.0, 109.0, 111.0, 111.5], "discharge_m3_s": [0.0, 30.0, 120.0, 300.0, value]}
    huge = regulate_flood(SEDIMENTED, flood_mapping(control_bands=None, discharge_curve=curve)).floods
    a, b = plain[0], huge[0]
    assert a.peak_level_m < 111.0
    np.testing.assert_allclose(b.outflow_m3_s, a.outflow_m3_s, rtol=1e-12)
    check = huge[2]
    assert 111.0 <= check.peak_level_m < 111.0 + 1e-6 and check.status == "ok"
    assert 3000.0 < check.peak_outflow_m3_s < 1e4  # the outlets pass the flood; nothing is silenced
    change, brought = step_balance(check, 1.0)
    np.testing.assert_allclose(change, brought, atol=1e-6 * check.storage_wan_m3.max() * 1e4)


# ---- safety answers


@pytest.mark.parametrize(
    ("crest", "required", "overtopping", "freeboard_ok"),
    [
        (113.0, None, False, None),
        (113.0, 1.0, False, True),
        (113.0, 4.0, False, False),
        (108.0, 0.5, True, False),
        (None, 1.0, False, None),
    ],
)
def test_overtopping_and_the_required_freeboard(crest, required, overtopping, freeboard_ok):
    flood = flood_mapping(crest_level_m=crest, floods=flood_mapping()["floods"][:1])
    if required is not None:
        flood["floods"][0]["required_freeboard_m"] = required
    f = regulate_flood(SEDIMENTED, flood).floods[0]
    assert (f.overtopping, f.required_freeboard_m, f.freeboard_ok) == (overtopping, required, freeboard_ok)
    assert ("漫顶" in f.message) is overtopping
    if crest is not None:
        assert f.freeboard_m == pytest.approx(crest - f.peak_level_m)


BAD = [
    ({"start_level_m": 108.5, "crest_level_m": 108.0}, "起调水位（start_level_m）108.5 m高于坝顶高程（crest_level_m）108 m。"),
    ({"time_step_h": 1e305}, "时段长（time_step_h）过大"),
    ({"time_step_h": 1e304}, "^时段长（time_step_h）过大"),  # finite in seconds, not over the flood's 13 steps
    ({"floods": [{"name": "设计洪水", "inflow_m3_s": [1, 2], "time_step_h": 1e306}]}, "洪水“设计洪水”的时段长（time_step_h）"),
    # Flows whose step volume overflows: refused, never read past the relation.
    ({"floods": [{"name": "设计洪水", "inflow_m3_s": [1, 1e306, 1e306]}]}, "洪水“设计洪水”的调洪结果超出数值范围"),
    ({"floods": [{"name": "设计洪水", "inflow_m3_s": [1, 2], "required_freeboard_m": -0.5}]},
     "洪水“设计洪水”的安全超高（required_freeboard_m）必须为不小于0的有限数值。"),
    ({"floods": [{"name": "设计洪水", "inflow_m3_s": [1, 2], "required_freeboard_m": math.nan}]},
     "洪水“设计洪水”的安全超高（required_freeboard_m）必须为不小于0的有限数值。"),
    ({"floods": [{"name": "设计洪水", "inflow_m3_s": [1, 2], "required_freeboard_m": "两米"}]},
     "洪水“设计洪水”的安全超高（required_freeboard_m）必须填写数字。"),
]


@pytest.mark.parametrize(("changes", "message"), BAD, ids=[m[:24] for _, m in BAD])
def test_bad_new_input_is_refused_naming_the_field(changes, message):
    flood = flood_mapping(**changes)
    before = copy.deepcopy(flood)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        regulate_flood(SEDIMENTED, flood)
    assert repr(flood) == repr(before)


@pytest.mark.parametrize("step_h", [1e300, 1e290])
def test_every_reported_quantity_is_finite_or_the_step_refused(step_h):
    flood = flood_mapping(time_step_h=step_h, floods=flood_mapping()["floods"][:1])
    try:
        f = regulate_flood(SEDIMENTED, flood).floods[0]
    except ValueError as error:
        assert "时段长（time_step_h）" in str(error)
        return
    for value in (f.peak_level_m, f.peak_outflow_m3_s, f.peak_storage_wan_m3, f.freeboard_m):
        assert math.isfinite(value)
    assert all(np.all(np.isfinite(s)) for s in (f.level_m, f.outflow_m3_s, f.storage_wan_m3, f.time_h))
