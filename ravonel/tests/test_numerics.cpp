// Internal check of the curve tracker: over long random sequences of lookups
// on many curves, every lookup through a tracker (which reuses the segment
// and slope of earlier lookups) returns the bits the plain lookup returns
// after a full binary search. Built from the library's sources, so only
// inside the library's own build. Exits 0 when every check passes.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "numerics.hpp"

namespace {

using ravonel::count_t;

int failures = 0;

void expect_same(double got, double want, const char* what, count_t n, double x) {
    if (std::bit_cast<std::uint64_t>(got) != std::bit_cast<std::uint64_t>(want)) {
        if (++failures <= 20) {
            std::fprintf(stderr, "%s, %llu points, x = %.17g: %.17g instead of %.17g\n", what,
                         static_cast<unsigned long long>(n), x, got, want);
        }
    }
}

struct Curve {
    std::vector<double> storage, level, row_a, row_b;
};

// A strictly increasing curve with segments of very different widths.
Curve random_curve(std::mt19937_64& rng, count_t n) {
    std::uniform_real_distribution<double> step(1e-3, 2.0);
    Curve c;
    double s = -5.0, z = 100.0, a = 0.0, b = 3.0;
    for (count_t k = 0; k < n; ++k) {
        s += step(rng) * (k % 11 == 0 ? 1000.0 : 1.0);
        z += step(rng);
        a += step(rng);
        b += step(rng) * 0.5;
        c.storage.push_back(s);
        c.level.push_back(z);
        c.row_a.push_back(a);
        c.row_b.push_back(b);
    }
    return c;
}

// Storages to look up: anywhere in and beyond the curve, exactly on its points
// and next to them, small and large moves from the last one, NaN.
double next_storage(std::mt19937_64& rng, const std::vector<double>& xs, double last) {
    const count_t n = xs.size();
    std::uniform_int_distribution<count_t> point(0, n - 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double span = xs[n - 1] - xs[0];
    switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
        case 0: return xs[point(rng)];
        case 1: return std::nextafter(xs[point(rng)], -INFINITY);
        case 2: return std::nextafter(xs[point(rng)], INFINITY);
        case 3: return xs[0] + (unit(rng) * 1.4 - 0.2) * span;
        case 4: return unit(rng) < 0.5 ? xs[0] : xs[n - 1];
        case 5: return unit(rng) < 0.02 ? std::numeric_limits<double>::quiet_NaN() : last;
        default: return last + (unit(rng) - 0.5) * span * std::pow(10.0, -6.0 * unit(rng));
    }
}

void check_curve(std::mt19937_64& rng, const Curve& c, int lookups) {
    const count_t n = c.storage.size();
    const double* xs = c.storage.data();
    ravonel::CurveTracker tracker(ravonel::Curve{xs, c.level.data(), n});
    const double caps[] = {INFINITY, 4.0, 50.0, 0.0, -0.0, std::numeric_limits<double>::quiet_NaN()};
    std::uniform_int_distribution<int> pick(0, 5);
    double x = xs[0];
    for (int i = 0; i < lookups; ++i) {
        x = next_storage(rng, c.storage, x);
        if (std::isnan(x) && pick(rng) != 0) {
            x = xs[n / 2];  // NaN now and then, not from then on
        }
        const double* row = pick(rng) < 3 ? c.row_a.data() : c.row_b.data();
        const double a = caps[pick(rng)];
        const double b = caps[pick(rng) < 4 ? 0 : pick(rng)];
        switch (pick(rng) % 3) {
            case 0:
                expect_same(tracker.level_at(x), ravonel::interpolate_linear(x, xs, c.level.data(), n),
                            "level", n, x);
                break;
            case 1:
                expect_same(tracker.outflow_at(x, row), ravonel::interpolate_linear(x, xs, row, n),
                            "outflow", n, x);
                break;
            default:
                expect_same(tracker.capped_outflow_at(x, row, a, b),
                            ravonel::interpolate_capped(x, xs, row, n, a, b), "capped outflow", n, x);
        }
    }
}

}  // namespace

int main() {
    std::mt19937_64 rng(20240611);
    for (const count_t n : {2u, 3u, 4u, 7u, 50u, 997u, 5000u}) {
        for (int round = 0; round < 4; ++round) {
            Curve c = random_curve(rng, n);
            check_curve(rng, c, 20000);
            if (n >= 4) {
                // Not strictly increasing: a point repeated, then a run reversed.
                c.storage[n / 2] = c.storage[n / 2 - 1];
                check_curve(rng, c, 5000);
                for (count_t k = n / 4, j = n - 1 - n / 4; k < j; ++k, --j) {
                    std::swap(c.storage[k], c.storage[j]);
                }
                check_curve(rng, c, 5000);
            }
        }
    }
    if (failures != 0) {
        std::fprintf(stderr, "%d lookups differ\n", failures);
        return 1;
    }
    std::puts("test_ravonel_numerics: all lookups agree");
    return 0;
}
