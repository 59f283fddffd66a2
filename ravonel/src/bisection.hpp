// The bisection both end-of-step solvers run, in its plain form and in the
// form that decides the trials far from the fixed point without evaluating
// them. Templates over the value of a trial, value(a): the relation for the
// end storage that end outflow a leaves.
#pragma once

#include <algorithm>
#include <cmath>

#include "numerics.hpp"

namespace ravonel {

inline constexpr int max_iterations = 200;
inline constexpr double converged = 0.001;   // |trial - value| that ends a solve
inline constexpr double min_bracket = 1e-6;  // bracket width that ends a solve

// One iteration's decision on trial a and its value v: moves one end of the
// bracket to a. Returns true when the solve ends, with its result in
// `result`: the converged value, or the lower end once the bracket is
// narrower than min_bracket.
RAVONEL_INLINE bool settle(double a, double v, double& lo, double& hi, double& result) noexcept {
    if (v > a) {
        lo = a;
    } else {
        hi = a;
    }
    if (std::fabs(a - v) < converged) {
        result = std::max(0.0, std::min(a, v));
        return true;
    }
    if (hi - lo < min_bracket) {
        result = lo;
        return true;
    }
    return false;
}

// Bisection for the fixed point a = value(a) on [0, hi], every trial
// evaluated. value falls as a grows, so a value above the trial raises the
// lower end.
template <class Value>
double bisect_values(double hi, Value value) noexcept {
    double lo = 0.0;
    double result = 0.0;
    for (int iteration = 0; iteration < max_iterations; ++iteration) {
        const double a = (hi + lo) * 0.5;
        if (settle(a, value(a), lo, hi, result)) {
            return result;
        }
    }
    return lo;
}

// bisect_values for a value(a) that never rises as a grows, in floating
// point, started from a guess of the fixed point. Then "value(a) > a" holds
// for every trial below some point and for none above it, and |a - value(a)|
// grows with the distance from it, so two evaluations, at p below the guess
// and q above it, decide every trial outside (p, q): one at or below p
// raises the lower end and one at or above q lowers the upper end, and
// neither ends the solve (the subtraction and the comparisons of settle
// round monotonically too). Only trials inside (p, q) are evaluated, and they
// are settled as bisect_values settles them, so trials, decisions and result
// are its own. Returns false, with nothing decided, when p or q does not
// show what it must (a poor guess, NaN).
template <class Value>
bool bisect_around(double hi, double guess, Value value, double& result) noexcept {
    const double margin = 1.5 * converged + 1e-10 * std::fabs(guess);
    const double p = guess - margin;
    const double q = guess + margin;
    const double vp = value(p);
    const double vq = value(q);
    if (!(vp > p && !(std::fabs(p - vp) < converged) && vq <= q &&
          !(std::fabs(q - vq) < converged))) {
        return false;
    }
    double lo = 0.0;
    for (int iteration = 0; iteration < max_iterations; ++iteration) {
        const double a = (hi + lo) * 0.5;
        // Which end moves is as likely one as the other; a branch on it is
        // still cheaper here than the chain of a branch-free select.
        const bool up = a <= p;
        if (up || a >= q) {
            lo = up ? a : lo;
            hi = up ? hi : a;
            if (hi - lo < min_bracket) {
                result = lo;
                return true;
            }
            continue;
        }
        if (settle(a, value(a), lo, hi, result)) {
            return true;
        }
    }
    result = lo;
    return true;
}

}  // namespace ravonel
