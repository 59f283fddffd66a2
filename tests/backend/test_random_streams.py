"""The random streams of the projection's uncertainty: SplitMix64 and
xoshiro256** against their published reference outputs, the polar method's
normal deviates rebuilt here from the generator's raw words, and the
lognormal multipliers of mean 1."""

from __future__ import annotations

import math

import numpy as np
import pytest

from sediment_backend.curve import make_curve
from sediment_backend.projection import _normal_deviates, _random_words, _splitmix_words, project_uncertainty

# Published outputs: SplitMix64 from seed 0 and from seed 1234567; xoshiro256**
# from the state (1, 2, 3, 4); the state after one jump from (0, 0, 0, 1).
SPLITMIX_REFERENCE = [
    (0, [0xE220A8397B1DCDAF]),
    (1234567, [6457827717110365317, 3203168211198807973, 9817491932198370423]),
]
XOSHIRO_REFERENCE = [11520, 0, 1509978240, 1215971899390074240, 1216172134540287360, 607988272756665600,
                     16172922978634559625, 8476171486693032832, 10595114339597558777, 2904607092377533576]
JUMPED_STATE = (0x934D05E8B2076310, 0xEABDD0BF76A1BE51, 0x75DD6A992ACCB1E8, 0xC660C602A7330187)

MASK = (1 << 64) - 1


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & MASK


def xoshiro(state):
    """The reference generator, in Python integers."""
    s = list(state)
    while True:
        result = (rotl((s[1] * 5) & MASK, 7) * 9) & MASK
        t = (s[1] << 17) & MASK
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        yield result


def polar_normals(words, count):
    """Marsaglia's polar method on 53-bit uniforms, as the streams define it."""
    out = []
    while len(out) < count:
        u = 2.0 * ((next(words) >> 11) * 2.0**-53) - 1.0
        v = 2.0 * ((next(words) >> 11) * 2.0**-53) - 1.0
        s = u * u + v * v
        if 0.0 < s < 1.0:
            f = math.sqrt(-2.0 * math.log(s) / s)
            out += [u * f, v * f]
    return out[:count]


@pytest.mark.parametrize(("seed", "expected"), SPLITMIX_REFERENCE)
def test_splitmix64_gives_its_published_outputs(seed, expected):
    assert _splitmix_words(seed, len(expected)) == expected


def test_xoshiro256starstar_gives_its_published_outputs_and_jump():
    assert _random_words(state=(1, 2, 3, 4), count=len(XOSHIRO_REFERENCE)) == XOSHIRO_REFERENCE
    # The jumped state's first outputs are those of the reference generator started there.
    reference = xoshiro(JUMPED_STATE)
    assert _random_words(state=(0, 0, 0, 1), count=5, jumps=1) == [next(reference) for _ in range(5)]


def test_a_seed_is_four_splitmix64_words_of_state():
    state = _splitmix_words(2024, 4)
    reference = xoshiro(state)
    assert _random_words(seed=2024, count=6) == [next(reference) for _ in range(6)]


@pytest.mark.parametrize("stream", [0, 1, 2])
def test_normal_deviates_are_the_polar_method_on_the_stream(stream):
    words = iter(_random_words(seed=77, count=400, jumps=stream))
    expected = polar_normals(words, 101)  # odd: the last pair's second value is dropped
    assert _normal_deviates(77, 101, stream).tolist() == expected


def test_streams_of_one_seed_and_the_same_stream_of_two_seeds_differ():
    a, b = _normal_deviates(5, 50, 0), _normal_deviates(5, 50, 1)
    assert not np.array_equal(a, b)
    assert not np.array_equal(_normal_deviates(5, 50, 0), _normal_deviates(6, 50, 0))


def _tiny_curve():
    return make_curve(elevation_m=[100.0, 102.0, 104.0, 106.0, 108.0, 110.0],
                      area_km2=[0.0, 0.05, 0.12, 0.2, 0.3, 0.42],
                      capacity_wan_m3=[0.0, 5.0, 22.0, 54.0, 104.0, 176.0])


def _multipliers(seed, samples, **cvs):
    result = project_uncertainty(_tiny_curve(), 108.0, 3.0, 520.0, 1, dry_density_t_m3=1.3, samples=samples,
                                 seed=seed, **cvs)
    return result["multipliers"]


def test_lognormal_multipliers_are_exp_of_the_streams_normals():
    cvs = {"load_cv": 0.3, "inflow_cv": 0.1, "density_cv": 0.15}
    drawn = _multipliers(11, 40, **cvs)
    for stream, name in enumerate(("load", "inflow", "density")):
        cv = cvs[f"{name}_cv"]
        variance = math.log1p(cv * cv)
        z = _normal_deviates(11, 40, stream)
        expected = [math.exp(-0.5 * variance + math.sqrt(variance) * value) for value in z]
        assert drawn[name].tolist() == pytest.approx(expected, rel=1e-15, abs=0)


def test_lognormal_multipliers_have_mean_one_and_the_asked_spread():
    drawn = _multipliers(3, 100_000, load_cv=0.3, inflow_cv=0.0, density_cv=1.0)
    load = drawn["load"]
    assert load.mean() == pytest.approx(1.0, abs=0.005)  # standard error 0.00095
    assert load.std() / load.mean() == pytest.approx(0.3, rel=0.03)
    assert np.log(load).mean() == pytest.approx(-0.5 * math.log1p(0.09), abs=0.003)
    assert (drawn["inflow"] == 1.0).all()  # a CV of 0: exactly 1
    assert drawn["density"].mean() == pytest.approx(1.0, abs=0.03)
    assert (drawn["density"] > 0).all()
