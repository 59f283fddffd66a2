// Decoding of payload values: base64 contents, nested mappings, optional numbers, the curve.
#include "corvane.hpp"

namespace corvane {
namespace {
[[noreturn]] void not_ready() { glue::raise(PyExc_NotImplementedError, "not built yet"); }
}  // namespace


nb::object decode_content(nb::handle, nb::handle) { not_ready(); }
nb::object mapping(nb::handle, const char*) { not_ready(); }
nb::object optional_float(nb::handle) { not_ready(); }
nb::object optional_int(nb::handle) { not_ready(); }
nb::object curve(nb::handle) { not_ready(); }
void register_payload(nb::module_&) {}

}  // namespace corvane
