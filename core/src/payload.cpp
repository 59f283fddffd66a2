// Decoding of payload values: base64 contents, nested mappings, optional numbers, the curve.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "corvane.hpp"

namespace corvane {
namespace {

// ---- strict base64 (standard alphabet, "=" padding, no white space)

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_alphabet() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = kInvalid;
    constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < letters.size(); ++i) {
        table[static_cast<unsigned char>(letters[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kAlphabet = make_alphabet();

std::uint8_t sextet(char c) { return kAlphabet[static_cast<unsigned char>(c)]; }

// Checks the text and returns the decoded length, or the reason it is refused.
// Nothing is allocated, so an oversized text costs one pass and no memory.
struct Checked {
    std::size_t decoded_length = 0;
    std::size_t padding = 0;  // "=" characters at the end
    const char* problem = nullptr;
};

Checked check_base64(std::string_view text) {
    if (text.size() % 4 != 0) return {0, 0, "Incorrect padding: length is not a multiple of 4"};
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t data_end = text.size() - padding;
    for (std::size_t i = 0; i < data_end; ++i) {
        if (sextet(text[i]) == kInvalid) {
            if (text[i] == '=') return {0, 0, "Excess padding or data after padding"};
            return {0, 0, "Only characters of the standard base64 alphabet are allowed"};
        }
    }
    return {text.size() / 4 * 3 - padding, padding, nullptr};
}

// Decodes text that check_base64 accepted into exactly its decoded length.
void decode_into(std::string_view text, std::size_t padding, char* out) {
    const std::size_t full = (text.size() - padding) / 4 * 4;  // characters of complete quanta
    const char* in = text.data();
    for (std::size_t i = 0; i < full; i += 4, out += 3) {
        const std::uint32_t bits = std::uint32_t{sextet(in[i])} << 18 | std::uint32_t{sextet(in[i + 1])} << 12 |
                                   std::uint32_t{sextet(in[i + 2])} << 6 | std::uint32_t{sextet(in[i + 3])};
        out[0] = static_cast<char>(bits >> 16);
        out[1] = static_cast<char>(bits >> 8 & 0xFF);
        out[2] = static_cast<char>(bits & 0xFF);
    }
    const std::size_t rest = text.size() - padding - full;  // 0, 2 or 3 data characters
    if (rest >= 2) {
        const std::uint32_t bits = std::uint32_t{sextet(in[full])} << 18 | std::uint32_t{sextet(in[full + 1])} << 12 |
                                   (rest == 3 ? std::uint32_t{sextet(in[full + 2])} << 6 : 0U);
        out[0] = static_cast<char>(bits >> 16);
        if (rest == 3) out[1] = static_cast<char>(bits >> 8 & 0xFF);
    }
}

// The text of a str as UTF-8, or nullopt for text the encoder refuses (lone
// surrogates); such text is not ASCII and so cannot be base64 anyway.
std::optional<std::string_view> utf8_view(nb::handle value) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

// A binascii.Error carrying `reason`, caught as a python_error for chaining.
[[noreturn]] void raise_corrupt(nb::handle label, const char* reason) {
    nb::object message = glue::checked(PyUnicode_Concat(label.ptr(), nb::str("文件内容损坏").ptr()));
    try {
        glue::raise(imports().binascii_error.ptr(), reason);
    } catch (const nb::python_error& cause) {
        glue::raise_from(PyExc_ValueError, message, cause);
    }
}

[[noreturn]] void raise_labelled(nb::handle label, const char* prefix, const char* suffix) {
    nb::object head = glue::checked(PyUnicode_Concat(nb::str(prefix).ptr(), label.ptr()));
    glue::raise(PyExc_ValueError, glue::checked(PyUnicode_Concat(head.ptr(), nb::str(suffix).ptr())));
}

bool equals_any_text(nb::handle value, std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
        nb::object other = glue::checked(PyUnicode_FromString(text));
        const int equal = PyObject_RichCompareBool(value.ptr(), other.ptr(), Py_EQ);
        if (equal < 0) throw nb::python_error();
        if (equal != 0) return true;
    }
    return false;
}

// `list(value)`: any iterable; a non-iterable raises the host's TypeError.
nb::object new_list(nb::handle value) { return glue::checked(PySequence_List(value.ptr())); }

// ---- module-level private functions

nb::object py_decode_content(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"value", "label", nullptr};
    PyObject* value = nullptr;
    PyObject* label = nullptr;
    glue::parse(args, kwargs, "OU:_decode_content", kwlist, &value, &label);
    return decode_content(value, label);
}

nb::object py_mapping(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"payload", "key", nullptr};
    PyObject* payload = nullptr;
    const char* key = nullptr;
    glue::parse(args, kwargs, "Os:_mapping", kwlist, &payload, &key);
    return mapping(payload, key);
}

nb::object py_optional_float(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"value", nullptr};
    PyObject* value = nullptr;
    glue::parse(args, kwargs, "O:_optional_float", kwlist, &value);
    return optional_float(value);
}

nb::object py_optional_int(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"value", nullptr};
    PyObject* value = nullptr;
    glue::parse(args, kwargs, "O:_optional_int", kwlist, &value);
    return optional_int(value);
}

