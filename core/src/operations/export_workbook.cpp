// The export operation, its file name, the legacy workbook and _flatten.
#include <algorithm>
#include <string_view>
#include <vector>

#include <workbook/report.hpp>

#include "operations.hpp"
#include "../plugin/plugin.hpp"
#include "../support/support.hpp"
#include "../workbooks/workbooks.hpp"

namespace corvane {
namespace {

using glue::checked;
using glue::get_or_none;
using glue::is_mapping;

constexpr const char* kMediaType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

nb::object concat(nb::handle left, nb::handle right) { return checked(PyUnicode_Concat(left.ptr(), right.ptr())); }

// Mappings nested deeper than this are refused (a self-referencing one
// always is). The walk keeps its own stack of open mappings, so the depth
// costs no C stack.
constexpr std::size_t kMaxFlattenDepth = 1000;

// One open mapping: the iterator over its items and its dotted name.
struct OpenMapping {
    nb::object iterator;
    nb::object prefix;
};

OpenMapping open_mapping(nb::handle value, nb::handle prefix) {
    nb::object items = checked(PyObject_CallMethod(value.ptr(), "items", nullptr));
    return {checked(PyObject_GetIter(items.ptr())), nb::borrow(prefix)};
}

// The row of a value that is not a mapping: lists as the texts of their
// elements joined by ", ", scalars as they are; null for tuples and other
// objects, which give no row.
nb::object flat_entry(nb::handle name, nb::handle item) {
    PyObject* it = item.ptr();
    if (PyList_Check(it)) {
        // Snapshot first: str() of an element may run code that changes the list.
        nb::object elements = glue::new_list(item);
        const Py_ssize_t n = PyList_Size(elements.ptr());
        nb::object texts = checked(PyList_New(0));
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object text = text_form(PyList_GetItem(elements.ptr(), i));  // borrowed; `elements` owns it
            if (PyList_Append(texts.ptr(), text.ptr()) != 0) throw nb::python_error();
        }
        nb::object joined = checked(PyUnicode_Join(nb::str(", ").ptr(), texts.ptr()));
        return checked(PyTuple_Pack(2, name.ptr(), joined.ptr()));
    }
    if (it == Py_None || PyUnicode_Check(it) || PyLong_Check(it) || PyFloat_Check(it)) {
        return checked(PyTuple_Pack(2, name.ptr(), it));
    }
    return {};
}

// Depth first, in the order of each mapping's items, as a recursive walk
// would go: a nested mapping is opened (its items() called) when reached.
// Stops once `out` holds more than max_pairs.
void flatten_into(nb::handle out, nb::handle value, nb::handle prefix, Py_ssize_t max_pairs) {
    nb::object dot = nb::str(".");
    std::vector<OpenMapping> open;
    open.push_back(open_mapping(value, prefix));
    while (!open.empty()) {
        PyObject* next = PyIter_Next(open.back().iterator.ptr());
        if (next == nullptr) {
            glue::check_python_error();
            open.pop_back();
            continue;
        }
        nb::object pair = nb::steal(next);
        nb::object key = checked(PySequence_GetItem(pair.ptr(), 0));
        nb::object item = checked(PySequence_GetItem(pair.ptr(), 1));
        const nb::object& current = open.back().prefix;
        nb::object name =
            PyUnicode_GetLength(current.ptr()) > 0 ? concat(concat(current, dot), text_form(key)) : text_form(key);
        if (is_mapping(item)) {
            if (open.size() > kMaxFlattenDepth) glue::raise(PyExc_RecursionError, glue::kTooDeep);
            open.push_back(open_mapping(item, name));  // may move `current`; not used after this
            continue;
        }
        nb::object entry = flat_entry(name, item);
        if (entry.is_valid() && PyList_Append(out.ptr(), entry.ptr()) != 0) throw nb::python_error();
        if (PyList_Size(out.ptr()) > max_pairs) return;
    }
}

nb::object curve_source(nb::handle input) {
    nb::object imported = lookup(input, "imported_dataset");
    return is_mapping(imported) ? imported : nb::borrow(input);
}

nb::object py_export_legacy_workbook(glue::Text project_name, nb::handle input, nb::handle result) {
    return write_workbook(legacy_workbook(project_name, input, result));
}

// The prefix is null when not given.
nb::object py_flatten(nb::handle value, glue::Text prefix) {
    return flatten(value, prefix.ptr != nullptr ? nb::handle(prefix) : nb::handle(nb::str("")));
}

constexpr std::string_view kUnsafeFilenameChars = "\\/:*?<>|\"";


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

nb::object py_safe_filename(glue::Text name) { return safe_filename(name); }

}  // namespace

nb::object flatten(nb::handle value, nb::handle prefix, Py_ssize_t max_pairs) {
    nb::object out = checked(PyList_New(0));
    flatten_into(out, value, prefix, max_pairs);
    return out;
}

