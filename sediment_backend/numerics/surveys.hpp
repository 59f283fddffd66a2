// Resurveys of an existing reservoir: what each survey measured (the deposit
// against the original curve, by zone and in mass), which placement of the
// measured volume on the original curve matches the surveyed distribution
// best, the factor on the load (or on the trap efficiency) that makes the
// projection reproduce the surveyed deposits, and the projection that goes on
// from the latest surveyed curve.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "curve.hpp"
#include "projection.hpp"

namespace sediment {

inline constexpr double kDefaultSurveyErrorCv = 0.05;

// One bathymetric survey: `year` in years since the start of storage (may be
// fractional), the surveyed curve or only the capacity at the normal level,
// and optionally the measured mean dry density of the deposit.
struct Survey {
    double year = 0.0;
    std::optional<Curve> curve;
    std::optional<double> capacity_wan_m3;
    std::optional<double> density_t_m3;
};

enum class CalibrationParameter { Load, TrapEfficiency };
const char* calibration_parameter_text(CalibrationParameter parameter) noexcept;
CalibrationParameter calibration_parameter_of(const std::string& name);

struct CalibrationOptions {
    CalibrationParameter parameter = CalibrationParameter::Load;
    double error_cv = kDefaultSurveyErrorCv;  // a surveyed volume's relative measurement error
};

// The survey's name in messages: "第2次复测（surveys[1]）".
std::string survey_name(std::size_t index);

// Checks the surveys against the original curve and the request: at least
// one; years > 0, strictly increasing, within the projection period; a
// surveyed curve valid (as the original curve is) and reaching the normal
// level; a capacity ≥ 0; a density > 0. Each message names the survey and
// the field.
void check_surveys(const Curve& curve, const ProjectionRequest& request, const std::vector<Survey>& surveys);
void check_calibration_options(const CalibrationOptions& options);

// One placement of a survey's measured volume on the original curve against
// the surveyed distribution: errors of the cumulative deposit at the original
// curve's levels up to the normal level, in % of the measured volume.
struct TypeFit {
    std::string method;  // "type-1" … "type-4", "area-increment"
    bool feasible = false;
    double rms_percent = 0.0;
    double max_percent = 0.0;
    double zero_elevation_error_m = 0.0;  // placed minus surveyed
};

struct SurveyWarning {
    std::string code;
    std::string message;
};

struct SurveyMeasure {
    double year = 0.0;
    double capacity_wan_m3 = 0.0;  // at the normal level
    double deposit_wan_m3 = 0.0;   // C₀ minus the surveyed capacity
    double loss_percent = 0.0;
    std::optional<double> zero_elevation_m;  // with a curve
    ZoneStorage zones;                       // with a curve
    double density_t_m3 = 0.0;               // measured, or the density model at the survey's age
    bool measured_density = false;
    double mass_wan_t = 0.0;
    bool used = true;  // false: more capacity than the original or the previous survey
    double projected_deposit_wan_m3 = 0.0;  // by the calibrated projection
    std::optional<double> residual_percent;  // projected against measured (with a deposit)
    std::vector<TypeFit> type_fit;           // with a curve
    std::string best_fit;                    // with a curve
};

// Between two successive surveys (the first from the start of storage).
struct SurveyInterval {
    double from_year = 0.0;
    double to_year = 0.0;
    double deposit_per_year_wan_m3 = 0.0;
    double mass_per_year_wan_t = 0.0;
};

struct Calibration {
    CalibrationParameter parameter = CalibrationParameter::Load;
    double factor = 1.0;
    double calibrated_load_wan_t = 0.0;
    double error_cv = kDefaultSurveyErrorCv;
    double start_year = 0.0;  // the survey the projection continues from, 0 without a surveyed curve
    std::string best_fit;     // of the latest survey with a curve
    int reservoir_type = 0;   // the classified or given type of the original curve
    int continued_type = 0;   // the type placing the new deposit on the surveyed curve (0: none)
    std::optional<double> hindcast_error_percent;
    double density_scale = 1.0;  // the density model's factor from a measured density
    std::vector<SurveyMeasure> surveys;
    std::vector<SurveyInterval> intervals;
    // The curves at the latest survey with a curve: at the original and the
    // surveyed levels (up to the normal level), the original capacity, the
    // surveyed one and the one the calibrated projection places by that year
    // on the original curve (empty without a surveyed curve).
    struct CurveComparison {
        double year = 0.0;
        std::vector<double> elevation_m, original_wan_m3, surveyed_wan_m3, projected_wan_m3;
    };
    CurveComparison comparison;
    std::vector<SurveyWarning> warnings;
};

struct SurveyedProjection {
    Projection projection;
    ProjectionRequest request;  // the calibrated request
    Calibration calibration;
};

// The request with the calibration's factor and density scale applied.
ProjectionRequest calibrated_request(const ProjectionRequest& request, const Calibration& calibration);

// The deposit of a projection at a (fractional) year: linear between the
// deposits of the whole years around it, 0 at year 0.
double deposit_at(const Projection& projection, double year) noexcept;

// The years after the latest survey with a curve, continued on that curve
// (built once, applied to any number of projections of the reservoir whose
// settings it was built with).
class SurveyContinuation {
public:
    SurveyContinuation(const Curve& original, const ProjectionRequest& settings, const Survey& survey,
                       const SurveyMeasure& measured, std::vector<SurveyWarning>& warnings);
    ~SurveyContinuation();
    SurveyContinuation(const SurveyContinuation&) = delete;
    SurveyContinuation& operator=(const SurveyContinuation&) = delete;

    // Replaces the years after the survey (and the reports among them) of a
    // projection of `request` (load, inflow, density), and the years reached.
    void apply(Projection& projection, const ProjectionRequest& request, bool keep_rows) const;
    [[nodiscard]] int reservoir_type() const noexcept;  // 0: by the area-increment method

private:
    YearPlacement place(double added_wan_m3, bool keep_rows) const;
    const Curve& original_;
    ProjectionRequest settings_;
    Curve surveyed_;
    double year_;
    std::optional<double> measured_density_;
    double capacity_;
    double deposit_;
    double zero_elevation_;
    std::unique_ptr<ProjectionBasis> basis_;  // on the surveyed curve; null: the area-increment method
};

// The whole analysis: measures, type fits, calibration and the calibrated
// projection, continued from the latest surveyed curve.
SurveyedProjection project_with_surveys(const Curve& curve, const ProjectionRequest& request,
                                        const std::vector<Survey>& surveys, const CalibrationOptions& options);

// The log-likelihood of the surveys' used deposits given a projection's
// deposits (lognormal error of error_cv), up to a constant.
double survey_log_likelihood(const Projection& projection, const Calibration& calibration);

}  // namespace sediment
