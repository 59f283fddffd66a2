// What the operations share: payload values decoded, records as plain data,
// the short-lived file of an import.
#pragma once

#include "../corvane.hpp"

namespace corvane {

// ---- payload.cpp: decoding of payload values.
nb::object decode_content(nb::handle value, nb::handle label);
nb::object mapping(nb::handle payload, const char* key);
nb::object optional_float(nb::handle value);
nb::object optional_int(nb::handle value);
nb::object curve(nb::handle payload);
// input.get("method") if truthy else fallback, as stripped lower-case text.
nb::object method_name(nb::handle input, const char* fallback);
void register_payload(nb::module_& m);

// ---- plain_data.cpp: record mapping and _json_compatible.
nb::object record_mapping(nb::handle record);
nb::object json_compatible(nb::handle value);
// A returned record as plain data: its record mapping through json_compatible.
nb::object plain_record(nb::handle record);
void register_plain_data(nb::module_& m);

// A component mapping {"status": status, "message": message}.
inline nb::dict component_state(const char* status, const char* message) {
    nb::dict result;
    result["status"] = status;
    result["message"] = message;
    return result;
}

// ---- temporary_file.cpp: _TemporaryFile, the short-lived file of an import.
// `self._temporary_file(content, suffix)`: returns the context manager.
nb::object temporary_file(ModuleObject* self, nb::handle content, nb::handle suffix);
// `with self._temporary_file(content, suffix) as path: return reader(path)`.
nb::object read_through_temporary_file(ModuleObject* self, nb::handle content, nb::handle suffix, nb::handle reader);
// Creates the _TemporaryFile type.
void register_temporary_file(nb::module_& m);

}  // namespace corvane
