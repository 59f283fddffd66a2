// Internal interface of the _corvane plug-in module: one section per unit.
// Functions take and return Python objects (the workbook builders return
// workbook values, core/workbook/) and report failures by throwing
// nb::python_error (see glue/errors.hpp).
#pragma once

#include <glue/glue.hpp>

#include <numerics/detanor.hpp>  // the Brune defaults
#include <tabrix/layout.hpp>  // the input template's layout: the default project name
#include <workbook/workbook.hpp>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <utility>

namespace corvane {
namespace nb = nanobind;

inline constexpr const char* kModuleVersion = "1.1.0";
inline constexpr Py_ssize_t kMaxImportBytes = 20971520;  // 20 MiB, inclusive
inline constexpr const char* kUnnamedProject = "未命名项目";

// ---- imports.cpp: everything the module takes from elsewhere, imported once
// at load time in a fixed order (see glue/load_time.hpp).
struct Imports {
    // standard facilities
    nb::object base64_b64encode, binascii_error;
    nb::object dataclasses_asdict;
    nb::object datetime_datetime;
    nb::object io_bytesio;
    nb::object pathlib_path;
    nb::object tempfile_mkstemp;
    nb::object os_module;
    // workbook library
    nb::object openpyxl_workbook;
    nb::object chart_linechart, chart_reference;
    nb::object styles_alignment, styles_font, styles_patternfill;
    nb::object get_column_letter;
    nb::object illegal_character_error;
    // backend
    nb::object make_curve;
    nb::object solve_geometric_delta;
    // solve_empirical_area_reduction's result straight as plain data (no records, no asdict)
    nb::object classify_reservoir, solve_empirical_mapping;
    nb::object read_excel_input;
    nb::object read_legacy_curve, read_legacy_design;
    nb::object delta_station;
    nb::object distribute_simplified_shape;
    nb::object brune_detanor, chen_detanor;
    // the sediment projection and its workbook's charts
    nb::object project_sedimentation, project_uncertainty;
    nb::object project_with_surveys, project_uncertainty_with_surveys;  // a case with resurveys
    nb::object chart_scatterchart, chart_series;
    nb::object page_break, page_setup_properties;
    // bar and area charts, the workbook's fonts, chart text
    nb::object chart_barchart, chart_areachart, indexed_list;
    nb::object chart_graphical_properties, chart_rich_text, chart_paragraph, chart_paragraph_properties,
        chart_character_properties, chart_font;
    // flood regulation
    nb::object regulate_flood, regulate_flood_by_year;
    // the checks behind the warnings of a case
    nb::object check_capacity_units, interpolate_curve;
};

void load_imports();
const Imports& imports();

// ---- sedimentation_module.cpp: the plug-in object.
struct ModuleObject {
    PyObject_HEAD
    PyObject* context;  // owned reference; Py_None before initialize
};

// Registers SedimentationModule and create_module on the module.
void register_sedimentation_module(nb::module_& m);
nb::handle module_context(const ModuleObject* self);

// ---- dispatch.cpp: `_invoke`, exact match over the operation table.
nb::object invoke(ModuleObject* self, nb::handle operation, nb::handle payload);
nb::object self_check();

// ---- payload.cpp: decoding of payload values.
nb::object decode_content(nb::handle value, nb::handle label);
nb::object mapping(nb::handle payload, const char* key);
nb::object optional_float(nb::handle value);
nb::object optional_int(nb::handle value);
nb::object curve(nb::handle payload);
// input.get("method") if truthy else fallback, as stripped lower-case text.
nb::object method_name(nb::handle input, const char* fallback);
void register_payload(nb::module_& m);

// ---- plain_data.cpp: record mapping and _json_compatible.
nb::object record_mapping(nb::handle record);
nb::object json_compatible(nb::handle value);
// A returned record as plain data: its record mapping through json_compatible.
nb::object plain_record(nb::handle record);
void register_plain_data(nb::module_& m);

// A component mapping {"status": status, "message": message}.
inline nb::dict component_state(const char* status, const char* message) {
    nb::dict result;
    result["status"] = status;
    result["message"] = message;
    return result;
}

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
// The backend call a case's projection makes: positional and keyword arguments.
struct ProjectionCall {
    nb::tuple args;
    nb::dict kwargs;
};
ProjectionCall projection_call(nb::handle payload);
// The result's module version, time and project name.
nb::dict projection_result_head(nb::handle payload);
nb::object calculate_projection(nb::handle payload);
void register_projection(nb::module_& m);
// The payload's project name as the projection and flood results carry it:
// str(name) when truthy, else "未命名水库".
nb::object result_project_name(nb::handle payload);

// ---- flood.cpp: "flood.regulation", and the floods of a projection.
nb::object calculate_flood_regulation(nb::handle payload);
// The floods of the case's "flood" mapping on the original curve (year 0)
// and on the revised curve of every report of a projection record, as plain data.
nb::list projection_floods(nb::handle curve_record, nb::handle flood, nb::handle reports);

// ---- projection_uncertainty.cpp: "sedimentation.projection-uncertainty".
nb::object calculate_projection_uncertainty(nb::handle payload);

// ---- temporary_file.cpp: _TemporaryFile, the short-lived file of an import.
// `self._temporary_file(content, suffix)`: returns the context manager.
nb::object temporary_file(ModuleObject* self, nb::handle content, nb::handle suffix);
// `with self._temporary_file(content, suffix) as path: return reader(path)`.
nb::object read_through_temporary_file(ModuleObject* self, nb::handle content, nb::handle suffix, nb::handle reader);
// Creates the _TemporaryFile type.
void register_temporary_file(nb::module_& m);

// ---- legacy_import.cpp: legacy two-file import and safe file names.
nb::object import_legacy(ModuleObject* self, nb::handle payload);
inline constexpr Py_ssize_t kMaxFilenameBytes = 255;  // what common file systems allow
// The nine characters \ / : * ? < > | " and every character that could break
// or disguise a file name (control characters, line and paragraph separators,
// bidirectional marks, overrides and isolates, lone surrogates) become "_";
// the name is stripped and shortened at a character boundary to at most
// max_bytes of UTF-8; "未命名项目" when nothing is left.
nb::object safe_filename(nb::handle name, Py_ssize_t max_bytes = kMaxFilenameBytes);
void register_legacy_import(nb::module_& m);

// ---- export_workbook.cpp: "io.export-xlsx", the legacy workbook, _flatten.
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

// ---- workbook_writer.cpp: the one writer of workbook values.
// Checks the value (workbook::check, a refusal being a ValueError), then
// writes it into a new openpyxl workbook: cells (a text always a text cell,
// even when it starts with "=" or spells an error code), charts, print
// set-up and the styling pass.
nb::object write_workbook(const workbook::Workbook& value);
// The saved file's bytes.
nb::object save_workbook(nb::handle book);

// ---- sheet_helpers.cpp: what the builders share on the Python side.
using glue::lookup;
// A payload value as a cell: None empty, booleans, numbers (integers with
// their digits), texts; a list, tuple or mapping as its text form.
workbook::Cell cell_of(nb::handle value);
workbook::Row row_of(std::initializer_list<nb::handle> values);
// A row (name, value) for each pair that flatten gives; more pairs than the
// sheet holds (flatten stopped at one more) are refused at once.
void add_pairs(workbook::Sheet& sheet, nb::handle pairs);
// Empty for None, else float(efficiency) * 100.
workbook::Cell percent(nb::handle efficiency);
// str(value), where an integer too long for its text form (directly or inside
// a list, tuple or mapping) is the ValueError of a number out of range.
nb::object text_form(nb::handle value);
// A str as UTF-8, a lone surrogate kept in its three-byte form (which the
// workbook's check refuses in the user's words).
std::string utf8_of(nb::handle text);
// A float's or an integer's value (not a boolean's); nothing for anything else
// or an integer beyond a double.
std::optional<double> plain_number(nb::handle value);
// `container.get(key, [])`, kept only when it is a list or tuple.
nb::object list_of(nb::handle container, const char* key);

// The three curve lists (a missing one is empty) and the rows they give.
struct CurveColumns {
    nb::object elevation, area, capacity;
    Py_ssize_t length = 0;  // of the shortest list
    nb::object item(const nb::object& column, Py_ssize_t i) const;
};
CurveColumns curve_columns(nb::handle curve);
// Elevation (as a float) -> revised capacity of distribution rows; a later
// row replaces an earlier one, a NaN elevation matches nothing.
nb::object revised_capacities(nb::handle rows);
// The table's capacity at an elevation, None when it has none.
nb::handle revised_at(nb::handle table, nb::handle elevation);

// ---- complete_workbook.cpp: the complete results workbook.
workbook::Workbook complete_workbook(nb::handle project_name, nb::handle input, nb::handle result);
nb::object difference(nb::handle target, nb::handle computed);
nb::object review_label(nb::handle target, nb::handle computed);
void register_complete_workbook(nb::module_& m);

// ---- projection_workbook.cpp: the projection workbook.
inline constexpr const char* kProjectionFilenameEnding = "-淤积预测.xlsx";
workbook::Workbook projection_workbook(nb::handle project_name, nb::handle input, nb::handle result);

// ---- uncertainty_sheet.cpp: the projection workbook's sheet of an uncertainty analysis.
// The analysis is decoded once, then built with C++ values only.
void add_uncertainty_sheet(workbook::Workbook& book, nb::handle uncertainty);

// ---- survey_sheet.cpp: the projection workbook's sheet "复测对比" and cover lines of a calibration.
// Nothing for a projection without "calibration".
void add_survey_sheet(workbook::Workbook& book, nb::handle projection);
struct CalibrationCoverLine {
    std::string label;
    workbook::Cell value;
    std::string format;
    std::string remark;
};
std::vector<CalibrationCoverLine> calibration_cover_lines(nb::handle projection);
void register_projection_workbook(nb::module_& m);

// ---- flood_workbook.cpp: the flood regulation workbook, and the projection's floods by year.
inline constexpr const char* kFloodFilenameEnding = "-调洪成果.xlsx";
// A "flood.regulation" result: a "flood" mapping, neither "distribution" nor "projection".
bool is_flood_result(nb::handle result);
workbook::Workbook flood_workbook(nb::handle project_name, nb::handle input, nb::handle result);
// The sheet "调洪成果" of a projection with floods (nothing without them).
void add_flood_years_sheet(workbook::Workbook& book, nb::handle projection);

// ---- case_warnings.cpp: the warnings of a case, the one place of their rules.
// A list of {"code", "message"} from the case input and whichever results are
// given (None for the others): the full case's result, a "flood.regulation"
// result, a projection result (or its "projection" mapping).
nb::list case_warnings(nb::handle input, nb::handle full_result, nb::handle regulation, nb::handle projection);
void register_case_warnings(nb::module_& m);
// The messages of a warnings list (what is not a mapping left out).
std::vector<std::string> warning_messages(nb::handle warnings);
// A cover's block "提示" below its tables: each warning a paragraph across
// `width` columns, "无" when there is none.
void warnings_block(workbook::Sheet& sheet, nb::handle warnings, std::size_t width);
// The last sheet "提示" of a results workbook: the kind and the message of each warning.
void add_warnings_sheet(workbook::Workbook& book, nb::handle warnings);

// ---- styling.cpp: header colour, frozen panes, filter, column widths.
struct HeaderStyle {
    nb::object fill, font, alignment;
    nb::object wrapped;   // the alignment of a report sheet's header: centred, wrapped
    nb::object centered;  // the alignments of a centred and of an indented column's cells
    nb::object indented;
    nb::object data_font;  // the data cells' font
    nb::object wrapping;  // a data cell whose text wraps within its column, top aligned
    nb::object note;      // a notes block's paragraph: wrapped, top left
};
// `named_font`: the header font names the workbooks' font (our writer's
// workbooks); without it only bold and white, as _style_workbook styles.
HeaderStyle header_style(nb::handle header_colour, bool named_font = false);
// The results workbooks' styling of one sheet.
void style_sheet(nb::handle sheet, const HeaderStyle& style);
void style_workbook(nb::handle workbook, nb::handle header_colour);
void register_styling(nb::module_& m);

}  // namespace corvane
