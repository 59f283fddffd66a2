// Everything _corvane takes from other modules, imported once when it loads.
#include "corvane.hpp"

namespace corvane {
namespace {

Imports* g_imports = nullptr;  // lives for the process's lifetime

nb::object from(const char* module, const char* name) {
    return nb::module_::import_(module).attr(name);
}

}  // namespace

void load_imports() {
    auto* im = new Imports();
    // Standard facilities.
    im->base64_b64decode = from("base64", "b64decode");
    im->base64_b64encode = from("base64", "b64encode");
    im->binascii_error = from("binascii", "Error");
    im->contextlib_contextmanager = from("contextlib", "contextmanager");
    im->dataclasses_asdict = from("dataclasses", "asdict");
    im->dataclasses_is_dataclass = from("dataclasses", "is_dataclass");
    im->datetime_datetime = from("datetime", "datetime");
    im->io_bytesio = from("io", "BytesIO");
    im->pathlib_path = from("pathlib", "Path");
    im->tempfile_mkstemp = from("tempfile", "mkstemp");
    im->os_module = nb::module_::import_("os");
    // The workbook library with its chart and style classes.
    im->openpyxl_workbook = from("openpyxl", "Workbook");
    im->openpyxl_load_workbook = from("openpyxl", "load_workbook");
    im->chart_linechart = from("openpyxl.chart", "LineChart");
    im->chart_reference = from("openpyxl.chart", "Reference");
    im->styles_alignment = from("openpyxl.styles", "Alignment");
    im->styles_font = from("openpyxl.styles", "Font");
    im->styles_patternfill = from("openpyxl.styles", "PatternFill");
    im->get_column_letter = from("openpyxl.utils", "get_column_letter");
    im->illegal_character_error = from("openpyxl.utils.exceptions", "IllegalCharacterError");
    // The host contract.
    im->module_context = from("velora_platform.contracts", "ModuleContext");
    // The backend, in its documented order.
    im->make_curve = from("sediment_backend.curve", "make_curve");
    im->solve_geometric_delta = from("sediment_backend.delta", "solve_geometric_delta");
    im->classify_reservoir = from("sediment_backend.empirical", "classify_reservoir");
    im->solve_empirical_mapping = from("sediment_backend.empirical", "_solve_mapping");
    im->read_excel_input = from("sediment_backend.tabrix", "read_excel_input");
    im->read_legacy_curve = from("sediment_backend.io", "read_legacy_curve");
    im->read_legacy_design = from("sediment_backend.io", "read_legacy_design");
    im->delta_station = from("sediment_backend.models", "DeltaStation");
    im->reservoir_curve = from("sediment_backend.models", "ReservoirCurve");
    im->distribute_simplified_shape = from("sediment_backend.shapes", "distribute_simplified_shape");
    im->brune_detanor = from("sediment_backend.detanor", "brune_detanor");
    im->chen_detanor = from("sediment_backend.detanor", "chen_detanor");
    // The sediment projection and the charts of its workbook.
    im->project_sedimentation = from("sediment_backend.projection", "project_sedimentation");
    im->chart_scatterchart = from("openpyxl.chart", "ScatterChart");
    im->chart_series = from("openpyxl.chart", "Series");
    g_imports = im;
}

const Imports& imports() { return *g_imports; }

}  // namespace corvane
