// The export operation, the legacy workbook and _flatten.
#include "corvane.hpp"

namespace corvane {
namespace {
[[noreturn]] void not_ready() { glue::raise(PyExc_NotImplementedError, "not built yet"); }
}  // namespace


nb::object export_workbook(nb::handle) { not_ready(); }
nb::object export_legacy_workbook(nb::handle, nb::handle, nb::handle) { not_ready(); }
nb::object flatten(nb::handle, nb::handle) { not_ready(); }
void register_export_workbook(nb::module_&) {}

}  // namespace corvane
