// Everything _corvane takes from other modules, imported once when it loads.
#include "plugin.hpp"

namespace corvane {
namespace {

glue::LoadTime<Imports> g_imports;

}  // namespace

void load_imports() {
    using glue::imported;
    g_imports.load([](Imports& im) {
        // Standard facilities.
        im.base64_b64encode = imported("base64", "b64encode");
        im.binascii_error = imported("binascii", "Error");
        im.dataclasses_asdict = imported("dataclasses", "asdict");
        im.datetime_datetime = imported("datetime", "datetime");
        im.io_bytesio = imported("io", "BytesIO");
        im.pathlib_path = imported("pathlib", "Path");
        im.tempfile_mkstemp = imported("tempfile", "mkstemp");
        im.os_module = nb::module_::import_("os");
        // The workbook library with its chart and style classes.
        im.openpyxl_workbook = imported("openpyxl", "Workbook");
        im.chart_linechart = imported("openpyxl.chart", "LineChart");
        im.chart_reference = imported("openpyxl.chart", "Reference");
        im.styles_alignment = imported("openpyxl.styles", "Alignment");
        im.styles_font = imported("openpyxl.styles", "Font");
        im.styles_patternfill = imported("openpyxl.styles", "PatternFill");
        im.get_column_letter = imported("openpyxl.utils", "get_column_letter");
        im.illegal_character_error = imported("openpyxl.utils.exceptions", "IllegalCharacterError");
        // The host contract: the plug-in does not load without it, though it
        // only ever reads the context it is given.
        imported("velora_platform.contracts", "ModuleContext");
        // The backend, in its documented order.
        im.make_curve = imported("sediment_backend.curve", "make_curve");
        im.solve_geometric_delta = imported("sediment_backend.delta", "solve_geometric_delta");
        im.classify_reservoir = imported("sediment_backend.empirical", "classify_reservoir");
        im.solve_empirical_mapping = imported("sediment_backend.empirical", "_solve_mapping");
        im.read_excel_input = imported("sediment_backend.tabrix", "read_excel_input");
        im.read_legacy_curve = imported("sediment_backend.io", "read_legacy_curve");
        im.read_legacy_design = imported("sediment_backend.io", "read_legacy_design");
        im.delta_station = imported("sediment_backend.models", "DeltaStation");
        im.distribute_simplified_shape = imported("sediment_backend.shapes", "distribute_simplified_shape");
        im.brune_detanor = imported("sediment_backend.detanor", "brune_detanor");
        im.chen_detanor = imported("sediment_backend.detanor", "chen_detanor");
        // The sediment projection and the charts of its workbook.
        nb::module_::import_("sediment_backend.projection");  // the numerics run here; the module keeps its place
        im.chart_scatterchart = imported("openpyxl.chart", "ScatterChart");
        im.chart_series = imported("openpyxl.chart", "Series");
        // The print set-up of report sheets.
        im.page_break = imported("openpyxl.worksheet.pagebreak", "Break");
        im.page_setup_properties = imported("openpyxl.worksheet.properties", "PageSetupProperties");
        im.chart_barchart = imported("openpyxl.chart", "BarChart");
        im.chart_areachart = imported("openpyxl.chart", "AreaChart");
        im.indexed_list = imported("openpyxl.utils.indexed_list", "IndexedList");
        im.chart_graphical_properties = imported("openpyxl.chart.shapes", "GraphicalProperties");
        im.chart_rich_text = imported("openpyxl.chart.text", "RichText");
        im.chart_paragraph = imported("openpyxl.drawing.text", "Paragraph");
        im.chart_paragraph_properties = imported("openpyxl.drawing.text", "ParagraphProperties");
        im.chart_character_properties = imported("openpyxl.drawing.text", "CharacterProperties");
        im.chart_font = imported("openpyxl.drawing.text", "Font");
        // What the warnings of a case check.
        im.check_capacity_units = imported("sediment_backend.curve", "check_capacity_units");
        im.interpolate_curve = imported("sediment_backend.curve", "interpolate_curve");
    });
}

const Imports& imports() { return *g_imports; }

}  // namespace corvane
