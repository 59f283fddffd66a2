// Random numbers whose sequence is fixed by their definition, so that one
// seed gives the same draws on every machine and compiler: SplitMix64
// (Steele, Lea and Flood 2014) to seed xoshiro256** (Blackman and Vigna
// 2018), uniform doubles from the upper 53 bits, standard normal deviates by
// Marsaglia's polar method (1964), and lognormal multipliers with mean 1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sediment {

class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) noexcept : state_(seed) {}
    std::uint64_t next() noexcept;

private:
    std::uint64_t state_;
};

class Xoshiro256StarStar {
public:
    using State = std::array<std::uint64_t, 4>;
    explicit Xoshiro256StarStar(const State& state) noexcept : s_(state) {}
    // The state from four successive outputs of SplitMix64 seeded with `seed`.
    static Xoshiro256StarStar from_seed(std::uint64_t seed) noexcept;

    std::uint64_t next() noexcept;
    // Advances the state by 2^128 steps: each jump starts a stream that does
    // not overlap the one before for any practical length.
    void jump() noexcept;
    [[nodiscard]] const State& state() const noexcept { return s_; }

private:
    State s_;
};

// A uniform double in [0, 1): (x >> 11) · 2^-53.
double uniform_unit(std::uint64_t x) noexcept;

// Standard normal deviates by the polar method: u, v uniform on (−1, 1) from
// two successive outputs (2·uniform_unit − 1), refused unless 0 < s = u² + v²
// < 1; the pair gives u·f and then v·f with f = sqrt(−2·ln s / s).
class NormalDeviates {
public:
    explicit NormalDeviates(Xoshiro256StarStar generator) noexcept : generator_(generator) {}
    double next() noexcept;

private:
    Xoshiro256StarStar generator_;
    double spare_ = 0.0;
    bool has_spare_ = false;
};

// The polar method's accepted pairs of one stream, drawn in order up front:
// deviate 2k is u·f and deviate 2k + 1 is v·f of pair k, the values
// NormalDeviates gives. Drawing them is a cheap pass (two outputs and a test
// per try); the logarithms, square roots and exponentials that cost the most
// are then left to whoever reads a deviate, on any thread, in any order.
class PolarPairs {
public:
    PolarPairs(Xoshiro256StarStar generator, std::size_t deviates);
    [[nodiscard]] double deviate(std::size_t k) const noexcept;

private:
    struct Pair {
        double u, v, s;
    };
    std::vector<Pair> pairs_;
};

// Lognormal multipliers of mean 1 and coefficient of variation cv:
// exp(μ + σ·z) with σ² = ln(1 + cv²) and μ = −σ²/2, z from stream `stream`
// of the seed (the seeded generator after `stream` jumps). A cv of 0 gives
// exactly 1 for every sample (and draws nothing). The k-th multiplier can be
// read from several threads at once.
class LognormalStream {
public:
    LognormalStream(std::uint64_t seed, int stream, double cv, std::size_t count);
    [[nodiscard]] double multiplier(std::size_t k) const noexcept;

private:
    double mu_ = 0.0;
    double sigma_ = 0.0;
    std::optional<PolarPairs> pairs_;  // none for a cv of 0
};

// The first `count` multipliers of a LognormalStream.
std::vector<double> lognormal_multipliers(std::uint64_t seed, int stream, double cv, std::size_t count);

}  // namespace sediment
