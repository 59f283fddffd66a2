// Sediment projection: from the annual sediment load to the deposit, one
// year at a time. Each year the reservoir traps a share of the load given by
// a trap-efficiency curve on the capacity left at the start of the year, at
// most what the space left holds; the trapped mass becomes a volume through
// the mean dry density of the deposit (constant, or Lara and Pemberton's
// initial density compacted by Miller's formula); and that volume is
// distributed over the curve by the empirical area-reduction method (all
// years against one candidate scan), or by the area-increment method where it
// is too small for the type curves.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "area_increment.hpp"
#include "classification.hpp"
#include "curve.hpp"
#include "detanor.hpp"
#include "empirical.hpp"
#include "records/choices.hpp"
#include "trap_curves.hpp"

namespace sediment {

inline constexpr long long kMaxProjectionYears = 1000;
inline constexpr long long kDefaultReportEveryYears = 10;
inline constexpr int kDefaultOperationType = 1;
inline constexpr double kFractionSumAllowance = 1e-6;
// Reported distribution rows (reporting years × curve points) of one projection, at most.
inline constexpr long long kMaxReportedRows = 1'000'000;

// The years' and the reporting interval's refusal, naming the field.
std::string years_message();
inline constexpr const char* kFullReservoirMessage = "水库已淤满，不再进行库容分配。";
std::string report_every_message();
void check_years(long long years);
void check_report_every(long long every);

// Lara and Pemberton (1963): initial dry density W₁ and compaction coefficient
// K of clay, silt and sand for one reservoir operation type, in kg/m³.
struct DensityCoefficients {
    double w1_clay, w1_silt, w1_sand;
    double k_clay, k_silt, k_sand;
};

// The operation types are numbered 1, 2, … in their table's order.
inline constexpr bool is_operation_type(long long type) noexcept {
    return type >= 1 && type <= static_cast<long long>(std::size(records::kOperationTypes));
}
// The refusal of any other operation type, listing the table's codes.
std::string operation_type_message();

// The coefficients of a valid operation type (1–4).
const DensityCoefficients& density_coefficients(int operation_type);

// Miller (1953): mean dry density after `year` years of a deposit with
// initial density w1 and compaction coefficient k (any unit, the result's):
// w1 for year 1, w1 + 0.4343·k·(t/(t − 1)·ln t − 1) later.
double miller_mean_density(double w1, double k, long long year) noexcept;
// The same at any age in years (a survey's, 19.3): w1 up to one year.
double miller_mean_density(double w1, double k, double years) noexcept;
// Its compaction term t/(t − 1)·ln t − 1 after t > 1 years, and the density
// from that term (w1 up to one year): one chain of many samples computes the
// term of each year once.
double miller_compaction(double years) noexcept;
double miller_mean_density(double w1, double k, double years, double compaction) noexcept;

enum class SmallVolumeMethod {
    AreaIncrement,  // below the type curves' smallest placeable volume, the area-increment method
    None,           // such a year stays without a placement ("infeasible")
};
static_assert(std::size(records::kSmallVolumeMethods) == 2, "one entry per SmallVolumeMethod");
SmallVolumeMethod small_volume_method_of(std::string_view name);

struct ProjectionRequest {
    double normal_level_m = 0.0;
    long long requested_type = 0;  // 0: the classified type
    double annual_sediment_load_wan_t = 0.0;
    double annual_inflow_wan_m3 = 0.0;
    double brune_a_percent = kBruneDefaultAPercent;
    double brune_b = kBruneDefaultB;
    std::optional<double> dry_density_t_m3;  // given: a constant density, no compaction
    double clay_fraction = 0.0;               // otherwise the three fractions and the operation type
    double silt_fraction = 0.0;
    double sand_fraction = 0.0;
    long long operation_type = kDefaultOperationType;
    long long years = 0;
    long long report_every_years = kDefaultReportEveryYears;
    std::optional<double> dead_storage_level_m;
    // Scales W₁ and K of the mixture (not a constant density, which the
    // caller scales itself).
    double density_multiplier = 1.0;
    // Scales the trap efficiency of every year, capped at 100 % (a calibration's factor).
    double trap_efficiency_multiplier = 1.0;
    TrapCurve trap_curve = TrapCurve::BruneFit;
    SmallVolumeMethod small_volume_method = SmallVolumeMethod::AreaIncrement;
    std::optional<double> flood_level_m;                 // above the normal level
    std::vector<double> loss_thresholds_percent{50.0};  // each in (0, 100]
    // One value per year, replacing the constant load or inflow; empty: the constant.
    std::vector<double> annual_sediment_load_series_wan_t;
    std::vector<double> annual_inflow_series_wan_m3;
};

// W₁ and K of a request's mixture (its fractions and operation type, valid),
// in kg/m³, scaled by its density multiplier.
struct MixDensity {
    double w1;
    double k;
};
MixDensity mix_density(const ProjectionRequest& request);

enum class YearStatus { Ok, Infeasible, Full };

const char* year_status_text(YearStatus status) noexcept;

// What placed a year's deposit.
enum class PlacementMethod { None, AreaReduction, AreaIncrement };

const char* placement_method_text(PlacementMethod method) noexcept;

struct ProjectionYear {
    long long year = 0;
    double trap_efficiency = 0.0;     // fraction, on the capacity left at the start of the year
    double trapped_mass_wan_t = 0.0;  // cumulative
    double dry_density_t_m3 = 0.0;    // mean density of the deposit after `year` years
    double deposit_volume_wan_m3 = 0.0;
    double remaining_capacity_wan_m3 = 0.0;
    double capacity_loss_percent = 0.0;
    std::optional<double> new_zero_elevation_m;  // when ok
    YearStatus status = YearStatus::Ok;
    std::string message;
    PlacementMethod method = PlacementMethod::None;
};

// The capacity left in each zone of a reporting year and its loss in
// percent of the zone's original capacity: the dead zone below the
// dead-storage level, the active zone from there to the normal level and the
// flood zone from the normal level to the flood level. Empty where the level
// is not given (or the year has no placement); a loss is empty where the
// zone held nothing.
struct ZoneStorage {
    std::optional<double> dead_left_wan_m3;
    std::optional<double> active_left_wan_m3;
    std::optional<double> flood_left_wan_m3;
    std::optional<double> dead_loss_percent;
    std::optional<double> active_loss_percent;
    std::optional<double> flood_loss_percent;
};

// The distribution of one reporting year (empty unless that year is ok).
struct ProjectionReport {
    long long year = 0;
    std::vector<DistributionRowValues> rows;
    ZoneStorage zones;
};

struct ThresholdYear {
    double loss_percent = 0.0;
    std::optional<long long> year;  // the first year with at least that loss
};

struct Projection {
    int reservoir_type = 0;
    double initial_capacity_wan_m3 = 0.0;  // C₀, at the normal level
    std::vector<ProjectionYear> years;
    std::vector<ProjectionReport> reports;  // the multiples of report_every_years up to T, and T
    std::optional<long long> half_life_year;
    std::optional<long long> full_year;
    // The moment the deposit reached C₀: the years before the full year plus
    // the share of that year's trapping that still found room.
    std::optional<double> full_year_fraction;
    std::optional<long long> dead_storage_year;
    std::string dead_storage_message;  // why the year was set without a deposit reaching the level
    std::vector<ThresholdYear> threshold_years;  // in the order of loss_thresholds_percent
};

// The zones of a year placed on `curve` (its rows, when it has any), C₀ the
// capacity of that curve at the normal level.
ZoneStorage zone_storage(const Curve& curve, const ProjectionRequest& settings, double c0, const ProjectionYear& y,
                         const std::vector<DistributionRowValues>& rows);

// The year's trap efficiency on the capacity left (at least 0) against its
// inflow, by the request's curve, times its multiplier (at most 1).
double scaled_trap_efficiency(const ProjectionRequest& request, double capacity_left_wan_m3, double inflow_wan_m3);

// Checks the request's values (messages name the field), in the order of the
// fields above; the curve must already be valid.
void check_projection_request(const Curve& curve, const ProjectionRequest& request);

// Where the projection's placement hands over from the area-increment method
// to area reduction (see place_deposit). Volumes in 万m³.
struct MethodTransition {
    bool active = false;    // both methods place deposits of this reservoir
    double smallest = 0.0;  // m, the smallest volume area reduction places
    double increment_zero_elevation_m = 0.0;        // h₀ of the area-increment deposit of m
    std::vector<DistributionRowValues> increment_rows;  // that deposit's table
    // Its revised capacity from its h₀ up to H (0 there, rising): where the
    // deposit above it, grown by V − m, fills the reservoir.
    std::vector<double> left_elevation_m;
    std::vector<double> left_capacity_wan_m3;
};

// An area-reduction placement of a volume in the transition (from m up to
// V_c) held within its bounds: its h₀ (from the area-reduction h₀) and its
// table (from the area-reduction table).
double transition_zero_elevation(const MethodTransition& t, double reduction_zero_elevation_m, double volume_wan_m3);
std::vector<DistributionRowValues> transition_rows(const MethodTransition& t,
                                                   std::vector<DistributionRowValues> reduction, double volume_wan_m3);

// What every projection of one reservoir shares whatever its load, inflow and
// density: the validated curve (a copy), C₀, the type, the candidate scan and
// the request's settings other than load, inflow, Brune coefficients and
// density (years, reporting interval, levels). Built once, it serves any
// number of yearly chains, also from several threads at once (it is never
// changed after construction).
class ProjectionBasis {
public:
    // Validates the curve and the whole request, failing as
    // project_sedimentation does.
    ProjectionBasis(const Curve& curve, const ProjectionRequest& request);
    ProjectionBasis(const ProjectionBasis&) = delete;
    ProjectionBasis& operator=(const ProjectionBasis&) = delete;

