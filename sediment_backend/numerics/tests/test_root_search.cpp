// The root search's bookkeeping of the trials it is fed in ascending h₀:
// the highest crossing (the last trial not above the target and the one
// after it) and the closest trial, which the placement and the solver read.
#include <vector>

#include <numerics/root_search.hpp>

#include "check.hpp"

namespace {
struct Trial {
    double zero_elevation_m, volume_wan_m3;
};
}  // namespace

TEST_CASE(the_highest_crossing_is_the_last_trial_not_above_the_target_and_its_successor) {
    // Volumes rise with h₀ but not monotonically: the crossing that counts is the highest one.
    const std::vector<Trial> trials{{100.0, 20.0}, {101.0, 50.0}, {102.0, 40.0}, {103.0, 70.0}, {104.0, 90.0}};
    struct Case {
        double target;
        bool found, has_next;
        double h, v, next_h, next_v;
    };
    const Case cases[] = {
        {45.0, true, true, 102.0, 40.0, 103.0, 70.0},  // not 100 m: a later trial is below the target too
        {60.0, true, true, 102.0, 40.0, 103.0, 70.0},
        {95.0, true, false, 104.0, 90.0, 0.0, 0.0},    // the last trial itself
        {10.0, false, false, 0.0, 0.0, 0.0, 0.0},      // every trial above the target
    };
    for (const Case& c : cases) {
        sediment::RootSearch search(c.target, 0.0);
        for (const Trial& t : trials) search.add(t.zero_elevation_m, t.volume_wan_m3);
        const sediment::RootSearch::Neighbours& n = search.highest_crossing();
        CHECK(n.found == c.found);
        if (!c.found) continue;
        CHECK_SAME(n.zero_elevation_m, c.h);
        CHECK_SAME(n.total_volume_wan_m3, c.v);
        CHECK(n.has_next == c.has_next);
        if (c.has_next) {
            CHECK_SAME(n.next_zero_elevation_m, c.next_h);
            CHECK_SAME(n.next_total_volume_wan_m3, c.next_v);
        }
    }
}
