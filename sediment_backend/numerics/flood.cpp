#include "flood.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>

#include <route_pass.hpp>

#include "curve.hpp"
#include "errors.hpp"
#include "numbers.hpp"

namespace sediment {
namespace {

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

void check_positive_step(std::optional<double> step_h, const std::string& owner) {
    if (step_h && !(std::isfinite(*step_h) && *step_h > 0.0)) {
        fail_value(owner + "时段长（time_step_h）必须为大于0的有限数值。");
    }
}

void check_discharge_curve(const FloodRequest& r) {
    constexpr const char* kName = "泄流能力曲线（discharge_curve）";
    if (r.discharge_level_m.size() != r.discharge_m3_s.size() || r.discharge_level_m.size() < 2) {
        fail_value(std::string(kName) + "的水位（level_m）与泄量（discharge_m3_s）必须为长度相同且不少于2点的数据列。");
    }
    if (!all_finite(r.discharge_level_m) || !all_finite(r.discharge_m3_s)) {
        fail_value(std::string(kName) + "不能包含空值或无穷值。");
    }
    if (!strictly_rising(r.discharge_level_m)) fail_value(std::string(kName) + "的水位（level_m）必须严格递增。");
    if (any_negative(r.discharge_m3_s)) fail_value(std::string(kName) + "的泄量（discharge_m3_s）不能为负数。");
    for (std::size_t i = 1; i < r.discharge_m3_s.size(); ++i) {
        if (r.discharge_m3_s[i] < r.discharge_m3_s[i - 1]) {
            fail_value(std::string(kName) + "的泄量（discharge_m3_s）必须随水位单调不减。");
        }
    }
}

void check_control_bands(const FloodRequest& r) {
    constexpr const char* kName = "控泄（control_bands）";
    const std::size_t levels = r.band_level_m.size();
    const std::size_t outflows = r.band_max_outflow_m3_s.size();
    if (outflows != levels && outflows != levels + 1) {
        fail_value(std::string(kName) + "的最大下泄（max_outflow_m3_s）个数必须等于水位（level_m）个数，或多一个（最高水位及以上的限泄）。");
    }
    if (!all_finite(r.band_level_m) || !all_finite(r.band_max_outflow_m3_s)) {
        fail_value(std::string(kName) + "不能包含空值或无穷值。");
    }
    if (!strictly_rising(r.band_level_m)) fail_value(std::string(kName) + "的水位（level_m）必须严格递增。");
    if (any_negative(r.band_max_outflow_m3_s)) {
        fail_value(std::string(kName) + "的最大下泄（max_outflow_m3_s）不能为负数。");
    }
}

void check_floods(const FloodRequest& r) {
    if (r.floods.empty()) fail_value("调洪计算的洪水过程（floods）不能为空。");
    std::set<std::string> names;
    for (std::size_t k = 0; k < r.floods.size(); ++k) {
        const FloodHydrograph& f = r.floods[k];
        if (f.name.empty()) fail_value("第" + std::to_string(k + 1) + "场洪水的名称（name）不能为空。");
        const std::string owner = "洪水“" + f.name + "”的";
        if (!names.insert(f.name).second) fail_value("洪水名称（name）“" + f.name + "”重复。");
        check_positive_step(f.time_step_h, owner);
        if (f.inflow_m3_s.size() < 2) fail_value(owner + "入库流量过程（inflow_m3_s）至少需要2个时刻的数值。");
        if (!all_finite(f.inflow_m3_s)) fail_value(owner + "入库流量过程（inflow_m3_s）不能包含空值或无穷值。");
        if (any_negative(f.inflow_m3_s)) fail_value(owner + "入库流量过程（inflow_m3_s）不能为负数。");
    }
}

// The discharge curve read at the routing curve's levels: its first value
// below its first level, linear inside, extrapolated from its last two
// points above its last level.
std::vector<double> outflow_row(const RoutingCurve& curve, const FloodRequest& r) {
    const std::vector<double>& z = r.discharge_level_m;
    const std::vector<double>& q = r.discharge_m3_s;
    const std::size_t n = z.size();
    std::vector<double> row(curve.level_m.size());
    // The levels rise, so the discharge segment of each is found by walking on.
    std::size_t k = 0;
    for (std::size_t i = 0; i < row.size(); ++i) {
        const double level = curve.level_m[i];
        if (level > z[n - 1]) {
            const double slope = (q[n - 1] - q[n - 2]) / (z[n - 1] - z[n - 2]);
            row[i] = q[n - 2] + slope * (level - z[n - 2]);
            continue;
        }
        while (k + 2 < n && z[k + 1] <= level) ++k;
        row[i] = interpolate(std::span(z).subspan(k, 2), std::span(q).subspan(k, 2), level);
    }
    return row;
}

FloodRouting route_one(const RoutingCurve& curve, std::span<const double> row, const FloodRequest& r,
                       double start_storage_m3, const FloodHydrograph& flood) {
    const std::size_t n = flood.inflow_m3_s.size();
    const double step_h = flood.time_step_h.value_or(r.time_step_h);
    const std::vector<double> dt(n, step_h * kSecondsPerHour);
    FloodRouting out;
    out.name = flood.name;
    out.inflow_m3_s = flood.inflow_m3_s;
    out.outflow_m3_s.assign(n, 0.0);
    out.level_m.assign(n, 0.0);
    std::vector<double> storage(n, 0.0);
    std::vector<std::int32_t> regime(n, 0);
    const bool bands = !r.band_max_outflow_m3_s.empty();
    // One regime, no rise steps, no flow cap (the maximum outflow is unused
    // then): the band limits and the discharge curve alone bound the outflow.
    const std::int32_t status = ravonel::route_pass_bound(
        flood.inflow_m3_s.data(), n, curve.level_m.data(), curve.level_m.size(), curve.storage_m3.data(), row.data(), 1,
        nullptr, 0, start_storage_m3, r.start_level_m, bands ? r.band_level_m.data() : nullptr,
        bands ? r.band_level_m.size() : 0, bands ? r.band_max_outflow_m3_s.data() : nullptr,
        r.band_max_outflow_m3_s.size(), dt.data(), n, 0, 0.0, 1, 0, out.outflow_m3_s.data(), storage.data(),
        out.level_m.data(), regime.data());
    if (status != 0) fail_runtime("洪水“" + flood.name + "”调洪演算失败（状态码" + std::to_string(status) + "）。");

    out.time_h.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.time_h[i] = static_cast<double>(i) * step_h;
    const auto peak_level = std::max_element(out.level_m.begin(), out.level_m.end());
    const auto peak_index = static_cast<std::size_t>(peak_level - out.level_m.begin());
    const double peak_storage = *std::max_element(storage.begin(), storage.end());
    out.peak_inflow_m3_s = *std::max_element(out.inflow_m3_s.begin(), out.inflow_m3_s.end());
    out.peak_outflow_m3_s = *std::max_element(out.outflow_m3_s.begin(), out.outflow_m3_s.end());
    out.peak_level_m = *peak_level;
    out.peak_time_h = out.time_h[peak_index];
    out.peak_storage_wan_m3 = peak_storage / kWanM3ToM3;
    out.flood_storage_used_wan_m3 = (peak_storage - start_storage_m3) / kWanM3ToM3;
    if (r.crest_level_m) out.freeboard_m = *r.crest_level_m - out.peak_level_m;
    out.beyond_curve = peak_storage > curve.storage_m3.back();
    if (out.beyond_curve) {
        out.status = FloodStatus::BeyondCurve;
        out.message = "洪水“" + flood.name + "”的最高库容超出库容曲线最高点（" + number_text(curve.level_m.back()) +
                      " m），最高水位" + format_number("%.2f", out.peak_level_m) +
                      " m为按曲线最后两点外延的估计值（曲线以上的泄量按曲线最高点取值）。";
    } else {
        out.status = FloodStatus::Ok;
        out.message = "调洪计算完成。";
    }
    return out;
}

double start_storage_m3(const RoutingCurve& curve, double start_level_m) {
    return interpolate(curve.level_m, curve.storage_m3, start_level_m);
}

void require_start_level(const RoutingCurve& curve, std::span<const double> elevation_m, double start_level_m) {
    if (std::optional<std::string> problem =
            start_level_problem(curve, elevation_m.front(), elevation_m.back(), start_level_m)) {
        fail_value(*problem);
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
    if (!std::isfinite(r.start_level_m)) fail_value("起调水位（start_level_m）必须为有限数值。");
    check_positive_step(r.time_step_h, "");
    if (r.crest_level_m && !std::isfinite(*r.crest_level_m)) fail_value("坝顶高程（crest_level_m）必须为有限数值。");
    check_discharge_curve(r);
    check_control_bands(r);
    check_floods(r);
}

std::optional<std::string> start_level_problem(const RoutingCurve& curve, double lowest_m, double highest_m,
                                               double start_level_m) {
    if (!(start_level_m >= lowest_m && start_level_m <= highest_m)) {
        return "起调水位（start_level_m）" + number_text(start_level_m) + " m超出库容曲线范围" + number_text(lowest_m) +
               "～" + number_text(highest_m) + " m。";
    }
    if (curve.level_m.size() < 2) return std::string("库容曲线上没有库容随高程增加的两个点，无法调洪。");
    if (start_level_m <= curve.level_m.front()) {
        return "起调水位（start_level_m）" + number_text(start_level_m) + " m不高于库容曲线的零库容高程" +
               number_text(curve.level_m.front()) + " m。";
    }
    return std::nullopt;
}

std::vector<FloodRouting> route_floods(const RoutingCurve& curve, const FloodRequest& request) {
    const std::vector<double> row = outflow_row(curve, request);
    const double start = start_storage_m3(curve, request.start_level_m);
    std::vector<FloodRouting> out;
    out.reserve(request.floods.size());
    for (const FloodHydrograph& flood : request.floods) out.push_back(route_one(curve, row, request, start, flood));
    return out;
}

std::vector<FloodRouting> regulate_flood(std::span<const double> elevation_m, std::span<const double> capacity_wan_m3,
                                         const FloodRequest& request) {
    check_flood_request(request);
    const RoutingCurve curve = routing_curve(elevation_m, capacity_wan_m3);
    require_start_level(curve, elevation_m, request.start_level_m);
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

}  // namespace sediment
