// The export operation, the legacy workbook and _flatten.
#include <algorithm>
#include <string_view>
#include <vector>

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
void flatten_into(nb::handle out, nb::handle value, nb::handle prefix) {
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
    }
}

nb::object curve_source(nb::handle input) {
    nb::object imported = lookup(input, "imported_dataset");
    return is_mapping(imported) ? imported : nb::borrow(input);
}

void write_curve_sheet(nb::handle workbook, const CurveColumns& curve) {
    RowWriter sheet(new_sheet(workbook, "库容曲线"));
    sheet.append({nb::str("Z"), nb::str("A"), nb::str("V")});
    for (Py_ssize_t i = 0; i < curve.length; ++i) {
        nb::object zi = checked(PySequence_GetItem(curve.elevation.ptr(), i));
        nb::object ai = checked(PySequence_GetItem(curve.area.ptr(), i));
        nb::object vi = checked(PySequence_GetItem(curve.capacity.ptr(), i));
        sheet.append({zi, ai, vi});
    }
}

nb::object py_export_legacy_workbook(glue::Text project_name, nb::handle input, nb::handle result) {
    return export_legacy_workbook(project_name, input, result);
}

// The prefix is null when not given.
nb::object py_flatten(nb::handle value, glue::Text prefix) {
    return flatten(value, prefix.ptr != nullptr ? nb::handle(prefix) : nb::handle(nb::str("")));
}

}  // namespace

nb::object flatten(nb::handle value, nb::handle prefix) {
    nb::object out = checked(PyList_New(0));
    flatten_into(out, value, prefix);
    return out;
}

nb::object export_legacy_workbook(nb::handle project_name, nb::handle input, nb::handle result) {
    // Every sheet's size is known before the first cell is written.
    nb::object curve = lookup(curve_source(input), "curve");
    const bool has_curve = is_mapping(curve);
    CurveColumns columns;
    if (has_curve) {
        columns = curve_columns(curve);
        check_sheet_rows("库容曲线", columns.length);
    }
    nb::object pairs = flatten(input, nb::str(""));
    check_sheet_rows("计算参数", PyList_Size(pairs.ptr()));

    nb::object workbook = imports().openpyxl_workbook();
    RowWriter cover(workbook.attr("active"));
    cover.sheet().attr("title") = "项目说明";
    cover.append({nb::str("水库淤积计算成果")});
    cover.append({nb::str("项目名称"), project_name});
    cover.append({nb::str("模块版本"), nb::str(kModuleVersion)});
    cover.append({nb::str("说明"), nb::str("本表导出平台工作区当前输入与拦沙效率结果。")});

    RowWriter parameters(new_sheet(workbook, "计算参数"));
    parameters.append({nb::str("参数"), nb::str("数值")});
    for (nb::handle pair : pairs) parameters.append({PyTuple_GetItem(pair.ptr(), 0), PyTuple_GetItem(pair.ptr(), 1)});

    if (has_curve) write_curve_sheet(workbook, columns);

    RowWriter results(new_sheet(workbook, "计算结果"));
    results.append({nb::str("指标"), nb::str("结果")});
    if (is_mapping(result)) {
        results.append({nb::str("计算方法"), get_or_none(result, "method")});
        results.append({nb::str("拦沙效率(%)"), percent(get_or_none(result, "efficiency"))});
    }
    style_workbook(workbook, nb::str(kHeaderColour));
    return workbook;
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
    nb::object workbook = complete     ? export_complete_workbook(project_name, input, result)
                          : projection ? export_projection_workbook(project_name, input, result)
                                       : export_legacy_workbook(project_name, input, result);
    const Imports& im = imports();
    nb::object buffer = im.io_bytesio();
    workbook.attr("save")(buffer);
    nb::object content = im.base64_b64encode(buffer.attr("getvalue")()).attr("decode")("ascii");

    nb::dict answer;
    // The whole name, ending included, within the 255 bytes file systems allow.
    const char* ending = projection ? kProjectionFilenameEnding : kFilenameEnding;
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
