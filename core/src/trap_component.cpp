// The trap efficiency component of the full case.
#include "corvane.hpp"

namespace corvane {
namespace {
[[noreturn]] void not_ready() { glue::raise(PyExc_NotImplementedError, "not built yet"); }
}  // namespace


nb::object calculate_trap_component(nb::handle) { not_ready(); }
void register_trap_component(nb::module_&) {}

}  // namespace corvane
