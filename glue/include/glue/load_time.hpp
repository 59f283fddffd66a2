// Objects a module takes from other modules, looked up once when it loads.
//
// Looked up at load and never during a call, so that no import can release
// the GIL midway through one. They live for the rest of the process: an
// extension module is never unloaded, and references released at exit would
// be dropped after the interpreter that owns them is gone. So the table is
// made once and never deleted.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

namespace glue {
namespace nb = nanobind;

template <typename Table>
class LoadTime {
public:
    constexpr LoadTime() = default;

    // Fills the table on the first call (from the module's init); a failure
    // leaves it unloaded and fails the import.
    template <typename Fill>
    void load(Fill&& fill) {
        if (table_ != nullptr) return;
        auto table = std::make_unique<Table>();
        fill(*table);
        table_ = table.release();
    }

    const Table& operator*() const { return *table_; }
    const Table* operator->() const { return table_; }

private:
    Table* table_ = nullptr;
};

// `from module import name`.
inline nb::object imported(const char* module, const char* name) { return nb::module_::import_(module).attr(name); }

}  // namespace glue
