#include "classification.hpp"

#include <array>
#include <cmath>
#include <vector>

#include "errors.hpp"

namespace sediment {
namespace {

constexpr std::array<TypeCurve, 4> kTypeCurves{{
    {5.074, 1.85, 0.35},
    {2.487, 0.57, 0.41},
    {16.967, 1.15, 2.32},
    {1.486, 0.25, 1.34},
}};

constexpr std::array<const char*, 4> kTypeNames{"湖泊型", "山麓型", "山地型", "峡谷/近似常空型"};

std::size_t type_index(int type) {
    check_reservoir_type(type);
    return static_cast<std::size_t>(type - kFirstReservoirType);
}

double mean(const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

struct Line {
    double intercept;
    double slope;
};

// Ordinary least squares. When every x is the same the fit is rank-deficient
// and the minimum-norm solution of the column-scaled system is taken, as a
// degree-1 polynomial fit does: slope mean(y) / (2x), intercept mean(y) / 2.
Line fit_line(const std::vector<double>& x, const std::vector<double>& y) {
    const double mx = mean(x);
    const double my = mean(y);
    double sxx = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxx += (x[i] - mx) * (x[i] - mx);
        sxy += (x[i] - mx) * (y[i] - my);
    }
    if (sxx == 0.0) {
        const double slope = x[0] != 0.0 ? my / (2.0 * x[0]) : std::nan("");
        return {my / 2.0, slope};
    }
    const double slope = sxy / sxx;
    return {my - slope * mx, slope};
}

int type_for_slope(double b) {
    if (b < 0.28) return 1;
    if (b < 0.4) return 2;
    if (b < 0.67) return 3;
    return 4;  // also a slope that is not a number
}

}  // namespace

void check_reservoir_type(long long type) {
    if (!is_reservoir_type(type)) fail_value("经验面积缩减法类型必须为1～4。");
}

const TypeCurve& type_curve(int type) { return kTypeCurves[type_index(type)]; }

const char* type_name(int type) { return kTypeNames[type_index(type)]; }

double relative_sediment_area(double relative_depth, const TypeCurve& curve) noexcept {
    double p = relative_depth;
    if (p < 0.0) p = 0.0;
    if (p > 1.0) p = 1.0;
    return curve.c * std::pow(p, curve.m1) * std::pow(1.0 - p, curve.m2);
}

Classification classify_reservoir(const Curve& curve, double normal_level_m) {
    validate_curve(curve);
    const auto& e = curve.elevation_m;
    const auto& v = curve.capacity_wan_m3;
    const double bottom = e.front();
    std::vector<double> x, y;
    for (std::size_t i = 0; i < e.size(); ++i) {
        if (e[i] <= normal_level_m + 1e-9 && e[i] > bottom && v[i] > 0.0) {
            x.push_back(std::log(v[i]));
            y.push_back(std::log(e[i] - bottom));
        }
    }
    if (x.size() < 2) fail_value("正常蓄水位以下至少需要两个正库容点才能自动分型。");

    const Line line = fit_line(x, y);
    const double my = mean(y);
    double ss_res = 0.0, ss_tot = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double fitted = line.intercept + line.slope * x[i];
        ss_res += (y[i] - fitted) * (y[i] - fitted);
        ss_tot += (y[i] - my) * (y[i] - my);
    }
    const double r_squared = ss_tot <= 1e-15 ? 1.0 : 1.0 - ss_res / ss_tot;
    return {type_for_slope(line.slope), line.slope, 1.0 / line.slope, r_squared};
}

}  // namespace sediment
