// Legacy two-file import, temporary files and safe file names.
#include "corvane.hpp"

namespace corvane {
namespace {
[[noreturn]] void not_ready() { glue::raise(PyExc_NotImplementedError, "not built yet"); }
}  // namespace


nb::object import_legacy(ModuleObject*, nb::handle) { not_ready(); }
nb::object temporary_file(ModuleObject*, nb::handle, nb::handle) { not_ready(); }
nb::object safe_filename(nb::handle) { not_ready(); }
void register_legacy_import(nb::module_&) {}

}  // namespace corvane
