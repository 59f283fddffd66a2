#include "random.hpp"

#include <cmath>

namespace sediment {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

constexpr std::array<std::uint64_t, 4> kJump = {0x180ec6d33cfd0abaULL, 0xd5a61266f0c9392cULL, 0xa9582618e03fc9aaULL,
                                                0x39abdc4529b1661cULL};

}  // namespace

std::uint64_t SplitMix64::next() noexcept {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

Xoshiro256StarStar Xoshiro256StarStar::from_seed(std::uint64_t seed) noexcept {
    SplitMix64 mix(seed);
    State s;
    for (std::uint64_t& word : s) word = mix.next();
    return Xoshiro256StarStar(s);
}

std::uint64_t Xoshiro256StarStar::next() noexcept {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

void Xoshiro256StarStar::jump() noexcept {
    State acc = {0, 0, 0, 0};
    for (const std::uint64_t word : kJump) {
        for (int b = 0; b < 64; ++b) {
            if (word & (std::uint64_t{1} << b)) {
                for (std::size_t i = 0; i < 4; ++i) acc[i] ^= s_[i];
            }
            next();
        }
    }
    s_ = acc;
}

double uniform_unit(std::uint64_t x) noexcept { return static_cast<double>(x >> 11) * 0x1.0p-53; }

namespace {

// One try of the polar method: u, v uniform on (−1, 1) from two outputs and
// s = u² + v², accepted when 0 < s < 1.
bool polar_try(Xoshiro256StarStar& generator, double& u, double& v, double& s) noexcept {
    u = 2.0 * uniform_unit(generator.next()) - 1.0;
    v = 2.0 * uniform_unit(generator.next()) - 1.0;
    s = u * u + v * v;
    return s > 0.0 && s < 1.0;
}

double polar_factor(double s) noexcept { return std::sqrt(-2.0 * std::log(s) / s); }

}  // namespace

double NormalDeviates::next() noexcept {
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    double u = 0.0;
    double v = 0.0;
    double s = 0.0;
    while (!polar_try(generator_, u, v, s)) {
    }
    const double f = polar_factor(s);
    spare_ = v * f;
    has_spare_ = true;
    return u * f;
}

PolarPairs::PolarPairs(Xoshiro256StarStar generator, std::size_t deviates) {
    pairs_.resize(deviates / 2 + deviates % 2);
    for (Pair& p : pairs_) {
        while (!polar_try(generator, p.u, p.v, p.s)) {
        }
    }
}

double PolarPairs::deviate(std::size_t k) const noexcept {
    const Pair& p = pairs_[k / 2];
    return (k % 2 == 0 ? p.u : p.v) * polar_factor(p.s);
}

LognormalStream::LognormalStream(std::uint64_t seed, int stream, double cv, std::size_t count) {
    if (cv == 0.0) return;
    Xoshiro256StarStar generator = Xoshiro256StarStar::from_seed(seed);
    for (int i = 0; i < stream; ++i) generator.jump();
    const double variance = std::log1p(cv * cv);
    sigma_ = std::sqrt(variance);
    mu_ = -0.5 * variance;
    pairs_.emplace(generator, count);
}

double LognormalStream::multiplier(std::size_t k) const noexcept {
    return pairs_ ? std::exp(mu_ + sigma_ * pairs_->deviate(k)) : 1.0;
}

std::vector<double> lognormal_multipliers(std::uint64_t seed, int stream, double cv, std::size_t count) {
    const LognormalStream draws(seed, stream, cv, count);
    std::vector<double> out(count);
    for (std::size_t k = 0; k < count; ++k) out[k] = draws.multiplier(k);
    return out;
}

}  // namespace sediment
