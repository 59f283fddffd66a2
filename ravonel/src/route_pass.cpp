// The exported routing pass: entry checks, start point, the per-step regime
// solve, the lower storage bound and the outputs.
//
// How a pass keeps its cost per step small (numerics.hpp has the details):
// on a strictly increasing curve a lookup remembers the curve segment it fell
// in, and the next lookup in that segment, within the solve or in a later
// step, skips the search; one in another segment searches outwards from it.
// Once the bracket of a solve lies inside one curve segment, its remaining
// iterations interpolate on that segment without a lookup. Once a row (and
// the level curve, when band limits apply) has served 1 + n_curve / 128
// solves, the pass reads it once to see whether lookups on it never fall as
// the storage grows; it also checks once that the band limits never fall as
// the level rises. Where they do not fall and the step length is positive,
// the relation of the solve can only fall as the trial outflow grows, so a
// solve guesses its fixed point (searching outwards from the last one found,
// and walking up a few bands at most), evaluates the relation just below and
// just above the guess, and decides every trial outside those two without
// evaluating it: typically three to five evaluations per solve instead of
// about 23. Otherwise, or when the two evaluations do not bear the guess
// out, every trial is evaluated.
#include "ravonel.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "numerics.hpp"
#include "route_pass.hpp"

namespace {

using ravonel::count_t;

constexpr double at_bound_tolerance = 1e-9;  // storage within this of the bound is at it
constexpr double pass_through_tolerance = 0.001;

// Largest element count of a double array that fits in the address space. A
// larger count cannot describe a real array, and indexing by it could wrap.
constexpr count_t max_doubles = static_cast<count_t>(PTRDIFF_MAX) / sizeof(double);

// Regime indices are reported as int32_t, so at most 2^31 regimes.
constexpr count_t max_regimes = static_cast<count_t>(INT32_MAX) + 1;

struct Counts {
    count_t n_steps, n_curve, n_regimes, n_regime_levels, n_limit_levels, n_limit_outflows, n_dt;
};

int32_t check_counts(const Counts& c, const double* regime_levels, const double* limit_levels,
                     const double* limit_outflows) noexcept {
    if (c.n_steps < 2 || c.n_curve < 2 || c.n_dt != c.n_steps || c.n_steps > max_doubles ||
        c.n_curve > max_doubles) {
        return RVL_E_POINT_COUNT;
    }
    // n_regimes != 0 here, so a wrapped n_regime_levels + 1 (= 0) also fails.
    if (c.n_regimes == 0 || c.n_regimes != c.n_regime_levels + 1 || c.n_regimes > max_regimes ||
        c.n_regimes > max_doubles / c.n_curve) {
        return RVL_E_REGIME_COUNT;
    }
    if (c.n_regime_levels > 0 && regime_levels == nullptr) {
        return RVL_E_REGIME_LEVELS_ABSENT;
    }
    if (c.n_limit_levels > 0 && (limit_levels == nullptr || c.n_limit_levels > max_doubles)) {
        return RVL_E_LIMIT_LEVELS_ABSENT;
    }
    if (c.n_limit_outflows > 0 && (limit_outflows == nullptr || c.n_limit_outflows > max_doubles)) {
        return RVL_E_LIMIT_OUTFLOWS_ABSENT;
    }
    return RVL_OK;
}

// What the step solve found under the final regime: the end outflow and
// the end storage it leaves (not yet bounded).
struct Solved {
    double outflow;
    double storage;
};

// The read-only rules of the pass that the regime solve needs.
struct RegimeRules {
    const double* outflow_table;
    count_t n_regimes;
    const double* regime_levels;
    count_t n_regime_levels;
};

// Solves the step under `regime`; when the level of the end storage reaches a
// higher regime, solves again under that one, until the regime stops rising.
// `regime` is raised in place. Returns false when the regime index leaves the
// table (the counts disagree).
bool solve_regimes(const ravonel::Step& step, const RegimeRules& regimes, bool plain,
                   const ravonel::Constraints& rules, ravonel::CurveTracker& curve,
                   count_t& regime, Solved& solved) noexcept {
    using namespace ravonel;
    const count_t n_curve = curve.curve().n;
    for (;;) {
        if (regime >= regimes.n_regimes) {
            return false;
        }
        const double* row = regimes.outflow_table + regime * n_curve;
        solved.outflow = plain ? solve_outflow_plain(step, curve, row)
                               : solve_outflow_constrained(step, curve, row, rules);
        solved.storage = end_storage(step, solved.outflow);
        const double level = curve.level_at(solved.storage);
        const count_t raised =
            std::max(regime, regime_for_level(level, regimes.regime_levels, regimes.n_regime_levels));
        if (raised == regime) {
            return true;
        }
        regime = raised;
    }
}

// The lower storage bound, for a step with dt > 0: at the bound the reservoir
// passes at most the inflow q of the step's end point; above it, it may
// release down to the bound but not below. Returns the end outflow.
double bounded_outflow(const ravonel::Step& step, const Solved& solved, double q,
                       double bound) noexcept {
    const bool at_bound = step.start_storage <= bound + at_bound_tolerance;
    if (at_bound && std::fabs(solved.outflow - q) <= pass_through_tolerance) {
        return q;
    }
    if (solved.storage < bound) {
        const double p = std::max(0.0, q);
        if (at_bound) {
            return std::min(p, solved.outflow);
        }
        // The end outflow that brings the storage exactly down to the bound.
        const double m = std::max(0.0, ravonel::outflow_leaving(step, bound));
        return std::min(std::max(p, m), solved.outflow);
    }
    return solved.outflow;
}

}  // namespace

