"""A plain-Python model of the routing pass, written from its rules.

The tests compare the native library against it to the last bit, and the
benchmark times it as written and compiled with Numba. ``build(decorate)``
returns ``route(...)``; every helper is passed through ``decorate`` (identity
for plain Python, ``numba.njit`` for the compiled loop). Absent arrays are
empty arrays; counts are their lengths.
"""

from __future__ import annotations

import math


def build(decorate=None):
    jit = decorate if decorate is not None else (lambda function: function)

    @jit
    def ordinate(ys, k, capped, a, b):
        if capped:
            return min(b, min(ys[k], a))
        return ys[k]

    @jit
    def lookup(x, xs, ys, n, capped, a, b):
        if x < xs[0]:
            y0 = ordinate(ys, 0, capped, a, b)
            return (ordinate(ys, 1, capped, a, b) - y0) / (xs[1] - xs[0]) * (x - xs[0]) + y0
        if x > xs[n - 1]:
            y0 = ordinate(ys, n - 2, capped, a, b)
            return ((ordinate(ys, n - 1, capped, a, b) - y0) / (xs[n - 1] - xs[n - 2])
                    * (x - xs[n - 2]) + y0)
        lo = 0
        hi = n
        while lo < hi:
            mid = (lo + hi) // 2
            if xs[mid] < x:
                lo = mid + 1
            else:
                hi = mid
        k = lo
        if k == 0:
            return ordinate(ys, 0, capped, a, b)
        if xs[k] == x:
            return ordinate(ys, k, capped, a, b)
        y0 = ordinate(ys, k - 1, capped, a, b)
        return (ordinate(ys, k, capped, a, b) - y0) / (xs[k] - xs[k - 1]) * (x - xs[k - 1]) + y0

    @jit
    def regime_for_level(level, thresholds):
        lo = 0
        hi = len(thresholds)
        while lo < hi:
            mid = (lo + hi) // 2
            if thresholds[mid] > level:
                hi = mid
            else:
                lo = mid + 1
        return lo

    @jit
    def band_limit(level, levels, outflows):
        n_levels = len(levels)
        n_outflows = len(outflows)
        if n_outflows == 0:
            return math.inf
        limit = math.inf
        for k in range(min(n_outflows, n_levels)):
            if levels[k] > level:
                limit = min(outflows[k], limit)
        if n_outflows > n_levels and (n_levels == 0 or level >= levels[n_levels - 1]):
            limit = min(outflows[n_levels], limit)
        return limit

    @jit
    def solve(e, h, f, dt, storage, level, row, constrained, levels, outflows,
              cap, cap_applies, cap_points, max_outflow):
        n = len(storage)
        hi = max(10000.0, 2.0 * row[n - 1])
        if constrained:
            hi = max(2.0 * e + h, hi)
            if cap_applies:
                hi = max(2.0 * cap, hi)
            if len(outflows) > 0:
                largest = outflows[0]
                for k in range(1, len(outflows)):
                    if outflows[k] > largest:
                        largest = outflows[k]
                hi = max(2.0 * largest, hi)
        lo = 0.0
        for _ in range(200):
            a = (hi + lo) * 0.5
            s = (e - (a + h) * 0.5) * dt + f
            u = s
            if u < storage[0]:
                u = storage[0]
            if u > storage[n - 1]:
                u = storage[n - 1]
            if constrained:
                limit = band_limit(lookup(u, storage, level, n, False, 0.0, 0.0), levels, outflows)
                if cap_points:
                    v = lookup(u, storage, row, n, True, max_outflow, limit)
                else:
                    v = min(limit, lookup(u, storage, row, n, False, 0.0, 0.0))
                if cap_applies:
                    v = min(cap, v)
            else:
                v = lookup(u, storage, row, n, False, 0.0, 0.0)
            if v > a:
                lo = a
            else:
                hi = a
            if abs(a - v) < 0.001:
                return max(0.0, min(a, v))
            if hi - lo < 1e-6:
                break
        return lo

    @jit
    def route(inflow, curve_level, curve_storage, table, regime_levels, start_storage,
              start_level, limit_levels, limit_outflows, dt, rise_steps, max_outflow,
              uncapped, cap_points, out_o, out_s, out_z, out_r):
        """table: one row per regime. Fills the outputs; returns the status."""
        n_steps = len(inflow)
        n_curve = len(curve_storage)
        n_regimes = table.shape[0]
        for t in range(n_steps):
            out_o[t] = 0.0
            out_s[t] = 0.0
            out_z[t] = 0.0
            out_r[t] = 0
        out_s[0] = start_storage
        out_z[0] = start_level
        out_r[0] = regime_for_level(start_level, regime_levels)
        for i in range(1, n_steps):
            e = (inflow[i] + inflow[i - 1]) * 0.5
            h = out_o[i - 1]
            f = out_s[i - 1]
            step = dt[i]
            r = out_r[i - 1]
            rising = i <= rise_steps
            constrained = uncapped or rising or len(limit_outflows) > 0
            cap = 0.0
            cap_applies = False
            if rising:
                cap = inflow[i]
                cap_applies = True
            elif not uncapped:
                cap = max_outflow
                cap_applies = True
            while True:
                if r >= n_regimes:
                    return -7
                j = solve(e, h, f, step, curve_storage, curve_level, table[r], constrained,
                          limit_levels, limit_outflows, cap, cap_applies, cap_points,
                          max_outflow)
                k_end = (e - (j + h) * 0.5) * step + f
                raised = max(r, regime_for_level(
                    lookup(k_end, curve_storage, curve_level, n_curve, False, 0.0, 0.0),
                    regime_levels))
                if raised == r:
                    break
                r = raised
            if step > 0.0:
                q = inflow[i]
                at_bound = f <= start_storage + 1e-9
                if at_bound and abs(j - q) <= 0.001:
                    j = q
                elif k_end < start_storage:
                    p = max(0.0, q)
                    if at_bound:
                        j = min(p, j)
                    else:
                        m = max(0.0, 2.0 * (e - (start_storage - f) / step) - h)
                        j = min(max(p, m), j)
            out_o[i] = j
            s = (e - (j + h) * 0.5) * step + f
            if s < start_storage:
                s = start_storage
            if s < curve_storage[0]:
                s = curve_storage[0]
            out_s[i] = s
            out_z[i] = lookup(s, curve_storage, curve_level, n_curve, False, 0.0, 0.0)
            r = max(r, regime_for_level(out_z[i], regime_levels))
            if r >= n_regimes:
                return -8
            out_r[i] = r
        return 0

    return route
