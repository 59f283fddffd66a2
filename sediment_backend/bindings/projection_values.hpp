// The projection's results as Python values, field by field in the order of
// their tables (numerics/records/projection.hpp): one place for both the
// backend's records (sediment_backend.projection) and the plug-in's plain
// data (_corvane), which differ only in how a report's distribution rows and
// the series are held.
#pragma once

#include <glue/glue.hpp>

#include <array>
#include <iterator>
#include <optional>
#include <vector>

#include <numerics/projection.hpp>
#include <numerics/records/projection.hpp>

#include "result_records.hpp"

namespace projection_values {
namespace nb = nanobind;
using result_records::Form;
namespace records = sediment::records;

// The columns of a report's distribution rows (the fields of
// sediment_backend.models.DistributionRow).
inline constexpr std::array<const char*, 7> kDistributionColumns = {
    "elevation_m",           "original_area_km2", "original_capacity_wan_m3", "sediment_area_km2",
    "sediment_volume_wan_m3", "revised_area_km2",  "revised_capacity_wan_m3"};

nb::object optional_int(const std::optional<long long>& value);
nb::object optional_float(const std::optional<double>& value);

using YearValues = std::array<nb::object, std::size(records::kProjectionYear)>;
using ReportValues = std::array<nb::object, std::size(records::kProjectionReport)>;
using ProjectionValues = std::array<nb::object, std::size(records::kSedimentProjection)>;

YearValues year_values(const sediment::ProjectionYear& year);

// The rows of a report: a read-only (rows, 7) float64 array for a record (a
// long projection reports tens of thousands of rows, and arrays cost a
// fraction of records), a list of row mappings for plain data.
nb::object distribution_rows(const std::vector<sediment::DistributionRowValues>& rows, Form form);

ReportValues report_values(const sediment::ProjectionReport& report, Form form);

// The projection's fields; `rows` and `reports` are its years and reports as
// the caller built them. A series is a tuple in a record, a list in plain
// data (None without one).
ProjectionValues projection_values(const sediment::Projection& projection, const sediment::ProjectionRequest& request,
                                   nb::object rows, nb::object reports, Form form);

// The projection as the plug-in's plain data: every field a mapping of its
// table's keys, its years and reports lists of mappings.
nb::dict projection_mapping(const sediment::Projection& projection, const sediment::ProjectionRequest& request);

}  // namespace projection_values
