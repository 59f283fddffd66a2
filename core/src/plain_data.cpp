// Plain-data conversion: record mapping and _json_compatible.
#include "corvane.hpp"

namespace corvane {
namespace {
[[noreturn]] void not_ready() { glue::raise(PyExc_NotImplementedError, "not built yet"); }
}  // namespace


nb::object record_mapping(nb::handle) { not_ready(); }
nb::object json_compatible(nb::handle) { not_ready(); }
void register_plain_data(nb::module_&) {}

}  // namespace corvane
