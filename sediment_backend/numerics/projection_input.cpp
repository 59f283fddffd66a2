#include "projection_input.hpp"

#include <cmath>

#include "errors.hpp"
#include "fields.hpp"
#include "records/projection.hpp"

namespace sediment {

namespace {

using fields::named;
namespace input = records::projection_input;

std::string missing(const fields::Field& field) { return "淤积预测缺少" + named(field) + "。"; }

double mean(const std::vector<double>& values) {
    double sum = 0.0;
    for (double value : values) sum += value;
    return sum / static_cast<double>(values.size());
}

}  // namespace

long long whole_number(double value, const std::string& message) {
    if (!(std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15)) fail_value(message);
    return static_cast<long long>(value);
}

ProjectionRequest projection_request(const ProjectionInput& in) {
    ProjectionRequest r;
    r.normal_level_m = in.normal_level_m;
    r.requested_type = in.requested_type;
    if (in.annual_sediment_load_series_wan_t) r.annual_sediment_load_series_wan_t = *in.annual_sediment_load_series_wan_t;
    if (in.annual_inflow_series_wan_m3) r.annual_inflow_series_wan_m3 = *in.annual_inflow_series_wan_m3;
    // A series replaces its mean (the request keeps the series' mean);
    // without one the mean is required.
    if (!r.annual_sediment_load_series_wan_t.empty()) {
        r.annual_sediment_load_wan_t = mean(r.annual_sediment_load_series_wan_t);
    } else if (in.annual_sediment_load_wan_t) {
        r.annual_sediment_load_wan_t = *in.annual_sediment_load_wan_t;
    } else {
        fail_value(missing(input::kLoad));
    }
    if (!r.annual_inflow_series_wan_m3.empty()) {
        r.annual_inflow_wan_m3 = mean(r.annual_inflow_series_wan_m3);
    } else if (in.annual_inflow_wan_m3) {
        r.annual_inflow_wan_m3 = *in.annual_inflow_wan_m3;
    } else {
        fail_value(missing(input::kInflow));
    }
    r.brune_a_percent = in.brune_a_percent.value_or(kBruneDefaultAPercent);
    r.brune_b = in.brune_b.value_or(kBruneDefaultB);

    const std::optional<double> fractions[] = {in.clay_fraction, in.silt_fraction, in.sand_fraction};
    const bool any_fraction = fractions[0] || fractions[1] || fractions[2];
    if (in.dry_density_t_m3) {
        if (any_fraction) fail_value(named(input::kDryDensity) + "与黏土、粉砂、砂比例只能填写其一。");
        r.dry_density_t_m3 = in.dry_density_t_m3;
    } else {
        if (!any_fraction) {
            fail_value("淤积预测须填写" + named(input::kDryDensity) + "，或黏土、粉砂、砂比例（" + input::kClay.key + "、" +
                       input::kSilt.key + "、" + input::kSand.key + "）。");
        }
        const fields::Field* kFractions[] = {&input::kClay, &input::kSilt, &input::kSand};
        for (std::size_t i = 0; i < 3; ++i) {
            if (!fractions[i]) fail_value(missing(*kFractions[i]));
        }
        r.clay_fraction = *fractions[0];
        r.silt_fraction = *fractions[1];
        r.sand_fraction = *fractions[2];
        if (in.operation_type) {
            r.operation_type = whole_number(*in.operation_type, operation_type_message().c_str());
        }
    }
    if (!in.years) fail_value(missing(input::kYears));
    r.years = whole_number(*in.years, years_message());
    check_years(r.years);
    if (in.report_every_years) {
        r.report_every_years = whole_number(*in.report_every_years, report_every_message());
        check_report_every(r.report_every_years);
    }
    r.dead_storage_level_m = in.dead_storage_level_m;
    r.flood_level_m = in.flood_level_m;
    if (in.trap_efficiency_curve) r.trap_curve = trap_curve_of(*in.trap_efficiency_curve);
    if (in.small_volume_method) r.small_volume_method = small_volume_method_of(*in.small_volume_method);
    if (in.loss_thresholds_percent) {
        if (in.loss_thresholds_percent->empty()) {
            fail_value(named(input::kThresholds) + "至少需要一个值。");
        }
        r.loss_thresholds_percent = *in.loss_thresholds_percent;
    }
    return r;
}

}  // namespace sediment
