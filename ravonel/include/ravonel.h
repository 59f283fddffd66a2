/*
 * ravonel.h -- level-pool flood routing through a reservoir.
 *
 * The ravonel library exports one function, rvl_route_pass_bound_v1(), which
 * routes an inflow series through a reservoir by storage (level-pool)
 * routing. For every time step it finds the outflow at the end of the step
 * that is consistent with the storage the step leaves behind, under these
 * operating rules:
 *
 *   - outflow regimes (one outflow-capacity row per regime) that switch to the
 *     next regime when the water level reaches a threshold, and never switch
 *     back within a pass;
 *   - outflow limits by level band;
 *   - during the first rise_steps steps, an outflow cap equal to the inflow;
 *   - an optional maximum outflow;
 *   - a lower storage bound (the storage at the start of the pass) at which
 *     the reservoir stays by releasing no more than the inflow.
 *
 * This header is the reference manual of the library. It compiles as C (C99
 * or later) and as C++.
 *
 * ------------------------------------------------------------------------
 * Units
 * ------------------------------------------------------------------------
 * All quantities are doubles in the caller's own units, which must be
 * consistent: storage change = flow x step length. For example m3/s, m3, s
 * and m, or m3/s, 10^4 m3 and 10^4 s. The fixed tolerances of the pass are
 * absolute values in those units:
 *
 *   0.001   convergence of the outflow solve (flow)
 *   1e-6    bracket width at which a solve stops (flow)
 *   1e-9    "at the lower storage bound" tolerance (storage)
 *   10000   smallest upper bracket of the outflow solve (flow)
 *
 * ------------------------------------------------------------------------
 * Memory, ownership, reentrancy
 * ------------------------------------------------------------------------
 * The caller owns every array. The library allocates nothing, keeps no
 * state between calls and touches nothing but the arrays it is given, so
 * the function is reentrant and thread-safe: separate calls with separate
 * output arrays may run on different threads at the same time. The output
 * arrays must not overlap each other or any input array.
 *
 * The library reads an array only within its stated length and writes only
 * entries 0 ... n_steps - 1 of the four output arrays.
 *
 * ------------------------------------------------------------------------
 * Cost
 * ------------------------------------------------------------------------
 * A call costs a fixed amount per step, and the steps add up: time linear
 * in n_steps. Each step solves for its end outflow once, and once more for
 * each regime change, by a bisection of at most 200 iterations; where the
 * relation allows (outflow rows and level curve that do not fall as the
 * storage grows, band limits that do not fall as the level rises, positive
 * step lengths) only the few iterations near the answer are evaluated. A
 * curve lookup costs the logarithm of the distance its storage moved along
 * the curve since the last one, not of n_curve, so a pass whose storage
 * moves little pays little for a long curve; an evaluation under band
 * limits reads the n_limit_levels band levels once.
 *
 * Beside the steps, a call reads curve_storage once, and each outflow table
 * row it uses (and the level curve) at most once more: linear in n_curve,
 * and only after the row has served 1 + n_curve / 128 solves, so a short
 * call on a long table does not pay for it.
 *
 * The call allocates nothing and keeps nothing between calls: it is
 * reentrant (see above). However a step is solved, its result is that of
 * the full bisection with every trial evaluated, to the last bit.
 *
 * ------------------------------------------------------------------------
 * Versioning
 * ------------------------------------------------------------------------
 * The version of the calling contract is part of the exported name (_v1).
 * A change to the parameters or to the meaning of a result gets a new name
 * (rvl_route_pass_bound_v2, ...); an existing name keeps its contract, so a
 * caller that binds the function by name at run time (dlsym,
 * GetProcAddress, ctypes, ...) keeps working with later libraries. The
 * function is exported undecorated (extern "C") with the platform's standard
 * C calling convention.
 */
#ifndef RAVONEL_H
#define RAVONEL_H

#include <stdint.h>

/* Version of the library that this header belongs to. */
#define RAVONEL_VERSION_MAJOR 1
#define RAVONEL_VERSION_MINOR 0
#define RAVONEL_VERSION_PATCH 0

/*
 * RAVONEL_API marks the exported function. The library is built with every
 * other symbol hidden; callers need not define anything.
 */