    [[nodiscard]] const Curve& curve() const noexcept { return *curve_; }
    [[nodiscard]] const ProjectionRequest& settings() const noexcept { return settings_; }
    [[nodiscard]] double initial_capacity_wan_m3() const noexcept { return c0_; }
    [[nodiscard]] int reservoir_type() const noexcept { return scan_.reservoir_type(); }
    [[nodiscard]] const EmpiricalScan& scan() const noexcept { return scan_; }
    [[nodiscard]] const MethodTransition& transition() const noexcept { return transition_; }
    // V_c of the transition: from here on the area-reduction deposit lies
    // within the bounds by itself at every curve point and reaches h₀ (+∞
    // when it never does). Found once, when first asked.
    [[nodiscard]] double unbounded_volume() const;
    // Whether the distribution table of any valid trial passes the solver's
    // check on this curve, so that a placement whose table is not kept need
    // not build it to know that it would not be refused.
    [[nodiscard]] bool tables_pass_check() const noexcept { return tables_pass_check_; }
    // The area-increment placement's segments on this curve (see place_by_area_increment).
    [[nodiscard]] const AreaIncrementIndex& increment_index() const noexcept { return increment_index_; }
    // Miller's compaction term of each year of the projection (index: the year).
    [[nodiscard]] double compaction(long long year) const noexcept {
        return compaction_[static_cast<std::size_t>(year)];
    }

private:
    std::unique_ptr<const Curve> curve_;  // the scan refers to it
    ProjectionRequest settings_;
    EmpiricalScan scan_;
    double c0_ = 0.0;
    bool tables_pass_check_ = false;
    AreaIncrementIndex increment_index_;
    std::vector<double> compaction_;
    MethodTransition transition_;
    mutable std::once_flag unbounded_once_;
    mutable double unbounded_ = 0.0;
};

// One year's placement of its deposit volume.
struct YearPlacement {
    YearStatus status = YearStatus::Infeasible;
    PlacementMethod method = PlacementMethod::None;
    std::optional<double> zero_elevation_m;  // when ok
    std::string message;
    std::vector<DistributionRowValues> rows;  // when ok and asked for
};

// The projection's placement rule: a function of the volume alone (so every
// year, sample and reporting year of one basis places the same volume
// alike), under which, as the volume grows, the zero-capacity elevation, the
// cumulative deposit up to every curve point and the deposit above every
// curve point never fall:
// - below the smallest volume m that area reduction places, the
//   area-increment method (with small_volume_method "area-increment";
//   with "none" such a year has no placement);
// - from m up, area reduction at the highest crossing of the volume by the
//   scanned trials' volumes, refined until it holds the volume to rounding
//   (the single solve's choice of the closest trial within its tolerance
//   can jump down to a lower branch of the volume curve and back);
// - with area increment below m, the area-reduction deposit of V is held, at
//   every curve point, between the area-increment deposit L of m and L + (V −
//   m): never less below a level, never less above it, than the last
//   area-increment year (the bounds meet at m, so the change is
//   continuous). From V_c, where it lies within them at every point, the
//   year is area reduction alone.
YearPlacement place_deposit(const ProjectionBasis& basis, double volume_wan_m3, bool keep_rows);

// The area-increment method's placement of a deposit, as place_deposit gives
// it (the same with or without the curve's index).
YearPlacement place_deposit_by_area_increment(const Curve& curve, double normal_level_m, double volume_wan_m3,
                                              bool keep_rows, const AreaIncrementIndex* index = nullptr);

enum class ProjectionDetail {
    Full,     // with the distribution rows of the reporting years
    Summary,  // every year and report computed as Full does, the rows left out
    // What the spread of many projections reads, equal to Full's: every
    // year's chain values (trap efficiency, mass, density, deposit, capacity
    // left and loss never depend on a placement), the half-life, full and
    // threshold years, the dead-storage year and the placement (status,
    // method, elevation, message) of the reporting years. Only the years that
    // decide these are placed: the reporting years and, with a dead level,
    // every year up to the dead-storage year. The other years keep their
    // chain values with no placement (status ok, method none, no message);
    // the reports hold their year only (no rows, no zones).
    Spread,
};

// The yearly chain on a basis. Load, inflow, Brune coefficients and density
// (the constant one, or the fractions, operation type and multiplier) come
// from `request` and are checked here; everything else is the basis's. Needs
// no Python; errors are raised as NumericError.
Projection project_sedimentation(const ProjectionBasis& basis, const ProjectionRequest& request,
                                 ProjectionDetail detail = ProjectionDetail::Full);

// The whole projection: the basis of (curve, request) and its chain.
Projection project_sedimentation(const Curve& curve, const ProjectionRequest& request);

}  // namespace sediment
