// The random streams against their published reference outputs (SplitMix64,
// xoshiro256** and its jump), the polar method rebuilt here from the
// generator's raw words, and the lognormal multipliers built on it.
#include <cmath>
#include <cstdint>
#include <vector>

#include <numerics/random.hpp>
#include <numerics/uncertainty.hpp>

#include "check.hpp"

namespace {

using sediment::Xoshiro256StarStar;

// The polar method on 53-bit uniforms, as the streams define it.
std::vector<double> polar_normals(Xoshiro256StarStar words, std::size_t count) {
    // The generator is taken by value, so drawing here leaves the caller's stream where it was.
    // Each accepted pair adds two values, so an odd count overshoots by one.
    std::vector<double> out;
    while (out.size() < count) {
        // The shift keeps the top 53 bits, which a double holds exactly, so u lies in [-1, 1).
        // Drawing u and v in separate statements fixes which word each one gets.
        const double u = 2.0 * (static_cast<double>(words.next() >> 11) * 0x1p-53) - 1.0;
        const double v = 2.0 * (static_cast<double>(words.next() >> 11) * 0x1p-53) - 1.0;
        const double s = u * u + v * v;
        // A rejected point still uses up two words, so an implementation must reject the same
        // points to stay in step. Zero is excluded because log(s) / s has no finite value there.
        if (s > 0.0 && s < 1.0) {
            const double f = std::sqrt(-2.0 * std::log(s) / s);
            out.push_back(u * f);
            out.push_back(v * f);
        }
    }
    out.resize(count);
    return out;
}

Xoshiro256StarStar stream_of(std::uint64_t seed, int stream) {
    Xoshiro256StarStar generator = Xoshiro256StarStar::from_seed(seed);
    // Each jump stands for 2^128 calls of next(), which keeps the streams apart. Stream 0 is the
    // seeded state itself.
    for (int i = 0; i < stream; ++i) generator.jump();
    return generator;
}

}  // namespace

TEST_CASE(splitmix64_gives_its_published_outputs) {
    CHECK(sediment::SplitMix64(0).next() == 0xE220A8397B1DCDAFull);
    sediment::SplitMix64 mix(1234567);
    for (std::uint64_t want : {6457827717110365317ull, 3203168211198807973ull, 9817491932198370423ull}) {
        CHECK(mix.next() == want);
    }
}

TEST_CASE(xoshiro256starstar_gives_its_published_outputs_and_jump) {
    Xoshiro256StarStar generator({1, 2, 3, 4});
    // The first value can be checked by hand from the second state word: 2 * 5 = 10, rotated left
    // by 7 gives 1280, times 9 gives 11520. The step then turns that word into 0, hence the second
    // output.
    for (std::uint64_t want : {11520ull, 0ull, 1509978240ull, 1215971899390074240ull, 1216172134540287360ull,
                               607988272756665600ull, 16172922978634559625ull, 8476171486693032832ull,
                               10595114339597558777ull, 2904607092377533576ull}) {
        CHECK(generator.next() == want);
    }
    Xoshiro256StarStar jumped({0, 0, 0, 1});
    jumped.jump();
    const Xoshiro256StarStar::State want{0x934D05E8B2076310ull, 0xEABDD0BF76A1BE51ull, 0x75DD6A992ACCB1E8ull,
                                         0xC660C602A7330187ull};
    CHECK(jumped.state() == want);
}

TEST_CASE(a_seed_is_four_splitmix64_words_of_state) {
    sediment::SplitMix64 mix(2024);
    Xoshiro256StarStar::State state{};
    for (std::uint64_t& word : state) word = mix.next();
    CHECK(Xoshiro256StarStar::from_seed(2024).state() == state);
}

TEST_CASE(normal_deviates_are_the_polar_method_on_the_stream) {
    for (int stream = 0; stream < 3; ++stream) {
        const std::vector<double> want = polar_normals(stream_of(77, stream), 101);  // odd: a pair cut in two
        // Both forms start from their own fresh copy of the stream, so sequential and indexed
        // access are held to the same values independently.
        sediment::NormalDeviates deviates(stream_of(77, stream));
        const sediment::PolarPairs pairs(stream_of(77, stream), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) {
            CHECK_SAME(deviates.next(), want[k]);
            CHECK_SAME(pairs.deviate(k), want[k]);
        }
    }
}

TEST_CASE(streams_of_one_seed_and_one_stream_of_two_seeds_differ) {
    const std::vector<double> a = polar_normals(stream_of(5, 0), 50);
    CHECK(a != polar_normals(stream_of(5, 1), 50));
    CHECK(a != polar_normals(stream_of(6, 0), 50));
}

TEST_CASE(lognormal_multipliers_are_exp_of_the_streams_normals) {
    for (const double cv : {0.1, 0.3, 1.0}) {
        for (int stream = 0; stream < 3; ++stream) {
            const std::vector<double> z = polar_normals(stream_of(11, stream), 40);
            const std::vector<double> drawn = sediment::lognormal_multipliers(11, stream, cv, z.size());
            // With this variance and the -variance / 2 shift, the multipliers have mean 1 and
            // coefficient of variation cv. For cv = 1 the variance is ln 2, about 0.693, and z = 0
            // gives about 0.707.
            const double variance = std::log1p(cv * cv);
            for (std::size_t k = 0; k < z.size(); ++k) {
                CHECK_CLOSE(drawn[k], std::exp(-0.5 * variance + std::sqrt(variance) * z[k]), 1e-15);
            }
        }
    }
    // With cv = 0 the variance is 0, so the exponent vanishes whatever the normal deviate is.
    for (const double m : sediment::lognormal_multipliers(11, 0, 0.0, 10)) CHECK_SAME(m, 1.0);  // no spread
}

TEST_CASE(the_analysis_draws_load_inflow_and_density_from_streams_0_1_2) {
    sediment::UncertaintyOptions options;
    options.samples = 40;
    options.seed = 11;
    // The three spreads differ, so two inputs with swapped spreads would not match below.
    options.cv = {0.3, 0.1, 0.15};
    const auto drawn = sediment::uncertainty_multipliers(options);
    for (int stream = 0; stream < sediment::kUncertainInputs; ++stream) {
        const auto k = static_cast<std::size_t>(stream);
        const std::vector<double> z = polar_normals(stream_of(11, stream), 40);
        const double variance = std::log1p(options.cv[k] * options.cv[k]);
        CHECK(drawn[k].size() == z.size());
        // The second bound keeps a column that is too short from being read past its end.
        for (std::size_t i = 0; i < z.size() && i < drawn[k].size(); ++i) {
            CHECK_CLOSE(drawn[k][i], std::exp(-0.5 * variance + std::sqrt(variance) * z[i]), 1e-15);
        }
    }
}