nb::object py_curve(PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"payload", nullptr};
    PyObject* payload = nullptr;
    glue::parse(args, kwargs, "O:_curve", kwlist, &payload);
    return curve(payload);
}

PyMethodDef functions[] = {
    glue::function_def<py_decode_content>("_decode_content", "Decode the strict base64 text of an imported file."),
    glue::function_def<py_mapping>("_mapping", "The mapping stored under key in payload."),
    glue::function_def<py_optional_float>("_optional_float", "None for None or \"\", else float(value)."),
    glue::function_def<py_optional_int>("_optional_int", "None for None, \"\", \"auto\" or \"自动\", else int(value)."),
    glue::function_def<py_curve>("_curve", "The validated reservoir curve of a payload."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

nb::object decode_content(nb::handle value, nb::handle label) {
    if (!PyUnicode_Check(value.ptr()) || PyUnicode_GetLength(value.ptr()) == 0) {
        raise_labelled(label, "未提供", "文件内容");
    }
    const std::optional<std::string_view> text = utf8_view(value);
    if (!text) raise_corrupt(label, "Only characters of the standard base64 alphabet are allowed");
    const Checked checked = check_base64(*text);
    if (checked.problem != nullptr) raise_corrupt(label, checked.problem);
    if (checked.decoded_length == 0 || checked.decoded_length > static_cast<std::size_t>(kMaxImportBytes)) {
        raise_labelled(label, "", "文件为空或超过 20 MB 限制");
    }
    nb::object bytes = glue::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(checked.decoded_length)));
    char* out = PyBytes_AsString(bytes.ptr());
    if (out == nullptr) throw nb::python_error();
    decode_into(*text, checked.padding, out);
    return bytes;
}

nb::object mapping(nb::handle payload, const char* key) {
    nb::object value = glue::get_item(payload, key);
    if (!glue::is_mapping(value)) glue::raise(PyExc_TypeError, std::string(key) + " 必须是对象");
    return value;
}

nb::object optional_float(nb::handle value) {
    if (value.is_none() || equals_any_text(value, {""})) return nb::none();
    return glue::host_float_object(value);
}

nb::object optional_int(nb::handle value) {
    if (value.is_none() || equals_any_text(value, {"", "auto", "自动"})) return nb::none();
    return glue::host_int(value);
}

nb::object curve(nb::handle payload) {
    nb::object curve_map = mapping(payload, "curve");
    nb::object elevations = new_list(glue::get_or(curve_map, "elevation_m", nb::list()));
    nb::object areas = new_list(glue::get_or(curve_map, "area_km2", nb::list()));
    nb::object capacities = new_list(glue::get_or(curve_map, "capacity_wan_m3", nb::list()));
    return imports().make_curve(elevations, areas, capacities);
}

void register_payload(nb::module_& m) { glue::add_functions(m, functions); }

nb::object method_name(nb::handle input, const char* fallback) {
    nb::object value = glue::get_or_none(input, "method");
    if (!glue::truthy(value)) return nb::str(fallback);
    return glue::host_str(value).attr("strip")().attr("lower")();
}

}  // namespace corvane