#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(RAVONEL_BUILDING)
#    define RAVONEL_API __declspec(dllexport)
#  else
#    define RAVONEL_API __declspec(dllimport)
#  endif
#  define RAVONEL_CALL __cdecl
#elif defined(__GNUC__) || defined(__clang__)
#  define RAVONEL_API __attribute__((visibility("default")))
#  define RAVONEL_CALL
#else
#  define RAVONEL_API
#  define RAVONEL_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Status codes returned by rvl_route_pass_bound_v1()
 * ------------------------------------------------------------------------
 * Codes -1 ... -6 come from the entry checks, which run in this order before
 * anything is written; the first failing check decides the code and the
 * output arrays are left untouched.
 */

/* Success: all four outputs hold n_steps entries. */
#define RVL_OK 0

/* A required pointer is null: inflow, curve_level, curve_storage,
 * outflow_table, dt, out_outflow, out_storage, out_level or out_regime. */
#define RVL_E_NULL_POINTER (-1)

/* Fewer than 2 time points (n_steps < 2) or fewer than 2 curve points
 * (n_curve < 2), or n_dt differs from n_steps. Also returned when n_steps
 * or n_curve is larger than any array of doubles in the address space can
 * be. */
#define RVL_E_POINT_COUNT (-2)

/* No regime (n_regimes = 0), or n_regimes differs from n_regime_levels + 1.
 * Also returned when the outflow table (n_regimes x n_curve doubles) is
 * larger than any array in the address space can be, or when there are
 * more regimes than the 32-bit regime output can number (n_regimes > 2^31). */
#define RVL_E_REGIME_COUNT (-3)

/* Regime thresholds counted but absent: n_regime_levels > 0 with a null
 * regime_levels. */
#define RVL_E_REGIME_LEVELS_ABSENT (-4)

/* Band levels counted but absent: n_limit_levels > 0 with a null
 * limit_levels, or a count larger than any array of doubles can be. */
#define RVL_E_LIMIT_LEVELS_ABSENT (-5)

/* Band outflows counted but absent: n_limit_outflows > 0 with a null
 * limit_outflows, or a count larger than any array of doubles can be. */
#define RVL_E_LIMIT_OUTFLOWS_ABSENT (-6)

/* The regime index reached n_regimes during a step's outflow solve. The
 * outputs hold the points already computed and zeros after them. With the
 * entry checks passed this cannot happen; it guards against inconsistent
 * counts only. */
#define RVL_E_REGIME_IN_SOLVE (-7)

/* The regime index reached n_regimes after a step. The outputs hold the
 * points already computed (outflow, storage and level of the failing point
 * included, its regime left at zero) and zeros after them. Like -7, this
 * cannot happen once the entry checks have passed. */
#define RVL_E_REGIME_AFTER_STEP (-8)

