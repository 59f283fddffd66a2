// Numeric building blocks of the routing pass: curve lookups, the regime for
// a level, band outflow limits and the two end-of-step outflow solvers.
//
// All functions are pure: they read caller-owned arrays within the given
// counts, allocate nothing and keep no state. The one exception, a
// CurveTracker, remembers for the length of one pass (it lives on the pass's
// stack) where its lookups and the solvers' fixed points fell and which
// ordinates rise with the storage, and changes no result by it. The arithmetic
// is written in a fixed operation order so that results are reproducible to
// the last bit; the library is compiled without floating-point contraction
// for the same reason.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

namespace ravonel {

using count_t = std::uint64_t;

// Reservoir curve: n >= 2 points, storage strictly increasing (the abscissa of
// every lookup), level the water level at each point.
struct Curve {
    const double* storage;
    const double* level;
    count_t n;
};

// One step's context for a solver: E, H, F and the step length.
struct Step {
    double mean_inflow;     // E: mean inflow over the step
    double start_outflow;   // H: outflow at the start of the step
    double start_storage;   // F: storage at the start of the step
    double dt;              // step length
};

// Outflow limits by level band.
struct BandLimits {
    const double* levels;
    count_t n_levels;
    const double* outflows;
    count_t n_outflows;
};

// Rules that only the constrained solver applies.
struct Constraints {
    BandLimits bands;
    double flow_cap;        // L
    bool flow_cap_applies;
    bool cap_table_points;  // cap the table points instead of the result
    double max_outflow;
    bool bands_rise;        // band_limit_rises(bands)
};

// Storage at the end of a step for end outflow a (not bounded). Every end
// storage of the pass is computed here, so all agree to the last bit.
inline double end_storage(const Step& step, double a) noexcept {
    return (step.mean_inflow - (a + step.start_outflow) * 0.5) * step.dt + step.start_storage;
}

// The end outflow that leaves storage s at the end of the step, the
// inverse of end_storage in real arithmetic (dt != 0).
inline double outflow_leaving(const Step& step, double s) noexcept {
    return 2.0 * (step.mean_inflow - (s - step.start_storage) / step.dt) - step.start_outflow;
}

// Marks the few small functions of the solver's inner loop that must be
// inlined for its evaluations to overlap (a call spills every register).
#if defined(__GNUC__) || defined(__clang__)
#define RAVONEL_INLINE [[gnu::always_inline]] inline
#elif defined(_MSC_VER)
#define RAVONEL_INLINE __forceinline
#else
#define RAVONEL_INLINE inline
#endif

// One segment (xs[k - 1], xs[k]] of the curve and the slope a lookup
// computes on it for one ordinate array (ordinate difference over storage
// difference, the ordinates first capped at a and b where the lookup caps
// them), kept for the next lookup in the same segment.
struct SegmentSlope {
    const double* ys = nullptr;
    count_t k = 0;       // 0 = nothing kept
    std::uint64_t a = 0;  // bits of the caps of a capped lookup
    std::uint64_t b = 0;
    double slope = 0.0;
};

// A kept segment of an outflow row: its storage ends, the row's value at the
// left end and the slope a lookup computed on it.
struct KeptChord {
    double left;
    double right;
    double left_ordinate;
    double slope;
};

// Lookups on one curve that remember where the last ones fell: the segment
// that held the storage and the slope computed on it, for the level and for
// the outflow row. A lookup strictly inside a kept segment skips the binary
// search and the division; any other lookup searches (outwards from the last
// segment found) and keeps what it found. Each lookup returns exactly what
// interpolate_linear or interpolate_capped returns for the same arguments.
//
// Segments are kept only on a strictly increasing curve (checked once, when
// the tracker is made), where the segment that holds a storage is unique. On
// any other curve every lookup is the plain function's, so the results stay
// theirs whatever the values.
class CurveTracker {
  public:
    explicit CurveTracker(const Curve& curve) noexcept;

    const Curve& curve() const noexcept { return curve_; }

    // interpolate_linear(storage, curve.storage, curve.level, curve.n).
    RAVONEL_INLINE double level_at(double storage) noexcept {
        const double* ys = curve_.level;
        if (inside(level_, storage, ys, 0, 0)) {
            return along(level_, storage, ys[level_.k - 1]);
        }
        return level_search(storage);
    }

    // interpolate_linear(storage, curve.storage, row, curve.n).
    RAVONEL_INLINE double outflow_at(double storage, const double* row) noexcept {
        if (inside(outflow_, storage, row, 0, 0)) {
            return along(outflow_, storage, row[outflow_.k - 1]);
        }
        return outflow_search(storage, row);
    }

    // interpolate_capped(storage, curve.storage, row, curve.n, a, b).
    RAVONEL_INLINE double capped_outflow_at(double storage, const double* row, double a,
                                            double b) noexcept {
        if (inside(capped_, storage, row, std::bit_cast<std::uint64_t>(a),
                   std::bit_cast<std::uint64_t>(b))) {
            const count_t k = capped_.k;
            return along(capped_, storage, std::min(b, std::min(row[k - 1], a)));
        }
        return capped_search(storage, row, a, b);
    }

    // The segment kept by the last outflow_at lookups on row, if any: a
    // later outflow_at(x, row) with chord.left < x < chord.right returns
    // chord.slope * (x - chord.left) + chord.left_ordinate and keeps it.
    RAVONEL_INLINE bool kept_outflow_chord(const double* row, KeptChord& chord) const noexcept {
        const count_t k = outflow_.k;
        if (k == 0 || outflow_.ys != row) {
            return false;
        }
        chord = KeptChord{curve_.storage[k - 1], curve_.storage[k], row[k - 1], outflow_.slope};
        return true;
    }