workbook::Workbook legacy_workbook(nb::handle project_name, nb::handle input, nb::handle result) {
    using workbook::Cell;
    workbook::Workbook book;
    workbook::Sheet& cover = book.add(workbook::Sheet("项目说明"));
    cover.add({Cell::of("水库淤积计算成果")});
    cover.add({Cell::of("项目名称"), cell_of(project_name)});
    cover.add({Cell::of("模块版本"), Cell::of(kModuleVersion)});
    cover.add({Cell::of("说明"), Cell::of("本表导出平台工作区当前输入与拦沙效率结果。")});

    workbook::Sheet& parameters = book.add(workbook::Sheet("计算参数"));
    parameters.add({Cell::of("参数"), Cell::of("数值")});
    add_pairs(parameters, flatten(input, nb::str(""), kParameterPairs));

    nb::object curve = lookup(curve_source(input), "curve");
    if (is_mapping(curve)) {
        const CurveColumns columns = curve_columns(curve);
        workbook::Sheet& sheet = book.add(workbook::Sheet("库容曲线"));
        sheet.add({Cell::of("Z"), Cell::of("A"), Cell::of("V")});
        for (Py_ssize_t i = 0; i < columns.length; ++i) {
            sheet.add(row_of({columns.item(columns.elevation, i), columns.item(columns.area, i),
                              columns.item(columns.capacity, i)}));
        }
    }

    workbook::Sheet& results = book.add(workbook::Sheet("计算结果"));
    results.add({Cell::of("指标"), Cell::of("结果")});
    if (is_mapping(result)) {
        results.add({Cell::of("计算方法"), cell_of(get_or_none(result, "method"))});
        results.add({Cell::of("拦沙效率(%)"), percent(get_or_none(result, "efficiency"))});
    }
    for (workbook::Sheet& sheet : book.sheets) sheet.print = workbook::report::printed(1, 0);
    return book;
}

static nb::object warnings_of(nb::handle payload) {
    if (!is_mapping(payload) || !glue::has_key(payload, "warnings")) return nb::none();
    nb::object warnings = get_or_none(payload, "warnings");
    if (warnings.is_none()) return warnings;
    constexpr const char* kBadWarnings = "warnings 必须是提示列表，每条提示为含 code 与 message 的对象";
    if (!PyList_Check(warnings.ptr())) glue::raise(PyExc_TypeError, kBadWarnings);
    for (nb::handle warning : warnings) {
        if (!is_mapping(warning) || !glue::has_key(warning, "code") || !glue::has_key(warning, "message")) {
            glue::raise(PyExc_TypeError, kBadWarnings);
        }
    }
    return warnings;
}

static workbook::Workbook with_warnings(workbook::Workbook book, nb::handle warnings) {
    if (warnings.is_none()) return book;
    add_warnings_sheet(book, warnings);
    return book;
}

nb::object export_workbook(nb::handle payload) {
    nb::object name = get_or_none(payload, "project_name");
    nb::object project_name = glue::truthy(name) ? text_form(name) : nb::str(kUnnamedProject);
    nb::object input = mapping(payload, "input");
    nb::object result = get_or_none(payload, "result");
    if (!result.is_none() && !is_mapping(result)) glue::raise(PyExc_TypeError, "result 必须是对象或 null");

    const bool complete = !result.is_none() && glue::has_key(result, "distribution");
    // A sediment projection result: a "projection" mapping and no "distribution".
    const bool projection = !complete && !result.is_none() && is_mapping(lookup(result, "projection"));
    // A flood regulation result: a "flood" mapping and neither of the two.
    const bool flood = is_flood_result(result);
    // The optional `warnings`: a last sheet "提示" of a results workbook, the
    // covers' block of the others (over the result's own).
    nb::object warnings = warnings_of(payload);
    nb::object shown = nb::borrow(result);
    if (!warnings.is_none() && (projection || flood)) {
        shown = glue::checked(PyDict_New());
        if (PyDict_Merge(shown.ptr(), result.ptr(), 1) != 0) throw nb::python_error();
        if (PyDict_SetItemString(shown.ptr(), "warnings", warnings.ptr()) != 0) throw nb::python_error();
    }
    nb::object book = write_workbook(complete     ? with_warnings(complete_workbook(project_name, input, result), warnings)
                                     : projection ? projection_workbook(project_name, input, shown)
                                     : flood      ? flood_workbook(project_name, input, shown)
                                                  : with_warnings(legacy_workbook(project_name, input, result), warnings));
    nb::object content = imports().base64_b64encode(save_workbook(book)).attr("decode")("ascii");

    nb::dict answer;
    // The whole name, ending included, within the 255 bytes file systems allow.
    const char* ending = projection ? kProjectionFilenameEnding : flood ? kFloodFilenameEnding : kFilenameEnding;
    const Py_ssize_t budget = kMaxFilenameBytes - static_cast<Py_ssize_t>(std::string_view(ending).size());
    answer["filename"] = concat(safe_filename(project_name, budget), nb::str(ending));
    answer["media_type"] = kMediaType;
    answer["content_base64"] = content;
    return answer;
}

nb::object safe_filename(nb::handle name, Py_ssize_t max_bytes) {
    if (!PyUnicode_Check(name.ptr())) glue::raise_wrong_type("_safe_filename", "name", "str", name);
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

void register_export_workbook(nb::module_& m) {
    glue::add_functions(m, {
        glue::def<export_workbook>("_export_workbook",
                                   "Build the result workbook for an export payload and return it as a file record.",
                                   "payload"),
        glue::def<py_export_legacy_workbook>(
            "_export_legacy_workbook", "Build the short workbook of input parameters and a trap efficiency result.",
            "project_name", "input", "result"),
        glue::def<py_flatten>("_flatten", "Flatten a nested mapping into (dotted name, value) pairs.", "value",
                              glue::arg("prefix", "")),
        glue::def<py_safe_filename>(
            "_safe_filename",
            "Return name with \\ / : * ? < > | \", control and bidirectional characters replaced by '_', stripped, "
            "within 255 bytes of UTF-8; '未命名项目' if empty.",
            "name"),
    });
}

}  // namespace corvane
