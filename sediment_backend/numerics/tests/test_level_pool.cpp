// The exact level-pool router on small reservoirs whose answers follow from
// the storage equation itself: every step balances its storage change against
// the mean inflow and outflow, every outflow is the rule's outflow at its
// level, a steady inflow that the outlets pass at the start level stays
// steady, and the outflow peaks below the inflow's peak, on its falling limb.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include <numerics/level_pool.hpp>

#include "check.hpp"

namespace {

// A prismatic reservoir of 2 km² from 100 m to 120 m and a weir-like
// discharge curve rising from 0 at 100 m.
const std::vector<double> kLevel{100.0, 105.0, 110.0, 115.0, 120.0};
const std::vector<double> kStorage{0.0, 10e6, 20e6, 30e6, 40e6};
const std::vector<double> kDischargeLevel{100.0, 104.0, 108.0, 112.0, 120.0};
const std::vector<double> kDischarge{0.0, 60.0, 200.0, 420.0, 1100.0};

double interpolate(const std::vector<double>& x, const std::vector<double>& y, double at) {
    const auto upper = std::upper_bound(x.begin(), x.end(), at);
    const std::size_t i = std::clamp<std::size_t>(static_cast<std::size_t>(upper - x.begin()), 1, x.size() - 1);
    return y[i - 1] + (y[i] - y[i - 1]) * (at - x[i - 1]) / (x[i] - x[i - 1]);
}

struct Routed {
    std::vector<double> outflow, storage, level;
};

Routed route(const std::vector<double>& inflow, double step_s, double start_level,
             std::span<const double> band_level = {}, std::span<const double> band_limit = {}) {
    const sediment::OutflowRules rules{kDischargeLevel, kDischarge, band_level, band_limit};
    const sediment::StorageOutflow relation(kLevel, kStorage, rules, start_level);
    Routed r{std::vector<double>(inflow.size()), std::vector<double>(inflow.size()), std::vector<double>(inflow.size())};
    relation.route(inflow, step_s, r.outflow, r.storage, r.level);
    return r;
}

std::vector<double> hydrograph(double base, double peak, std::size_t rise, std::size_t fall) {
    std::vector<double> q;
    for (std::size_t i = 0; i <= rise; ++i) q.push_back(base + (peak - base) * static_cast<double>(i) / static_cast<double>(rise));
    for (std::size_t i = 1; i <= fall; ++i) q.push_back(peak - (peak - base) * static_cast<double>(i) / static_cast<double>(fall));
    return q;
}

}  // namespace

TEST_CASE(every_step_balances_storage_against_mean_inflow_and_outflow) {
    const double step = 3600.0;
    const std::vector<double> inflow = hydrograph(60.0, 900.0, 12, 30);
    const Routed r = route(inflow, step, 104.0);
    for (std::size_t i = 1; i < inflow.size(); ++i) {
        const double change = r.storage[i] - r.storage[i - 1];
        const double balance = ((inflow[i - 1] + inflow[i]) - (r.outflow[i - 1] + r.outflow[i])) * step / 2.0;
        CHECK(std::abs(change - balance) <= 1e-9 * kStorage.back());
    }
}

TEST_CASE(every_outflow_is_the_discharge_curve_at_its_level_and_levels_follow_storage) {
    const Routed r = route(hydrograph(60.0, 900.0, 12, 30), 3600.0, 104.0);
    for (std::size_t i = 0; i < r.level.size(); ++i) {
        CHECK_CLOSE(r.level[i], interpolate(kStorage, kLevel, r.storage[i]), 1e-12);
        if (r.level[i] > 104.0) CHECK_CLOSE(r.outflow[i], interpolate(kDischargeLevel, kDischarge, r.level[i]), 1e-9);
    }
}

TEST_CASE(a_steady_inflow_the_outlets_pass_at_the_start_level_stays_steady) {
    const Routed r = route(std::vector<double>(20, 60.0), 1800.0, 104.0);
    for (std::size_t i = 0; i < r.level.size(); ++i) {
        CHECK_CLOSE(r.level[i], 104.0, 1e-12);
        CHECK_CLOSE(r.outflow[i], 60.0, 1e-12);
    }
}

TEST_CASE(the_outflow_peaks_below_the_inflow_peak_on_its_falling_limb) {
    const std::vector<double> inflow = hydrograph(60.0, 900.0, 12, 30);
    const Routed r = route(inflow, 3600.0, 104.0);
    const auto peak_in = std::max_element(inflow.begin(), inflow.end()) - inflow.begin();
    const auto peak_out = std::max_element(r.outflow.begin(), r.outflow.end()) - r.outflow.begin();
    CHECK(r.outflow[static_cast<std::size_t>(peak_out)] < inflow[static_cast<std::size_t>(peak_in)]);
    CHECK(peak_out > peak_in);
    // At its peak the outflow meets the falling inflow: storage stops rising there.
    const auto k = static_cast<std::size_t>(peak_out);
    CHECK(r.storage[k] >= r.storage[k - 1] && r.storage[k] >= r.storage[k + 1]);
}

TEST_CASE(a_band_limit_caps_the_outflow_below_its_level) {
    const std::vector<double> band_level{109.0};
    const std::vector<double> band_limit{150.0};
    const Routed r = route(hydrograph(60.0, 900.0, 12, 30), 3600.0, 104.0, band_level, band_limit);
    bool capped = false;
    for (std::size_t i = 0; i < r.level.size(); ++i) {
        if (r.level[i] < 109.0 - 1e-9) CHECK(r.outflow[i] <= 150.0 * (1.0 + 1e-12));
        if (r.level[i] < 109.0 - 1e-9 && r.outflow[i] >= 150.0 * (1.0 - 1e-12)) capped = true;
    }
    CHECK(capped);  // the flood does reach the limit
}