/*
 * rvl_route_pass_bound_v1 -- route an inflow series through a reservoir.
 *
 * Time points t = 0 ... n_steps - 1; step i (i = 1 ... n_steps - 1) goes from
 * point i - 1 to point i. Point 0 is the start state:
 *   out_outflow[0] = 0, out_storage[0] = start_storage,
 *   out_level[0] = start_level,
 *   out_regime[0] = number of regime_levels <= start_level.
 * These are written as given, even when they disagree with the curve.
 *
 * Reservoir curve (n_curve >= 2 points; abscissa of every curve lookup is
 * curve_storage, with linear interpolation between points and linear
 * extrapolation beyond the ends):
 *
 *   curve_level     [n_curve]    water level at each curve point.
 *   n_curve                      number of curve points, >= 2.
 *   curve_storage   [n_curve]    storage at each curve point, strictly
 *                                increasing.
 *   outflow_table   [n_regimes * n_curve], row-major: row r (entries
 *                   r*n_curve ... r*n_curve + n_curve - 1) is the outflow
 *                   capacity at each curve point under regime r.
 *
 * Regimes:
 *
 *   n_regimes                    number of rows of outflow_table, >= 1.
 *   regime_levels   [n_regime_levels]  ascending levels; a level at or above
 *                   regime_levels[k] selects regime k + 1 or higher. May be
 *                   null when n_regime_levels is 0.
 *   n_regime_levels              must equal n_regimes - 1.
 *
 *   Within a step the outflow is solved under the current regime; when the
 *   level of the resulting end storage reaches a further threshold, the step
 *   is solved again under the higher regime. The regime never falls within a
 *   pass: out_regime[t] never decreases.
 *
 * Start state and lower storage bound:
 *
 *   start_storage                storage at point 0 and the lowest storage
 *                                the pass allows. At this bound the
 *                                reservoir releases no more than the inflow.
 *   start_level                  level at point 0.
 *
 * Outflow limits by level band (both arrays may be null when their count is
 * 0; n_limit_outflows = 0 means no band limits):
 *
 *   limit_levels    [n_limit_levels]    upper levels of the bands, ascending.
 *   limit_outflows  [n_limit_outflows]  limit_outflows[k] limits the outflow
 *                   while the level is below limit_levels[k];
 *                   limit_outflows[n_limit_levels], when present, limits it
 *                   at and above the last band level. Where several bands lie
 *                   above the level, the smallest of their limits applies.
 *
 * Time series:
 *
 *   inflow          [n_steps]    inflow at each time point.
 *   n_steps                      number of time points, >= 2.
 *   dt              [n_dt]       dt[i] is the length of step i; dt[0] is not
 *                                used. A step with dt[i] <= 0 is computed
 *                                without the lower-bound outflow rule, but
 *                                its storage is still raised to
 *                                start_storage.
 *   n_dt                         must equal n_steps.
 *
 * Outflow caps:
 *
 *   rise_steps                   steps 1 ... rise_steps cap the outflow at
 *                                inflow[i], the inflow of the step's end
 *                                point. 0 = no rise steps.
 *   max_outflow                  maximum outflow. With uncapped_after_rise
 *                                = 0 and band limits given, it caps the
 *                                outflow of the steps after the rise steps.
 *                                With cap_table_points set, it caps the
 *                                outflow table points (below). As a flow cap
 *                                it also widens the solve's bracket to twice
 *                                its value, so it must then be finite and of
 *                                the order of the flows: a cap like 1e300 or
 *                                infinity leaves the bisection unconverged
 *                                (the solve then returns 0).
 *   uncapped_after_rise          non-zero: no flow cap after the rise steps.
 *                                Zero: after the rise steps the outflow is
 *                                capped at max_outflow if band limits are
 *                                given, and not capped at all otherwise.
 *   cap_table_points             non-zero: max_outflow and the band limit
 *                                cap the table points before interpolation
 *                                (the result between two points is the chord
 *                                between the capped points). Zero: the band
 *                                limit caps the interpolated outflow.
 *
 * Outputs (caller-allocated, n_steps entries each; entries 0 ... n_steps - 1
 * are set to zero first, then filled point by point):
 *
 *   out_outflow     [n_steps]    outflow at each time point.
 *   out_storage     [n_steps]    storage at each time point; from point 1
 *                                on never below start_storage nor below
 *                                curve_storage[0]; not limited at the top
 *                                of the curve.
 *   out_level       [n_steps]    level at each time point; from point 1 on
 *                                the curve's level at out_storage
 *                                (extrapolated above its last point).
 *   out_regime      [n_steps]    regime at each time point, a row index of
 *                                outflow_table.
 *
 * Returns RVL_OK (0) on success or a negative RVL_E_* code (see above).
 *
 * No other validation is made: ascending order of curve_storage,
 * regime_levels and limit_levels, positive step lengths and finite values
 * are the caller's duty. Non-finite values or a curve that is not strictly
 * increasing never make the function read or write outside the arrays, but
 * its results are then unspecified.
 */
RAVONEL_API int32_t RAVONEL_CALL rvl_route_pass_bound_v1(
    const double *inflow, uint64_t n_steps,
    const double *curve_level, uint64_t n_curve,
    const double *curve_storage,
    const double *outflow_table, uint64_t n_regimes,
    const double *regime_levels, uint64_t n_regime_levels,
    double start_storage, double start_level,
    const double *limit_levels, uint64_t n_limit_levels,
    const double *limit_outflows, uint64_t n_limit_outflows,
    const double *dt, uint64_t n_dt,
    uint64_t rise_steps, double max_outflow,
    int32_t uncapped_after_rise, int32_t cap_table_points,
    double *out_outflow, double *out_storage, double *out_level,
    int32_t *out_regime);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* RAVONEL_H */
