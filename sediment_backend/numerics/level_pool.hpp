// Level-pool routing on the exact storage–outflow relation of a reservoir.
//
// The relation is piecewise linear in storage: its breakpoints are the
// routing curve's levels, the discharge curve's levels, the band levels and
// the levels where the discharge curve crosses a band limit, so that on each
// piece both the level and the outflow are linear in the storage. Over a step
// of length Δt the storage equation
//     S₂ + O(S₂)·Δt/2 = S₁ + (I₁ + I₂)·Δt/2 − O₁·Δt/2
// is then a linear equation on the piece that holds its solution: a step
// walks from the previous piece to that one and solves it, with no iteration
// and no tolerance. Where the outflow jumps (at a band level, and at the
// start level, below which the gates release nothing) the level holds at the
// jump and the outflow is the one that balances the step.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace sediment {

// Outflow rules by level: the discharge curve (its first value below its
// first level, linear in between, extrapolated from its last two points above
// its last level) within the band limits (limit k while the level is below
// band level k, the smallest of those above; `band_max_outflow` may hold one
// more limit, for the last band level and above).
struct OutflowRules {
    std::span<const double> discharge_level_m;
    std::span<const double> discharge_m3_s;
    std::span<const double> band_level_m;
    std::span<const double> band_max_outflow_m3_s;
};

class StorageOutflow {
public:
    // `level_m`, `storage_m3`: the routing curve (at least two points, both
    // strictly rising), extrapolated along its last segment above its top
    // and its first below its bottom. Pieces start at `start_level_m`, which
    // lies on the curve; below it the outflow is 0.
    StorageOutflow(std::span<const double> level_m, std::span<const double> storage_m3, const OutflowRules& rules,
                   double start_level_m);

    double start_storage_m3() const noexcept { return s_lo_[1]; }
    // The outflow just above the start level (what the outlets release there).
    double start_outflow_m3_s() const noexcept { return o_lo_[1]; }
    std::size_t pieces() const noexcept { return s_lo_.size(); }

    // Every time point of a flood: the first one at the start level with the
    // outflow min(I₀, start outflow), then one exact step per interval.
    // Output spans have the inflow's length.
    void route(std::span<const double> inflow_m3_s, double step_s, std::span<double> outflow_m3_s,
               std::span<double> storage_m3, std::span<double> level_m) const;

private:
    double level_below_start(double storage_m3) const noexcept;

    std::span<const double> curve_level_m_, curve_storage_m3_;
    // Piece k covers [s_lo_[k], s_lo_[k + 1]); piece 0 is the region below
    // the start storage (outflow 0), the last piece runs on without end.
    std::vector<double> s_lo_, z_lo_, o_lo_, o_end_, slope_o_, slope_z_;
};

}  // namespace sediment
