// The export operation, the legacy workbook and _flatten.
#include <algorithm>
#include <string_view>
#include <vector>

#include <workbook/report.hpp>

#include "corvane.hpp"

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
    });
}

}  // namespace corvane
