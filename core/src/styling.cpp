// Workbook styling.
#include "corvane.hpp"

namespace corvane {
namespace {
[[noreturn]] void not_ready() { glue::raise(PyExc_NotImplementedError, "not built yet"); }
}  // namespace


void style_workbook(nb::handle, nb::handle) { not_ready(); }
void register_styling(nb::module_&) {}

}  // namespace corvane
