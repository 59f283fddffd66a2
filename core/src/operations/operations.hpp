// The operations: one unit per operation (or per component of the full
// case), each decoding its payload and giving its result as plain data.
#pragma once

#include "../corvane.hpp"

#include <numerics/curve.hpp>
#include <numerics/flood.hpp>
#include <numerics/projection_input.hpp>
#include <workbook/workbook.hpp>

#include <span>
#include <vector>

namespace corvane {

// ---- trap_component.cpp: the trap efficiency component of the full case.
nb::object calculate_trap_component(nb::handle input);
void register_trap_component(nb::module_& m);

// ---- full_case.cpp: the full case and the delta.
nb::object calculate_full_case(nb::handle payload);
nb::object calculate_distribution(nb::handle curve, nb::handle input);
nb::object calculate_delta_component(nb::handle input);
nb::object solve_delta(nb::handle payload);
void append_component_issue(nb::handle issues, nb::handle section, nb::handle component);
// datetime.now().astimezone().replace(microsecond=0).isoformat()
nb::object local_time_now();
void register_full_case(nb::module_& m);

// ---- projection.cpp: "sedimentation.projection", the sediment projection of a case.
// A case's projection as the payload gives it: the curve (the backend's
// record, which the floods of a projection read), the projection's inputs,
// and the resurveys with their calibration options (None without surveys).
struct ProjectionCase {
    nb::object curve_record;
    sediment::ProjectionInput input;
    nb::object surveys = nb::none();
    nb::object calibration = nb::none();
};
ProjectionCase projection_case(nb::handle payload);
// The result's module version, time and project name.
nb::dict projection_result_head(nb::handle payload);
nb::object calculate_projection(nb::handle payload);
// The payload's project name as the projection and flood results carry it:
// str(name) when truthy, else "未命名水库".
nb::object result_project_name(nb::handle payload);

// ---- flood.cpp: "flood.regulation", and the floods of a projection.
nb::object calculate_flood_regulation(nb::handle payload);
// A regulation's plain data: its parameters and each routed flood, keys in
// the order of their record tables (numerics/records/flood.hpp); the
// routed floods are only read.
nb::dict flood_regulation_data(const sediment::FloodRequest& request, std::vector<sediment::FloodRouting>& routed);
// The floods of a projection in C++: the request (flood_request::read_request
// of the case's "flood" mapping) on the original curve (year 0) and on each
// year's revised curve (an empty curve: a year without a distribution), the
// numerics' errors as they are; the interpreter is released while routing.
std::vector<sediment::FloodYear> projection_floods(const sediment::Curve& curve, const sediment::FloodRequest& request,
                                                   std::span<const sediment::YearCurve> years);
// Those years as plain data: {"year", "floods": [FloodYearResult's keys in order]}.
nb::list flood_years_data(const std::vector<sediment::FloodYear>& years);

// ---- projection_uncertainty.cpp: "sedimentation.projection-uncertainty".
nb::object calculate_projection_uncertainty(nb::handle payload);

// ---- legacy_import.cpp: the legacy two-file import.
nb::object import_legacy(ModuleObject* self, nb::handle payload);

// ---- export_workbook.cpp: "io.export-xlsx", its file name, the legacy workbook, _flatten.
inline constexpr const char* kHeaderColour = "1F5D4A";
inline constexpr const char* kFilenameEnding = "-淤积成果.xlsx";
nb::object export_workbook(nb::handle payload);
workbook::Workbook legacy_workbook(nb::handle project_name, nb::handle input, nb::handle result);
// The (dotted name, value) pairs of a nested mapping; the walk stops once it
// has more than max_pairs, which is then all it gives.
nb::object flatten(nb::handle value, nb::handle prefix, Py_ssize_t max_pairs = PY_SSIZE_T_MAX);
// The pairs a parameter sheet holds under its header, and one more: enough for
// the workbook's check to refuse the sheet.
inline constexpr Py_ssize_t kParameterPairs = static_cast<Py_ssize_t>(workbook::kMaxRows) - 1;
void register_export_workbook(nb::module_& m);

inline constexpr Py_ssize_t kMaxFilenameBytes = 255;  // what common file systems allow
// The nine characters \ / : * ? < > | " and every character that could break
// or disguise a file name (control characters, line and paragraph separators,
// bidirectional marks, overrides and isolates, lone surrogates) become "_";
// the name is stripped and shortened at a character boundary to at most
// max_bytes of UTF-8; "未命名项目" when nothing is left.
nb::object safe_filename(nb::handle name, Py_ssize_t max_bytes = kMaxFilenameBytes);

// ---- case_warnings.cpp: the warnings of a case, the one place of their rules.
// A list of {"code", "message"} from the case input and whichever results are
// given (None for the others): the full case's result, a "flood.regulation"
// result, a projection result (or its "projection" mapping).
nb::list case_warnings(nb::handle input, nb::handle full_result, nb::handle regulation, nb::handle projection);
void register_case_warnings(nb::module_& m);

}  // namespace corvane
