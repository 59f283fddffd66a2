#include "level_pool.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sediment {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The sorted union of the values of `a` and `b` above `from`.
std::vector<double> merged_above(std::span<const double> a, std::span<const double> b, double from) {
    const auto a0 = std::upper_bound(a.begin(), a.end(), from);
    const auto b0 = std::upper_bound(b.begin(), b.end(), from);
    std::vector<double> out(static_cast<std::size_t>((a.end() - a0) + (b.end() - b0)));
    out.erase(std::set_union(a0, a.end(), b0, b.end(), out.begin()), out.end());
    return out;
}

// A piecewise-linear table read at rising levels: `at(z)` gives the value at
// z and the slope of the segment that runs on above z (the first segment's
// below the first point, the last segment's above the last one).
class RisingWalk {
public:
    RisingWalk(std::span<const double> x, std::span<const double> y) : x_(x), y_(y) {}

    double slope() const noexcept { return slope_; }

    double at(double z) noexcept {
        while (j_ + 2 < x_.size() && x_[j_ + 1] <= z) ++j_;
        slope_ = (y_[j_ + 1] - y_[j_]) / (x_[j_ + 1] - x_[j_]);
        return y_[j_] + slope_ * (z - x_[j_]);
    }

private:
    std::span<const double> x_, y_;
    std::size_t j_ = 0;
    double slope_ = 0.0;
};

// The discharge curve: its first value below its first level, otherwise as
// RisingWalk (linear, extrapolated from its last two points above the top).
class DischargeWalk {
public:
    DischargeWalk(std::span<const double> z, std::span<const double> q) : walk_(z, q), z0_(z.front()), q0_(q.front()) {}

    double slope() const noexcept { return slope_; }

    double at(double z) noexcept {
        if (z < z0_) {
            slope_ = 0.0;
            return q0_;
        }
        const double q = walk_.at(z);
        slope_ = walk_.slope();
        return q;
    }

private:
    RisingWalk walk_;
    double z0_, q0_, slope_ = 0.0;
};

// The band limit that holds just above each rising level: the smallest
// limit of the bands whose level lies above it, else the limit for the last
// band level and above when given, else none.
class LimitWalk {
public:
    LimitWalk(std::span<const double> level, std::span<const double> limit) : level_(level) {
        suffix_.resize(level.size());
        double smallest = kInfinity;
        for (std::size_t k = level.size(); k-- > 0;) suffix_[k] = smallest = std::min(smallest, limit[k]);
        top_ = limit.size() > level.size() ? limit.back() : kInfinity;
    }

    double at(double z) noexcept {
        while (k_ < level_.size() && level_[k_] <= z) ++k_;
        return k_ < level_.size() ? suffix_[k_] : top_;
    }

private:
    std::span<const double> level_;
    std::vector<double> suffix_;
    double top_ = kInfinity;
    std::size_t k_ = 0;
};

}  // namespace

StorageOutflow::StorageOutflow(std::span<const double> level_m, std::span<const double> storage_m3,
                               const OutflowRules& rules, double start_level_m)
    : curve_level_m_(level_m), curve_storage_m3_(storage_m3) {
    // The levels at which the relation may bend or jump, from the start level up.
    std::vector<double> levels =
        merged_above(merged_above(level_m, rules.discharge_level_m, start_level_m), rules.band_level_m, start_level_m);
    levels.insert(levels.begin(), start_level_m);

    const std::size_t reserve = levels.size() * 2 + 2;
    for (std::vector<double>* v : {&s_lo_, &z_lo_, &o_lo_, &o_end_, &slope_o_, &slope_z_}) v->reserve(reserve);
    // Piece 0: below the start storage, where nothing is released.
    s_lo_.push_back(-kInfinity);
    z_lo_.push_back(-kInfinity);
    o_lo_.push_back(0.0);
    o_end_.push_back(0.0);
    slope_o_.push_back(0.0);
    slope_z_.push_back(0.0);

    RisingWalk storage(level_m, storage_m3);
    DischargeWalk discharge(rules.discharge_level_m, rules.discharge_m3_s);
    LimitWalk limit(rules.band_level_m, rules.band_max_outflow_m3_s);

    // dQ/dz on each piece: the discharge curve's slope, 0 where the cap holds.
    std::vector<double> q_slope;
    q_slope.reserve(reserve);
    q_slope.push_back(0.0);
    // A piece from level z with outflow q there, rising at dq per metre; a
    // level a rounding above the last one (no storage between) starts none.
    auto add = [&](double z, double q, double dq) {
        const double s = storage.at(z);
        if (s_lo_.size() > 1 && !(s > s_lo_.back())) return;
        s_lo_.push_back(s);
        z_lo_.push_back(z);
        o_lo_.push_back(q);
        q_slope.push_back(dq);
    };
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const double z = levels[i];
        const double z_next = i + 1 < levels.size() ? levels[i + 1] : kInfinity;
        const double cap = limit.at(z);
        const double q = discharge.at(z);
        const double dq = discharge.slope();
        if (q >= cap) {
            add(z, cap, 0.0);
            continue;
        }
        add(z, q, dq);
        // Where the discharge reaches the cap inside the interval, the cap
        // holds from there on.
        if (dq > 0.0) {
            const double crossing = z + (cap - q) / dq;
            if (crossing > z && crossing < z_next && std::isfinite(crossing)) add(crossing, cap, 0.0);
        }
    }

    // Slopes per unit of storage, and the outflow at each piece's upper end
    // (from the left, where a jump may follow).
    const std::size_t m = s_lo_.size();
    o_end_.resize(m);
    slope_o_.resize(m);
    slope_z_.resize(m);
    for (std::size_t k = 1; k + 1 < m; ++k) {
        const double ds = s_lo_[k + 1] - s_lo_[k];
        const double dz = z_lo_[k + 1] - z_lo_[k];
        const double end = o_lo_[k] + q_slope[k] * dz;
        slope_z_[k] = dz / ds;
        slope_o_[k] = (end - o_lo_[k]) / ds;
        o_end_[k] = end;
    }
    // The last piece runs on along the curve's last segment.
    const std::size_t n = level_m.size();
    slope_z_[m - 1] = (level_m[n - 1] - level_m[n - 2]) / (storage_m3[n - 1] - storage_m3[n - 2]);
    slope_o_[m - 1] = q_slope[m - 1] * slope_z_[m - 1];
    o_end_[m - 1] = kInfinity;
}

