// Choosing the zero-capacity elevation whose deposit matches the target
// volume: the closest trial when it is within the tolerance, otherwise a
// bisection of the highest bracket of neighbouring trials.
#pragma once

#include <cstddef>
#include <functional>

#include "trial.hpp"

namespace sediment {

struct RootChoice {
    enum class Kind { None, Given, Refined };
    Kind kind = Kind::None;
    std::size_t index = 0;          // Given: position of the trial in the order it was added
    double zero_elevation_m = 0.0;  // Given and Refined: h₀ of the chosen trial
};

// Trials are added one by one in ascending order of h₀ and only their h₀ and
// volume are kept: the closest so far and the last bracket seen.
class RootSearch {
public:
    RootSearch(double target_wan_m3, double tolerance_wan_m3) : target_(target_wan_m3), tolerance_(tolerance_wan_m3) {}

    void add(double zero_elevation_m, double total_volume_wan_m3);

    // Whether finish() will evaluate trials (no close trial, but a bracket).
    [[nodiscard]] bool needs_bisection() const noexcept;

    // The last trial added whose volume is not above the target, and the one
    // added right after it (none when it was the last): the highest crossing.
    struct Neighbours {
        bool found = false;  // some trial's volume is not above the target
        bool has_next = false;
        std::size_t position = 0;  // of that trial among a stored scan's valid trials
        double zero_elevation_m = 0.0, total_volume_wan_m3 = 0.0;
        double next_zero_elevation_m = 0.0, next_total_volume_wan_m3 = 0.0;
    };
    [[nodiscard]] const Neighbours& highest_crossing() const noexcept { return crossing_; }

    // The root, bisecting with `evaluate` (a trial's volume and validity at an h₀) when needed.
    RootChoice finish(const std::function<TrialSummary(double)>& evaluate) const;

private:
    struct Point {
        std::size_t index;  // order of addition; refined trials have none
        double zero_elevation_m;
        double total_volume_wan_m3;
        bool given;
    };
    [[nodiscard]] double distance(const Point& p) const noexcept;
    [[nodiscard]] RootChoice choice(const Point& p) const noexcept;

    double target_;
    double tolerance_;
    std::size_t count_ = 0;
    Point best_{};
    Point previous_{};
    bool has_bracket_ = false;
    Point bracket_left_{};
    Point bracket_right_{};
    Neighbours crossing_{};
};

}  // namespace sediment
