#include "flood.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>

#include "curve.hpp"
#include "errors.hpp"
#include "level_pool.hpp"
#include "numbers.hpp"
#include "records/flood.hpp"

namespace sediment {
namespace {

namespace field = records::flood;
using fields::named;

// The points a discharge curve needs, and the time points of a flood.
constexpr std::size_t kMinDischargePoints = 2;
constexpr std::size_t kMinInflowPoints = 2;

std::string number_text(double value) { return format_number("%g", value); }

bool all_finite(std::span<const double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

bool strictly_rising(std::span<const double> values) {
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (!(values[i] > values[i - 1])) return false;
    }
    return true;
}

bool any_negative(std::span<const double> values) {
    return std::any_of(values.begin(), values.end(), [](double v) { return v < 0.0; });
}

// A step of `steps` intervals must be a positive number whose length in
// seconds, and that length times the intervals, are finite.
void check_positive_step(std::optional<double> step_h, const std::string& owner, std::size_t steps = 1) {
    if (step_h && !(std::isfinite(*step_h) && *step_h > 0.0)) {
        fail_value(owner + named(field::kTimeStep) + "必须为大于0的有限数值。");
    }
    if (step_h && !std::isfinite(*step_h * kSecondsPerHour * static_cast<double>(std::max<std::size_t>(steps, 1)))) {
        fail_value(owner + named(field::kTimeStep) + "过大：按秒计的时段长或其与时段数之积超出数值范围。");
    }
}

void check_discharge_curve(const FloodRequest& r) {
    const std::string curve = named(field::kDischargeCurve);
    const std::string level = curve + "的" + named(field::kLevel);
    const std::string discharge = curve + "的" + named(field::kDischarge);
    if (r.discharge_level_m.size() != r.discharge_m3_s.size() || r.discharge_level_m.size() < kMinDischargePoints) {
        fail_value(level + "与" + named(field::kDischarge) + "必须为长度相同且不少于" +
                   std::to_string(kMinDischargePoints) + "点的数据列。");
    }
    if (!all_finite(r.discharge_level_m) || !all_finite(r.discharge_m3_s)) {
        fail_value(curve + "不能包含空值或无穷值。");
    }
    if (!strictly_rising(r.discharge_level_m)) fail_value(level + "必须严格递增。");
    if (any_negative(r.discharge_m3_s)) fail_value(discharge + "不能为负数。");
    for (std::size_t i = 1; i < r.discharge_m3_s.size(); ++i) {
        if (r.discharge_m3_s[i] < r.discharge_m3_s[i - 1]) {
            fail_value(discharge + "必须随水位单调不减。");
        }
    }
}

void check_control_bands(const FloodRequest& r) {
    const std::string bands = named(field::kControlBands);
    const std::string level = bands + "的" + named(field::kLevel);
    const std::string limit = bands + "的" + named(field::kMaxOutflow);
    const std::size_t levels = r.band_level_m.size();
    const std::size_t outflows = r.band_max_outflow_m3_s.size();
    if (outflows != levels && outflows != levels + 1) {
        fail_value(limit + "个数必须等于" + named(field::kLevel) + "个数，或多一个（最高水位及以上的限泄）。");
    }
    if (!all_finite(r.band_level_m) || !all_finite(r.band_max_outflow_m3_s)) {
        fail_value(bands + "不能包含空值或无穷值。");
    }
    if (!strictly_rising(r.band_level_m)) fail_value(level + "必须严格递增。");
    if (any_negative(r.band_max_outflow_m3_s)) {
        fail_value(limit + "不能为负数。");
    }
}

void check_floods(const FloodRequest& r) {
    if (r.floods.empty()) fail_value("调洪计算的" + named(field::kFloods) + "不能为空。");
    const std::string name = named(field::kName), inflow = named(field::kInflow);
    std::set<std::string> names;
    for (std::size_t k = 0; k < r.floods.size(); ++k) {
        const FloodHydrograph& f = r.floods[k];
        if (f.name.empty()) fail_value("第" + std::to_string(k + 1) + "场洪水的" + name + "不能为空。");
        const std::string owner = "洪水“" + f.name + "”的";
        if (!names.insert(f.name).second) fail_value("洪水" + name + "“" + f.name + "”重复。");
        check_positive_step(f.time_step_h, owner);
        if (f.inflow_m3_s.size() < kMinInflowPoints) {
            fail_value(owner + inflow + "至少需要" + std::to_string(kMinInflowPoints) + "个时刻的数值。");
        }
        if (!all_finite(f.inflow_m3_s)) fail_value(owner + inflow + "不能包含空值或无穷值。");
        if (any_negative(f.inflow_m3_s)) fail_value(owner + inflow + "不能为负数。");
        // The step the flood is routed with, named as the field that gives it.
        check_positive_step(f.time_step_h.value_or(r.time_step_h), f.time_step_h ? owner : "", f.inflow_m3_s.size() - 1);
        if (f.required_freeboard_m && !(std::isfinite(*f.required_freeboard_m) && *f.required_freeboard_m >= 0.0)) {
            fail_value(owner + named(field::kRequiredFreeboard) + "必须为不小于0的有限数值。");
        }
    }
}

OutflowRules outflow_rules(const FloodRequest& r) {
    return {r.discharge_level_m, r.discharge_m3_s, r.band_level_m, r.band_max_outflow_m3_s};
}

FloodRouting route_one(const RoutingCurve& curve, const StorageOutflow& relation, const FloodRequest& r,
                       const FloodHydrograph& flood) {
    const std::size_t n = flood.inflow_m3_s.size();
    const double step_h = flood.time_step_h.value_or(r.time_step_h);
    FloodRouting out;
    out.name = flood.name;
    out.inflow_m3_s = flood.inflow_m3_s;
    out.outflow_m3_s.resize(n);
    out.level_m.resize(n);
    out.storage_wan_m3.resize(n);
    out.time_h.resize(n);
    relation.route(out.inflow_m3_s, step_h * kSecondsPerHour, out.outflow_m3_s, out.storage_wan_m3, out.level_m);

    // One pass for the peaks, the units and the finiteness of every value.
    std::size_t peak_index = 0;
    double peak_storage = out.storage_wan_m3[0], peak_outflow = 0.0, peak_inflow = 0.0;
    bool finite = true;
    for (std::size_t i = 0; i < n; ++i) {
        const double level = out.level_m[i], storage = out.storage_wan_m3[i], outflow = out.outflow_m3_s[i];
        if (level > out.level_m[peak_index]) peak_index = i;
        peak_storage = std::max(peak_storage, storage);
        peak_outflow = std::max(peak_outflow, outflow);
        peak_inflow = std::max(peak_inflow, out.inflow_m3_s[i]);
        finite &= std::isfinite(level) & std::isfinite(storage) & std::isfinite(outflow);
        out.storage_wan_m3[i] = storage / kWanM3ToM3;
        out.time_h[i] = static_cast<double>(i) * step_h;
    }
    const double start_storage = relation.start_storage_m3();
    out.peak_inflow_m3_s = peak_inflow;
    out.peak_outflow_m3_s = peak_outflow;
    out.peak_level_m = out.level_m[peak_index];
    out.peak_time_h = out.time_h[peak_index];
    out.peak_storage_wan_m3 = peak_storage / kWanM3ToM3;
    out.flood_storage_used_wan_m3 = (peak_storage - start_storage) / kWanM3ToM3;
    out.required_freeboard_m = flood.required_freeboard_m;
    if (r.crest_level_m) {
        out.freeboard_m = *r.crest_level_m - out.peak_level_m;
        out.overtopping = out.peak_level_m > *r.crest_level_m;
        if (flood.required_freeboard_m) out.freeboard_ok = *out.freeboard_m >= *flood.required_freeboard_m;
    }
    if (!finite || !std::isfinite(out.time_h[n - 1]) || !std::isfinite(out.flood_storage_used_wan_m3) ||
        (out.freeboard_m && !std::isfinite(*out.freeboard_m))) {
        fail_value("洪水“" + flood.name + "”的调洪结果超出数值范围，请检查" + named(field::kTimeStep) + "与流量的数量级。");
    }
    out.beyond_curve = peak_storage > curve.storage_m3.back();
    if (out.beyond_curve) {
        out.status = FloodStatus::BeyondCurve;
        out.message = "洪水“" + flood.name + "”的最高库容超出库容曲线最高点（" + number_text(curve.level_m.back()) +
                      " m），最高水位" + format_number("%.2f", out.peak_level_m) +
                      " m为按曲线最后两点外延的估计值（曲线以上的泄量按泄流能力曲线取值）。";
    } else {
        out.status = FloodStatus::Ok;
        out.message = "调洪计算完成。";
    }
    if (out.overtopping) {
        out.message += field::kPeakLevel.label + format_number("%.2f", out.peak_level_m) + " m高于坝顶高程" +
                       number_text(*r.crest_level_m) + " m，漫顶。";
    }
    return out;
}

// The start level on the curve, and not above the crest.
void require_start_level(const RoutingCurve& curve, std::span<const double> elevation_m, const FloodRequest& r) {
    if (std::optional<std::string> problem =
            start_level_problem(curve, elevation_m.front(), elevation_m.back(), r.start_level_m)) {
        fail_value(*problem);
    }
    if (r.crest_level_m && r.start_level_m > *r.crest_level_m) {
        fail_value(named(field::kStartLevel) + number_text(r.start_level_m) + " m高于" + named(field::kCrestLevel) +
                   number_text(*r.crest_level_m) + " m。");
    }
}

}  // namespace

const char* flood_status_text(FloodStatus status) noexcept {
    switch (status) {
        case FloodStatus::Ok: return "ok";
        case FloodStatus::BeyondCurve: return "beyond_curve";
        case FloodStatus::NotRouted: return "not_routed";
    }
    return "ok";
}

RoutingCurve routing_curve(std::span<const double> elevation_m, std::span<const double> capacity_wan_m3) {
    RoutingCurve out;
    const std::size_t n = std::min(elevation_m.size(), capacity_wan_m3.size());
    out.level_m.reserve(n);
    out.storage_m3.reserve(n);
    std::size_t first = 0;
    while (first + 1 < n && capacity_wan_m3[first + 1] == capacity_wan_m3[0]) ++first;
    for (std::size_t i = first; i < n; ++i) {
        if (!out.storage_m3.empty() && !(capacity_wan_m3[i] * kWanM3ToM3 > out.storage_m3.back())) continue;
        out.level_m.push_back(elevation_m[i]);
        out.storage_m3.push_back(capacity_wan_m3[i] * kWanM3ToM3);
    }
    return out;
}

void check_flood_request(const FloodRequest& r) {
    if (!std::isfinite(r.start_level_m)) fail_value(named(field::kStartLevel) + "必须为有限数值。");
    check_positive_step(r.time_step_h, "");
    if (r.crest_level_m && !std::isfinite(*r.crest_level_m)) fail_value(named(field::kCrestLevel) + "必须为有限数值。");

    check_discharge_curve(r);
    check_control_bands(r);
    check_floods(r);
}

std::optional<std::string> start_level_problem(const RoutingCurve& curve, double lowest_m, double highest_m,
                                               double start_level_m) {
    if (!(start_level_m >= lowest_m && start_level_m <= highest_m)) {
        return named(field::kStartLevel) + number_text(start_level_m) + " m超出库容曲线范围" + number_text(lowest_m) +
               "～" + number_text(highest_m) + " m。";
    }
    if (curve.level_m.size() < 2) return std::string("库容曲线上没有库容随高程增加的两个点，无法调洪。");
    if (start_level_m < curve.level_m.front()) {
        return named(field::kStartLevel) + number_text(start_level_m) + " m不高于库容曲线的零库容高程" +
               number_text(curve.level_m.front()) + " m。";
    }
    return std::nullopt;
}

std::vector<FloodRouting> route_floods(const RoutingCurve& curve, const FloodRequest& request) {
    const StorageOutflow relation(curve.level_m, curve.storage_m3, outflow_rules(request), request.start_level_m);
    std::vector<FloodRouting> out;
    out.reserve(request.floods.size());
    for (const FloodHydrograph& flood : request.floods) out.push_back(route_one(curve, relation, request, flood));
    return out;
}

std::vector<FloodRouting> regulate_flood(std::span<const double> elevation_m, std::span<const double> capacity_wan_m3,
                                         const FloodRequest& request) {
    check_flood_request(request);
    const RoutingCurve curve = routing_curve(elevation_m, capacity_wan_m3);
    require_start_level(curve, elevation_m, request);
    return route_floods(curve, request);
}

std::vector<FloodYear> regulate_flood_by_year(std::span<const double> elevation_m,
                                              std::span<const double> capacity_wan_m3, const FloodRequest& request,
                                              std::span<const YearCurve> years) {
    const std::vector<FloodRouting> today = regulate_flood(elevation_m, capacity_wan_m3, request);
    auto summary = [&](const FloodRouting& f, std::size_t k) {
        FloodSummary s;
        s.name = f.name;
        s.peak_level_m = f.peak_level_m;
        s.rise_m = f.peak_level_m - today[k].peak_level_m;
        s.peak_outflow_m3_s = f.peak_outflow_m3_s;
        s.freeboard_m = f.freeboard_m;
        s.status = f.status;
        s.message = f.message;
        s.overtopping = f.overtopping;
        s.freeboard_ok = f.freeboard_ok;
        return s;
    };
    std::vector<FloodYear> out;
    out.reserve(years.size() + 1);
    FloodYear first{0, {}};
    for (std::size_t k = 0; k < today.size(); ++k) first.floods.push_back(summary(today[k], k));
    out.push_back(std::move(first));

    for (const YearCurve& y : years) {
        FloodYear entry{y.year, {}};
        std::optional<std::string> problem;
        RoutingCurve curve;
        if (y.elevation_m.empty()) {
            problem = "该年没有淤积分布（不可行或已淤满）。";
        } else {
            curve = routing_curve(y.elevation_m, y.capacity_wan_m3);
            problem = start_level_problem(curve, y.elevation_m.front(), y.elevation_m.back(), request.start_level_m);
        }
        if (problem) {
            for (const FloodHydrograph& flood : request.floods) {
                FloodSummary s;
                s.name = flood.name;
                s.status = FloodStatus::NotRouted;
                s.message = "第" + std::to_string(y.year) + "年未调洪：" + *problem;
                entry.floods.push_back(std::move(s));
            }
        } else {
            const std::vector<FloodRouting> routed = route_floods(curve, request);
            for (std::size_t k = 0; k < routed.size(); ++k) entry.floods.push_back(summary(routed[k], k));
        }
        out.push_back(std::move(entry));
    }
    return out;
}

namespace {

template <class T>
FloodValue optional_value(const std::optional<T>& value) {
    if (value) return *value;
    return std::monostate{};
}

[[noreturn]] void no_such_field(const fields::Field& f) {
    throw std::logic_error(std::string("a flood result has no field ") + f.key);
}

// The tables hold copies of the fields, keys included: the same text, most
// often at the same address.
bool is(const fields::Field& f, const fields::Field& described) {
    return f.key == described.key || std::string_view(f.key) == described.key;
}

}  // namespace

FloodValue flood_value(FloodRouting& r, const fields::Field& f) {
    if (is(f, field::kFloodName)) return std::string_view(r.name);
    if (is(f, field::kPeakInflow)) return r.peak_inflow_m3_s;
    if (is(f, field::kPeakOutflow)) return r.peak_outflow_m3_s;
    if (is(f, field::kPeakLevel)) return r.peak_level_m;
    if (is(f, field::kPeakStorage)) return r.peak_storage_wan_m3;
    if (is(f, field::kStorageUsed)) return r.flood_storage_used_wan_m3;
    if (is(f, field::kPeakTime)) return r.peak_time_h;
    if (is(f, field::kFreeboard)) return optional_value(r.freeboard_m);
    if (is(f, field::kBeyondCurve)) return r.beyond_curve;
    if (is(f, field::kStatus)) return std::string_view(flood_status_text(r.status));
    if (is(f, field::kMessage)) return std::string_view(r.message);
    if (is(f, field::kTime)) return &r.time_h;
    if (is(f, field::kInflowSeries)) return &r.inflow_m3_s;
    if (is(f, field::kOutflowSeries)) return &r.outflow_m3_s;
    if (is(f, field::kLevelSeries)) return &r.level_m;
    if (is(f, field::kStorageSeries)) return &r.storage_wan_m3;
    if (is(f, field::kOvertopping)) return r.overtopping;
    if (is(f, field::kRequirement)) return optional_value(r.required_freeboard_m);
    if (is(f, field::kFreeboardOk)) return optional_value(r.freeboard_ok);
    no_such_field(f);
}

FloodValue flood_value(const FloodRequest& r, const fields::Field& f) {
    if (is(f, field::kStartLevel)) return r.start_level_m;
    if (is(f, field::kTimeStep)) return r.time_step_h;
    if (is(f, field::kCrestLevel)) return optional_value(r.crest_level_m);
    no_such_field(f);
}

FloodValue flood_value(const FloodSummary& s, const fields::Field& f) {
    if (is(f, field::kFloodName)) return std::string_view(s.name);
    if (is(f, field::kPeakLevel)) return optional_value(s.peak_level_m);
    if (is(f, field::kRise)) return optional_value(s.rise_m);
    if (is(f, field::kPeakOutflow)) return optional_value(s.peak_outflow_m3_s);
    if (is(f, field::kFreeboard)) return optional_value(s.freeboard_m);
    if (is(f, field::kStatus)) return std::string_view(flood_status_text(s.status));
    if (is(f, field::kMessage)) return std::string_view(s.message);
    if (is(f, field::kOvertopping)) return optional_value(s.overtopping);
    if (is(f, field::kFreeboardOk)) return optional_value(s.freeboard_ok);
    no_such_field(f);
}

}  // namespace sediment