double StorageOutflow::level_below_start(double storage_m3) const noexcept {
    const std::span<const double> s = curve_storage_m3_;
    const std::span<const double> z = curve_level_m_;
    std::size_t j = static_cast<std::size_t>(std::upper_bound(s.begin(), s.end(), storage_m3) - s.begin());
    j = std::clamp<std::size_t>(j, 1, s.size() - 1) - 1;
    return z[j] + (z[j + 1] - z[j]) / (s[j + 1] - s[j]) * (storage_m3 - s[j]);
}

namespace {

// A piece as one step of length 2h reads it: the step's left side
// S + h·O at the piece's start and end, and the factor of its linear solve.
struct StepPiece {
    double f_lo, f_end, inverse, s_lo, z_lo, o_lo, slope_o, slope_z;
};

}  // namespace

void StorageOutflow::route(std::span<const double> inflow_m3_s, double step_s, std::span<double> outflow_m3_s,
                           std::span<double> storage_m3, std::span<double> level_m) const {
    const std::size_t n = inflow_m3_s.size();
    if (n == 0) return;
    const double h = step_s / 2.0;
    const std::size_t m = s_lo_.size();
    std::vector<StepPiece> pieces(m);
    for (std::size_t k = 0; k < m; ++k) {
        // The last piece has no end: NaN, so that no step leaves it upwards,
        // not even one whose balance overflowed to infinity.
        pieces[k] = {s_lo_[k] + h * o_lo_[k],
                     k + 1 < m ? s_lo_[k + 1] + h * o_end_[k] : std::numeric_limits<double>::quiet_NaN(),
                     1.0 / (1.0 + h * slope_o_[k]),
                     s_lo_[k],
                     z_lo_[k],
                     o_lo_[k],
                     slope_o_[k],
                     slope_z_[k]};
    }
    const StepPiece* p = pieces.data();

    std::size_t k = 1;
    double s = p[1].s_lo;
    double o = std::min(inflow_m3_s[0], p[1].o_lo);
    outflow_m3_s[0] = o;
    storage_m3[0] = s;
    level_m[0] = p[1].z_lo;
    for (std::size_t i = 1; i < n; ++i) {
        const double c = s + h * (inflow_m3_s[i - 1] + inflow_m3_s[i] - o);
        double z;
        for (;;) {
            if (c < p[k].f_lo) {  // below this piece (never for piece 0, which has no start)
                if (c >= p[k - 1].f_end) {  // the outflow jumps here: the level holds
                    s = p[k].s_lo;
                    o = (c - s) / h;
                    z = p[k].z_lo;
                    break;
                }
                --k;
                continue;
            }
            if (c >= p[k].f_end) {  // never for the last piece, which has no end
                ++k;
                if (c < p[k].f_lo) {
                    s = p[k].s_lo;
                    o = (c - s) / h;
                    z = p[k].z_lo;
                    break;
                }
                continue;
            }
            if (k == 0) {  // below the start level: the gates are shut until it is reached again
                s = c;
                o = 0.0;
                z = level_below_start(c);
                break;
            }
            const double rise = (c - p[k].f_lo) * p[k].inverse;
            s = p[k].s_lo + rise;
            o = p[k].o_lo + p[k].slope_o * rise;
            z = p[k].z_lo + p[k].slope_z * rise;
            break;
        }
        outflow_m3_s[i] = o;
        storage_m3[i] = s;
        level_m[i] = z;
    }
}

}  // namespace sediment
