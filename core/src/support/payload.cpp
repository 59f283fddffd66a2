// Decoding of payload values: base64 contents, nested mappings, optional numbers, the curve.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support.hpp"
#include "../plugin/plugin.hpp"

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

// The corrupt-content ValueError, chained to a binascii.Error carrying `reason`.
[[noreturn]] void raise_corrupt(nb::handle label, const char* reason) {
    nb::object message = glue::checked(PyUnicode_Concat(label.ptr(), nb::str("文件内容损坏").ptr()));
    glue::raise_from_new(PyExc_ValueError, message, imports().binascii_error.ptr(), reason);
}

[[noreturn]] void raise_labelled(nb::handle label, const char* prefix, const char* suffix) {
    nb::object head = glue::checked(PyUnicode_Concat(nb::str(prefix).ptr(), label.ptr()));
    glue::raise(PyExc_ValueError, glue::checked(PyUnicode_Concat(head.ptr(), nb::str(suffix).ptr())));
}

// ---- module-level private functions

nb::object py_decode_content(nb::handle value, glue::Text label) { return decode_content(value, label); }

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
    if (value.is_none() || glue::equals_any_text(value, {""})) return nb::none();
    return glue::host_float_object(value);
}

nb::object optional_int(nb::handle value) {
    if (value.is_none() || glue::equals_any_text(value, {"", "auto", "自动"})) return nb::none();
    return glue::host_int(value);
}

nb::object curve(nb::handle payload) {
    nb::object curve_map = mapping(payload, "curve");
    nb::object elevations = glue::new_list(glue::get_or(curve_map, "elevation_m", nb::list()));
    nb::object areas = glue::new_list(glue::get_or(curve_map, "area_km2", nb::list()));
    nb::object capacities = glue::new_list(glue::get_or(curve_map, "capacity_wan_m3", nb::list()));
    return imports().make_curve(elevations, areas, capacities);
}

void register_payload(nb::module_& m) {
    glue::add_functions(m, {
        glue::def<py_decode_content>("_decode_content", "Decode the strict base64 text of an imported file.", "value",
                                     "label"),
        glue::def<mapping>("_mapping", "The mapping stored under key in payload.", "payload", "key"),
        glue::def<optional_float>("_optional_float", "None for None or \"\", else float(value).", "value"),
        glue::def<optional_int>("_optional_int", "None for None, \"\", \"auto\" or \"自动\", else int(value).", "value"),
        glue::def<curve>("_curve", "The validated reservoir curve of a payload.", "payload"),
    });
}

nb::object method_name(nb::handle input, const char* fallback) {
    nb::object value = glue::get_or_none(input, "method");
    if (!glue::truthy(value)) return nb::str(fallback);
    return glue::host_str(value).attr("strip")().attr("lower")();
}

}  // namespace corvane
