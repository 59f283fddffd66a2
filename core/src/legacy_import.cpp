// Legacy two-file import and safe file names.
//
// The legacy readers take a file-system path: each decoded content is read
// through a temporary file (temporary_file.cpp).
#include <string>
#include <string_view>
#include <vector>

#include "corvane.hpp"

namespace corvane {
namespace {

constexpr const char* kUnnamedProject = "未命名项目";
constexpr std::string_view kUnsafeFilenameChars = "\\/:*?<>|\"";

nb::object attr(nb::handle record, const char* name) { return nb::borrow(record).attr(name); }

nb::object new_list(nb::handle sequence) { return glue::checked(PySequence_List(sequence.ptr())); }

nb::object last(nb::handle sequence) {
    nb::object index = glue::checked(PyLong_FromLong(-1));
    return glue::checked(PyObject_GetItem(sequence.ptr(), index.ptr()));
}

// Characters a file name must not hold: the nine that file systems refuse,
// control characters (C0, DEL, C1), line and paragraph separators, the
// bidirectional marks, embeddings, overrides and isolates that can make a name
// read differently from what it is, and lone surrogates, which have no UTF-8.
bool unsafe_in_filename(Py_UCS4 c) {
    if (c < 0x80 && kUnsafeFilenameChars.find(static_cast<char>(c)) != std::string_view::npos) return true;
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || (c >= 0xD800 && c <= 0xDFFF);
}

Py_ssize_t utf8_length(Py_UCS4 c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Appends the UTF-8 form of c, which is no surrogate.
void append_utf8(std::string& out, Py_UCS4 c) {
    const auto byte = [&out](Py_UCS4 value) { out.push_back(static_cast<char>(value)); };
    if (c < 0x80) {
        byte(c);
    } else if (c < 0x800) {
        byte(0xC0 | (c >> 6));
        byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        byte(0xE0 | (c >> 12));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    } else {
        byte(0xF0 | (c >> 18));
        byte(0x80 | ((c >> 12) & 0x3F));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    }
}

nb::object safe_filename_function(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"name", nullptr};
    PyObject* name = nullptr;
    glue::parse(args, kwargs, "U:_safe_filename", kwlist, &name);
    return safe_filename(name);
}

PyMethodDef functions[] = {
    glue::function_def<safe_filename_function>(
        "_safe_filename",
        "Return name with \\ / : * ? < > | \", control and bidirectional characters replaced by '_', stripped, "
        "within 255 bytes of UTF-8; '未命名项目' if empty."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

nb::object import_legacy(ModuleObject* self, nb::handle payload) {
    nb::object curve_content =
        decode_content(glue::get_or_none(payload, "curve_content_base64"), nb::str("库容曲线"));
    nb::object design_content =
        decode_content(glue::get_or_none(payload, "design_content_base64"), nb::str("设计指标"));
    const Imports& im = imports();
    nb::object curve_record = read_through_temporary_file(self, curve_content, nb::str(".txt"), im.read_legacy_curve);
    nb::object design_record = read_through_temporary_file(self, design_content, nb::str(".txt"), im.read_legacy_design);

    nb::dict input;
    input["project_name"] = attr(design_record, "reservoir_name");
    input["sedimentation_years"] = attr(design_record, "years");
    nb::object elevations = attr(curve_record, "elevation_m");
    nb::object areas = attr(curve_record, "area_km2");
    nb::object capacities = attr(curve_record, "capacity_wan_m3");
    nb::dict curve_input;
    curve_input["elevation_m"] = new_list(elevations);
    curve_input["area_km2"] = new_list(areas);
    curve_input["capacity_wan_m3"] = new_list(capacities);
    input["curve"] = curve_input;

    nb::dict distribution;
    distribution["normal_level_m"] = attr(design_record, "normal_level_m");
    distribution["target_volume_wan_m3"] = attr(design_record, "target_volume_wan_m3");
    distribution["method"] = "empirical";
    distribution["reservoir_type"] = nb::none();
    distribution["shape_exponent"] = nb::none();
    input["distribution"] = distribution;

    nb::dict detanor;
    detanor["method"] = "brune";
    detanor["reservoir_capacity_wan_m3"] = last(capacities);
    detanor["annual_inflow_wan_m3"] = 0.0;
    detanor["brune_a_percent"] = 97.0;
    detanor["brune_b"] = 6.42;
    detanor["settling_velocity_m_s"] = 0.0;
    detanor["discharge_m3_s"] = 0.0;
    detanor["surface_area_km2"] = last(areas);
    input["detanor"] = detanor;

    nb::dict result;
    result["input"] = input;
    return result;
}

nb::object safe_filename(nb::handle name, Py_ssize_t max_bytes) {
    if (!PyUnicode_Check(name.ptr())) {
        nb::object type_name = glue::checked(PyType_GetName(Py_TYPE(name.ptr())));
        nb::object message = glue::checked(
            PyUnicode_FromFormat("_safe_filename() argument 'name' must be str, not %U", type_name.ptr()));
        glue::raise(PyExc_TypeError, message);
    }
    // The nine characters are no white space, so stripping before replacing
    // them is stripping after; the other replacements come after the strip,
    // so that surrounding line breaks and tabs go as blanks do.
    nb::object text = glue::checked(PyUnicode_FromObject(name.ptr()));  // an exact str
    nb::object stripped = text.attr("strip")();
    std::vector<Py_UCS4> characters(static_cast<std::size_t>(PyUnicode_GetLength(stripped.ptr())));
    if (!characters.empty() &&
        PyUnicode_AsUCS4(stripped.ptr(), characters.data(), static_cast<Py_ssize_t>(characters.size()), 0) == nullptr) {
        throw nb::python_error();
    }
    // Replace, and keep the longest prefix within max_bytes of UTF-8.
    std::string utf8;
    for (Py_UCS4 c : characters) {
        if (unsafe_in_filename(c)) c = '_';
        if (static_cast<Py_ssize_t>(utf8.size()) + utf8_length(c) > max_bytes) break;
        append_utf8(utf8, c);
    }
    nb::object safe = glue::checked(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
    safe = safe.attr("rstrip")();  // a cut may leave white space at the end
    if (PyUnicode_GetLength(safe.ptr()) == 0) return nb::str(kUnnamedProject);
    return safe;
}

void register_legacy_import(nb::module_& m) {
    glue::add_functions(m, functions);
}

}  // namespace corvane
