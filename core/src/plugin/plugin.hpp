// The plug-in: its module, the object the host drives, the dispatch of
// operations and what the module imports when it loads.
#pragma once

#include "../corvane.hpp"

namespace corvane {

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
    // the projection workbook's charts
    nb::object chart_scatterchart, chart_series;
    nb::object page_break, page_setup_properties;
    // bar and area charts, the workbook's fonts, chart text
    nb::object chart_barchart, chart_areachart, indexed_list;
    nb::object chart_graphical_properties, chart_rich_text, chart_paragraph, chart_paragraph_properties,
        chart_character_properties, chart_font;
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

}  // namespace corvane
