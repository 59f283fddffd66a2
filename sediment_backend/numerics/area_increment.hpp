// The area-increment method for deposits too small for the type curves: the
// deposit fills the reservoir completely up to a new zero-capacity elevation
// h₀ and, from h₀ up to the normal level H, keeps the original area A(h₀) as
// a layer of constant area, so that V = V(h₀) + 100·A(h₀)·(H − h₀) (万m³,
// km², m). A volume smaller than that of h₀ at the bottom is a layer of
// constant area, smaller than the bottom's, from the bottom to H.
#pragma once

#include <string>
#include <vector>

#include "curve.hpp"
#include "empirical.hpp"

namespace sediment {

struct AreaIncrementPlacement {
    bool ok = false;
    double zero_elevation_m = 0.0;  // when ok
    double layer_area_km2 = 0.0;    // the deposit's area from h₀ up to H
    std::vector<DistributionRowValues> rows;
    std::string message;
};

// V(h₀) + 100·A(h₀)·(H − h₀), with V and A interpolated on the curve.
double area_increment_volume(const Curve& curve, double normal_level_m, double zero_elevation_m);

// The placement of a volume between 0 and the capacity at H on a valid curve;
// the rows are the seven columns of the area-reduction table, at every curve
// point (cumulative deposit capped at the original capacity of its level, its
// area at the original area, as the area-reduction table is). Those caps
// leave no negative revised area or capacity, so without rows the table is
// not built at all: nothing else changes.
//
// The placement searches the segments between the curve's points below H,
// then H, for the first whose ends bracket the volume: one pass, or, with
// the index of (curve, normal level), a binary search.
struct AreaIncrementIndex;
AreaIncrementPlacement place_by_area_increment(const Curve& curve, double normal_level_m, double volume_wan_m3,
                                               bool keep_rows = true, const AreaIncrementIndex* index = nullptr);

// The volume at each end of those segments, as the segment placing there
// computes it, and its running maximum: the first segment that brackets a
// volume above the bottom's ends at the first end whose running maximum
// reaches it. Empty (unused) when a volume is not finite.
struct AreaIncrementIndex {
    std::vector<double> running_max;
};
AreaIncrementIndex area_increment_index(const Curve& curve, double normal_level_m);

}  // namespace sediment
