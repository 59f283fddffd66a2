// The complete results workbook.
#include "corvane.hpp"

namespace corvane {
namespace {
[[noreturn]] void not_ready() { glue::raise(PyExc_NotImplementedError, "not built yet"); }
}  // namespace


nb::object export_complete_workbook(nb::handle, nb::handle, nb::handle) { not_ready(); }
nb::object difference(nb::handle, nb::handle) { not_ready(); }
nb::object review_label(nb::handle, nb::handle) { not_ready(); }
void register_complete_workbook(nb::module_&) {}

}  // namespace corvane
