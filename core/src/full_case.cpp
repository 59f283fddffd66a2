// The full case: capacity distribution, trap efficiency and geometric delta.
#include "corvane.hpp"

namespace corvane {
namespace {
[[noreturn]] void not_ready() { glue::raise(PyExc_NotImplementedError, "not built yet"); }
}  // namespace


nb::object calculate_full_case(nb::handle) { not_ready(); }
nb::object calculate_distribution(nb::handle, nb::handle) { not_ready(); }
nb::object calculate_delta_component(nb::handle) { not_ready(); }
nb::object solve_delta(nb::handle) { not_ready(); }
void append_component_issue(nb::handle, nb::handle, nb::handle) { not_ready(); }
void register_full_case(nb::module_&) {}

}  // namespace corvane
