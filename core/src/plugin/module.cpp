// _corvane: the reservoir-sedimentation plug-in module.
#include <glue/numpy.hpp>
#include <workbook/report.hpp>

#include "plugin.hpp"
#include "../operations/operations.hpp"
#include "../support/support.hpp"
#include "../workbooks/workbooks.hpp"

NB_MODULE(_corvane, m) {
    using namespace corvane;
    glue::init_module();
    glue::init_numpy();  // the flood reader takes the reports' distribution rows as arrays
    load_imports();
    glue::init_numpy();  // the curves, surveys and multipliers of a projection are read as float64
    glue::init_exit_gate();  // again, now that the workbook library is loaded

    m.attr("MODULE_VERSION") = kModuleVersion;
    m.attr("MAX_IMPORT_BYTES") = kMaxImportBytes;
    m.attr("REPORT_FONT") = workbook::report::kFont;

    register_sedimentation_module(m);
    register_payload(m);
    register_plain_data(m);
    register_trap_component(m);
    register_full_case(m);
    register_temporary_file(m);
    register_export_workbook(m);
    register_complete_workbook(m);
    register_styling(m);
    register_case_warnings(m);
}
