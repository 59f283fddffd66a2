// The candidate zero-capacity elevations of a scan: `scan_points` evenly
// spaced values from bottom + ε to H − ε (ε = (H − bottom) · 1e-7, both ends
// included) and every curve elevation strictly between the bottom and H,
// produced in ascending order without duplicates and without being stored,
// so a scan's memory does not grow with its number of points.
#pragma once

#include <cstddef>
#include <vector>

#include "curve.hpp"

namespace sediment {

// Fails like an evenly-spaced-values request for a negative count.
void check_scan_points(long long scan_points);

class Candidates {
public:
    // The curve must outlive the sequence; normal_level_m must be finite and above the bottom.
    Candidates(const Curve& curve, double normal_level_m, long long scan_points);

    // The next candidate, or false when there are no more.
    bool next(double& out);

private:
    // numpy.linspace: value i = i · step + start, except the last, which is
    // exactly `stop`. The values before the last rise with i (rounding is
    // monotonic); the last is merged in on its own.
    double spaced(std::size_t i) const;

    double start_ = 0.0;
    double stop_ = 0.0;
    double delta_ = 0.0;
    double step_ = 0.0;
    double divisions_ = 0.0;
    std::size_t body_ = 0;   // spaced values before the last
    std::size_t index_ = 0;  // next of them
    bool stop_pending_ = false;

    const std::vector<double>& elevation_;
    double bottom_;
    double normal_level_m_;
    std::size_t point_ = 0;  // next curve point to consider

    bool emitted_ = false;
    double last_ = 0.0;
};

}  // namespace sediment