int32_t ravonel::route_pass_bound(
    const double* inflow, uint64_t n_steps, const double* curve_level, uint64_t n_curve,
    const double* curve_storage, const double* outflow_table, uint64_t n_regimes,
    const double* regime_levels, uint64_t n_regime_levels, double start_storage,
    double start_level, const double* limit_levels, uint64_t n_limit_levels,
    const double* limit_outflows, uint64_t n_limit_outflows, const double* dt, uint64_t n_dt,
    uint64_t rise_steps, double max_outflow, int32_t uncapped_after_rise,
    int32_t cap_table_points, double* out_outflow, double* out_storage, double* out_level,
    int32_t* out_regime) noexcept {
    using namespace ravonel;

    if (inflow == nullptr || curve_level == nullptr || curve_storage == nullptr ||
        outflow_table == nullptr || dt == nullptr || out_outflow == nullptr ||
        out_storage == nullptr || out_level == nullptr || out_regime == nullptr) {
        return RVL_E_NULL_POINTER;
    }
    const Counts counts{n_steps, n_curve, n_regimes, n_regime_levels,
                        n_limit_levels, n_limit_outflows, n_dt};
    if (const int32_t status = check_counts(counts, regime_levels, limit_levels, limit_outflows);
        status != RVL_OK) {
        return status;
    }

    CurveTracker tracker(Curve{curve_storage, curve_level, n_curve});
    const RegimeRules regime_rules{outflow_table, n_regimes, regime_levels, n_regime_levels};
    const BandLimits bands{limit_levels, n_limit_levels, limit_outflows, n_limit_outflows};
    const bool uncapped = uncapped_after_rise != 0;
    const bool cap_points = cap_table_points != 0;
    const bool bands_rise = band_limit_rises(bands);

    std::fill(out_outflow, out_outflow + n_steps, 0.0);
    std::fill(out_storage, out_storage + n_steps, 0.0);
    std::fill(out_level, out_level + n_steps, 0.0);
    std::fill(out_regime, out_regime + n_steps, 0);

    // Point 0: the start state as given.
    count_t regime = regime_for_level(start_level, regime_levels, n_regime_levels);
    out_storage[0] = start_storage;
    out_level[0] = start_level;
    out_regime[0] = static_cast<int32_t>(regime);
    double outflow = 0.0;
    double storage = start_storage;

    for (count_t i = 1; i < n_steps; ++i) {
        const Step step{(inflow[i] + inflow[i - 1]) * 0.5, outflow, storage, dt[i]};
        const bool rising = i <= rise_steps;
        const bool plain = !uncapped && !rising && n_limit_outflows == 0;
        Constraints rules{bands, 0.0, false, cap_points, max_outflow, bands_rise};
        if (rising) {
            rules.flow_cap = inflow[i];
            rules.flow_cap_applies = true;
        } else if (!uncapped) {
            rules.flow_cap = max_outflow;
            rules.flow_cap_applies = true;
        }

        Solved solved{0.0, 0.0};
        if (!solve_regimes(step, regime_rules, plain, rules, tracker, regime, solved)) {
            return RVL_E_REGIME_IN_SOLVE;
        }
        outflow =
            step.dt > 0.0 ? bounded_outflow(step, solved, inflow[i], start_storage) : solved.outflow;
        storage = end_storage(step, outflow);
        if (storage < start_storage) {
            storage = start_storage;
        }
        if (storage < curve_storage[0]) {
            storage = curve_storage[0];
        }
        const double level = tracker.level_at(storage);
        out_outflow[i] = outflow;
        out_storage[i] = storage;
        out_level[i] = level;
        regime = std::max(regime, regime_for_level(level, regime_levels, n_regime_levels));
        if (regime >= n_regimes) {
            return RVL_E_REGIME_AFTER_STEP;
        }
        out_regime[i] = static_cast<int32_t>(regime);
    }
    return RVL_OK;
}
