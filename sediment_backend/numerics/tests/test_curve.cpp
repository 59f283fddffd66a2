// The capacity curve's building blocks: interpolation at and between its
// points and outside them, the trapezoidal volumes, the evaluation levels and
// the refusal of curves that cannot be a reservoir's.
#include <cmath>
#include <limits>
#include <vector>

#include <numerics/curve.hpp>
#include <numerics/errors.hpp>

#include "check.hpp"

namespace {
const std::vector<double> kX{100.0, 102.0, 105.0};
const std::vector<double> kY{0.0, 4.0, 10.0};

bool refused(const sediment::Curve& curve) {
    try {
        sediment::validate_curve(curve);
    } catch (const sediment::NumericError& error) {
        return error.kind() == sediment::ErrorKind::Value;
    }
    return false;
}
}  // namespace

TEST_CASE(interpolation_is_exact_at_points_linear_between_and_clamped_outside) {
    for (std::size_t i = 0; i < kX.size(); ++i) CHECK_SAME(sediment::interpolate(kX, kY, kX[i]), kY[i]);
    CHECK_CLOSE(sediment::interpolate(kX, kY, 101.0), 2.0, 1e-15);
    CHECK_CLOSE(sediment::interpolate(kX, kY, 104.0), 8.0, 1e-15);
    CHECK_SAME(sediment::interpolate(kX, kY, 90.0), 0.0);
    CHECK_SAME(sediment::interpolate(kX, kY, 110.0), 10.0);
    CHECK(std::isnan(sediment::interpolate(kX, kY, std::numeric_limits<double>::quiet_NaN())));
}

TEST_CASE(trapezoidal_volumes_accumulate_area_times_depth_in_wan_m3) {
    const std::vector<double> levels{100.0, 101.0, 103.0};
    const std::vector<double> areas{0.0, 1.0, 3.0};
    const std::vector<double> volumes = sediment::cumulative_trapezoid_wan_m3(levels, areas);
    CHECK(volumes.size() == 3);
    CHECK_SAME(volumes[0], 0.0);
    CHECK_CLOSE(volumes[1], 0.5 * 1.0 * sediment::kAreaDepthToWanM3, 1e-15);
    CHECK_CLOSE(volumes[2], (0.5 + 4.0) * sediment::kAreaDepthToWanM3, 1e-15);
}

TEST_CASE(evaluation_levels_are_the_points_up_to_the_normal_level_and_the_extra_one) {
    const sediment::Curve curve{{100.0, 102.0, 105.0, 108.0}, {0.0, 1.0, 2.0, 3.0}, {0.0, 100.0, 400.0, 900.0}};
    CHECK((sediment::evaluation_levels(curve, 106.0, std::nullopt) == std::vector<double>{100.0, 102.0, 105.0, 106.0}));
    CHECK((sediment::evaluation_levels(curve, 105.0, 101.0) == std::vector<double>{100.0, 101.0, 102.0, 105.0}));
    CHECK((sediment::evaluation_levels(curve, 105.0, 107.0) == std::vector<double>{100.0, 102.0, 105.0}));
}

TEST_CASE(curves_that_cannot_be_a_reservoirs_are_refused) {
    const sediment::Curve good{{100.0, 102.0, 105.0}, {0.0, 1.0, 2.0}, {0.0, 100.0, 400.0}};
    CHECK(!refused(good));
    sediment::Curve falling = good;
    falling.elevation_m[2] = 101.0;
    sediment::Curve negative = good;
    negative.area_km2[1] = -0.1;
    sediment::Curve shrinking = good;
    shrinking.capacity_wan_m3[2] = 99.0;
    sediment::Curve infinite = good;
    infinite.capacity_wan_m3[1] = std::numeric_limits<double>::infinity();
    sediment::Curve short_curve{{100.0, 101.0}, {0.0, 1.0}, {0.0, 50.0}};
    for (const sediment::Curve* bad : {&falling, &negative, &shrinking, &infinite, &short_curve}) CHECK(refused(*bad));
}
