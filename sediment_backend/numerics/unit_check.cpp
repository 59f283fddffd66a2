#include "unit_check.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace sediment {
namespace {

// 10 with the exponent in superscript digits: 10⁴, 10⁻⁶.
std::string power_of_ten_text(int power) {
    static const char* const digits[] = {"⁰", "¹", "²", "³", "⁴", "⁵", "⁶", "⁷", "⁸", "⁹"};
    std::string text = "10";
    if (power < 0) text += "⁻";
    const std::string magnitude = std::to_string(power < 0 ? -static_cast<long>(power) : static_cast<long>(power));
    for (char digit : magnitude) text += digits[static_cast<std::size_t>(digit - '0')];
    return text;
}

// The unit slip that gives this factor, when it is a common one.
const char* likely_cause(int power) {
    switch (power) {
        case 4: return "库容可能按m³填写";
        case -4: return "库容可能按亿m³填写";
        case -6: return "面积可能按m²填写";
        case -2: return "面积可能按公顷填写，或库容按m³、面积按m²填写";
        default: return nullptr;
    }
}

std::string warning_text(const CapacityUnitCheck& check) {
    std::string text = "库容与面积不符：";
    text += std::to_string(check.intervals_compared) + "段曲线中有" + std::to_string(check.intervals_disagreeing) +
            "段的库容增量与“平均面积×高差×100”相差3倍以上";
    if (check.likely_power) {
        text += "，约为其" + power_of_ten_text(*check.likely_power) + "倍";
        if (const char* cause = likely_cause(*check.likely_power)) text += std::string("（") + cause + "）";
    }
    text += "。请确认面积单位为km²、库容单位为万m³。";
    return text;
}

}  // namespace

CapacityUnitCheck check_capacity_units(const Curve& curve) {
    validate_curve(curve);
    const auto& e = curve.elevation_m;
    const auto& a = curve.area_km2;
    const auto& c = curve.capacity_wan_m3;
    CapacityUnitCheck out;
    std::vector<double> log_ratios;
    for (std::size_t i = 1; i < e.size(); ++i) {
        const double expected = 0.5 * (a[i - 1] + a[i]) * (e[i] - e[i - 1]) * kAreaDepthToWanM3;
        if (!(expected > 0.0)) continue;  // no area to judge the increment by
        ++out.intervals_compared;
        const double ratio = (c[i] - c[i - 1]) / expected;
        if (ratio <= kUnitDisagreementFactor && ratio >= 1.0 / kUnitDisagreementFactor) continue;
        ++out.intervals_disagreeing;
        if (ratio > 0.0 && std::isfinite(ratio)) log_ratios.push_back(std::log10(ratio));
    }
    out.median_ratio = std::nan("");
    if (!log_ratios.empty()) {
        std::sort(log_ratios.begin(), log_ratios.end());
        const std::size_t n = log_ratios.size();
        const double median_log = n % 2 == 1 ? log_ratios[n / 2] : 0.5 * (log_ratios[n / 2 - 1] + log_ratios[n / 2]);
        out.median_ratio = std::pow(10.0, median_log);
        const int power = static_cast<int>(std::lround(median_log));
        if (power != 0) out.likely_power = power;
    }
    out.disagrees = out.intervals_compared >= 2 && 2 * out.intervals_disagreeing > out.intervals_compared;
    if (out.disagrees) out.message = warning_text(out);
    return out;
}

}  // namespace sediment