    // The same for the level (level_at lookups).
    RAVONEL_INLINE bool kept_level_chord(KeptChord& chord) const noexcept {
        const count_t k = level_.k;
        if (k == 0) {
            return false;
        }
        chord = KeptChord{curve_.storage[k - 1], curve_.storage[k], curve_.level[k - 1],
                          level_.slope};
        return true;
    }

    // Whether lookups on ordinates ys (the level or an outflow row) never
    // fall as the storage grows, in floating point: the curve strictly
    // increasing, and lookups_rise in numerics.cpp. The check reads every
    // point, so it is made only once the ordinates have been asked about
    // for 1 + n / 128 solves in a row (before that the answer is false,
    // and the solver evaluates every trial): a call of a few steps on a
    // long table does not pay for it. Remembered for the level and for the
    // last row asked about (a pass only moves up the regimes).
    bool rises(const double* ys) noexcept;

    // The curve segment in which a solver last found its fixed point: where
    // the next solve starts to look.
    count_t& fixed_point_hint() noexcept { return fixed_point_hint_; }

  private:
    // x lies strictly inside the segment kept for these ordinates and caps.
    // Caps are compared bit for bit (-0.0 caps to other ordinates than +0.0).
    RAVONEL_INLINE bool inside(const SegmentSlope& kept, double x, const double* ys,
                               std::uint64_t a, std::uint64_t b) const noexcept {
        const count_t k = kept.k;
        return k != 0 && kept.ys == ys && kept.a == a && kept.b == b &&
               curve_.storage[k - 1] < x && x < curve_.storage[k];
    }

    // The lookup's last two operations on the kept segment: slope times the
    // offset, plus the left ordinate.
    RAVONEL_INLINE double along(const SegmentSlope& kept, double x, double left) const noexcept {
        return kept.slope * (x - curve_.storage[kept.k - 1]) + left;
    }

    double level_search(double storage) noexcept;
    double outflow_search(double storage, const double* row) noexcept;
    double capped_search(double storage, const double* row, double a, double b) noexcept;
    template <class Ordinate>
    double search(double x, SegmentSlope& kept, Ordinate ordinate) noexcept;

    // First index k with xs[k] >= x, on a strictly increasing curve with
    // xs[0] < x <= xs[n - 1]: outwards from the last segment found.
    count_t segment(double x) noexcept;

    Curve curve_;
    bool increasing_;
    count_t last_ = 0;  // segment of the last search; 0 = none yet
    SegmentSlope level_;
    SegmentSlope outflow_;
    SegmentSlope capped_;
    count_t fixed_point_hint_ = 0;
    // What rises() knows of one set of ordinates.
    struct RiseCheck {
        const double* ys = nullptr;
        count_t asked = 0;  // solves that asked so far
        int state = -1;     // -1 = not checked yet, else 0 or 1
    };
    RiseCheck level_check_;
    RiseCheck row_check_;
};

// Outflow limit at a level, +infinity when no band applies.
RAVONEL_INLINE double band_outflow_limit(double level, const double* limit_levels,
                                         count_t n_levels, const double* limit_outflows,
                                         count_t n_outflows) noexcept {
    if (n_outflows == 0) {
        return std::numeric_limits<double>::infinity();
    }
    double limit = std::numeric_limits<double>::infinity();
    const count_t n_bands = std::min(n_outflows, n_levels);
    for (count_t k = 0; k < n_bands; ++k) {
        if (limit_levels[k] > level) {
            limit = std::min(limit_outflows[k], limit);
        }
    }
    if (n_outflows > n_levels && (n_levels == 0 || level >= limit_levels[n_levels - 1])) {
        limit = std::min(limit_outflows[n_levels], limit);
    }
    return limit;
}

// y at x, linear between points and linearly extrapolated beyond either end.
// xs ascending, n >= 2.
double interpolate_linear(double x, const double* xs, const double* ys, count_t n) noexcept;

// As interpolate_linear, but each ordinate used is first capped:
// ys[k] -> min(b, min(ys[k], a)).
double interpolate_capped(double x, const double* xs, const double* ys, count_t n,
                          double a, double b) noexcept;

// Number of thresholds <= level (thresholds ascending; n may be 0).
count_t regime_for_level(double level, const double* thresholds, count_t n) noexcept;


// Whether band_outflow_limit never falls as the level rises (no NaN among
// the bands, and the last band's outflow, which joins the minimum from the
// last level on, not below the minimum just under that level).
bool band_limit_rises(const BandLimits& bands) noexcept;

// Storage brought into the curve's range for a lookup.
double clamp_to_curve(double storage, const Curve& curve) noexcept;

// The upper ends of the solvers' brackets.
double plain_upper(const Curve& curve, const double* row) noexcept;
double constrained_upper(const Step& step, const Curve& curve, const double* row,
                         const Constraints& rules) noexcept;

// The two solvers bisect for the end outflow a that the relation gives back
// for the end storage it leaves, bracket [0, hi], at most 200 iterations,
// ending at |a - relation| < 0.001 (result max(0, min(a, relation))) or a
// bracket narrower than 1e-6 (result its lower end). They return the bits
// of that bisection with every trial evaluated by plain lookups; where the
// relation cannot rise with the outflow (rows and level that rise with the
// storage, bands that rise with the level, a positive step length) they
// evaluate only the trials near the fixed point.

// End-of-step outflow (>= 0) under the regime row alone. The curve lookups
// go through the tracker, which keeps its segment for the next solve.
double solve_outflow_plain(const Step& step, CurveTracker& curve, const double* row) noexcept;

// End-of-step outflow (>= 0) under the regime row, band limits and caps.
double solve_outflow_constrained(const Step& step, CurveTracker& curve, const double* row,
                                 const Constraints& rules) noexcept;

}  // namespace ravonel
