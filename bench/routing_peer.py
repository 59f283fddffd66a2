"""The routing peer: level-pool routing as a competent numerics engineer
writes it with Numba. The storage-outflow relation is built once per call
(breakpoints: the curve's, the discharge curve's and the band levels above
the start level, and the discharge curve's crossings of a band limit), then
each step walks from the previous piece to the one that holds the solution
of S2 + O2*dt/2 = S1 + (I1 + I2 - O1)*dt/2 and solves that linear equation.
Below the start level nothing is released; where the outflow jumps the level
holds and the outflow balances the step. Used by the benchmarks; not part of
the product.
"""

from __future__ import annotations

import numpy as np


def _source(njit):
    @njit
    def at(x, y, j, z):
        # Segment j of the table (x, y) holding z, walking on from j, and its value.
        n = x.shape[0]
        while j + 2 < n and x[j + 1] <= z:
            j += 1
        slope = (y[j + 1] - y[j]) / (x[j + 1] - x[j])
        return j, y[j] + slope * (z - x[j]), slope

    @njit
    def relation(level, storage, dz, dq, band_level, band_limit, z0):
        levels = np.unique(np.concatenate((np.array([z0]), level[level > z0], dz[dz > z0], band_level[band_level > z0])))
        nb = band_level.shape[0]
        suffix = np.empty(nb)
        smallest = np.inf
        for k in range(nb - 1, -1, -1):
            smallest = min(smallest, band_limit[k])
            suffix[k] = smallest
        top = band_limit[-1] if band_limit.shape[0] > nb else np.inf
        m_max = 2 * levels.shape[0] + 1
        s_lo = np.empty(m_max)
        z_lo = np.empty(m_max)
        o_lo = np.empty(m_max)
        q_slope = np.empty(m_max)
        s_lo[0] = -np.inf
        z_lo[0] = -np.inf
        o_lo[0] = 0.0
        q_slope[0] = 0.0
        m = 1
        js = 0
        jq = 0
        kb = 0
        for i in range(levels.shape[0]):
            z = levels[i]
            z_next = levels[i + 1] if i + 1 < levels.shape[0] else np.inf
            while kb < nb and band_level[kb] <= z:
                kb += 1
            cap = suffix[kb] if kb < nb else top
            if z < dz[0]:
                q, slope = dq[0], 0.0
            else:
                jq, q, slope = at(dz, dq, jq, z)
            for part in range(2):
                if part == 1:
                    if q >= cap or slope <= 0.0:
                        break
                    z = z + (cap - q) / slope
                    if not (z < z_next and np.isfinite(z)):
                        break
                    q, slope = cap, 0.0
                elif q >= cap:
                    q, slope = cap, 0.0
                js, s, _ = at(level, storage, js, z)
                if m > 1 and not s > s_lo[m - 1]:
                    continue
                s_lo[m] = s
                z_lo[m] = z
                o_lo[m] = q
                q_slope[m] = slope
                m += 1
        o_end = np.empty(m)
        a = np.empty(m)
        b = np.empty(m)
        o_end[0] = 0.0
        a[0] = 0.0
        b[0] = 0.0
        for k in range(1, m - 1):
            ds = s_lo[k + 1] - s_lo[k]
            dzk = z_lo[k + 1] - z_lo[k]
            o_end[k] = o_lo[k] + q_slope[k] * dzk
            a[k] = (o_end[k] - o_lo[k]) / ds
            b[k] = dzk / ds
        n = level.shape[0]
        b[m - 1] = (level[n - 1] - level[n - 2]) / (storage[n - 1] - storage[n - 2])
        a[m - 1] = q_slope[m - 1] * b[m - 1]
        o_end[m - 1] = np.inf
        return s_lo[:m].copy(), z_lo[:m].copy(), o_lo[:m].copy(), o_end, a, b

    @njit
    def route(level, storage, dz, dq, band_level, band_limit, z0, inflow, dt, outflow, stored, levels_out):
        s_lo, z_lo, o_lo, o_end, a, b = relation(level, storage, dz, dq, band_level, band_limit, z0)
        last = s_lo.shape[0] - 1
        h = dt / 2.0
        k = 1
        s = s_lo[1]
        o = min(inflow[0], o_lo[1])
        outflow[0] = o
        stored[0] = s
        levels_out[0] = z_lo[1]
        for i in range(1, inflow.shape[0]):
            c = s + h * (inflow[i - 1] + inflow[i] - o)
            while True:
                lo = s_lo[k]
                if c < lo + h * o_lo[k]:
                    if c >= lo + h * o_end[k - 1]:
                        s, o, z = lo, (c - lo) / h, z_lo[k]
                        break
                    k -= 1
                    continue
                if k < last:
                    hi = s_lo[k + 1]
                    if c >= hi + h * o_end[k]:
                        k += 1
                        if c < hi + h * o_lo[k]:
                            s, o, z = hi, (c - hi) / h, z_lo[k]
                            break
                        continue
                if k == 0:
                    s, o = c, 0.0
                    j = np.searchsorted(storage, c)
                    j = min(max(j, 1), storage.shape[0] - 1) - 1
                    z = level[j] + (level[j + 1] - level[j]) / (storage[j + 1] - storage[j]) * (c - storage[j])
                    break
                rise = (c - (lo + h * o_lo[k])) / (1.0 + h * a[k])
                s = lo + rise
                o = o_lo[k] + a[k] * rise
                z = z_lo[k] + b[k] * rise
                break
            outflow[i] = o
            stored[i] = s
            levels_out[i] = z
        return 0

    return route


def build(njit=None):
    """The peer's route(level, storage_m3, discharge_level, discharge, band_level,
    band_limit, start_level, inflow, dt_s, outflow, storage, level) compiled
    with `njit` (numba.njit when None)."""
    if njit is None:
        import numba

        njit = numba.njit(cache=False)
    return _source(njit)


def arrays(n):
    return np.empty(n), np.empty(n), np.empty(n)
