// Plain-data conversion: record mapping and _json_compatible.
#include <vector>

#include "support.hpp"
#include "../plugin/plugin.hpp"

namespace corvane {
namespace {

// Plain data never nests deeply; a self-referencing or absurdly deep value
// raises RecursionError at this depth. The conversion keeps its own stack of
// open containers instead of recursing, so the thread's C stack size never
// matters.
constexpr std::size_t kMaxDepth = 1000;

enum class Kind { Mapping, Sequence, Leaf };

Kind kind_of(nb::handle value) {
    // Exact built-in types first: they decide without the abstract-class check.
    PyObject* p = value.ptr();
    if (PyDict_CheckExact(p)) return Kind::Mapping;
    if (PyList_CheckExact(p) || PyTuple_CheckExact(p)) return Kind::Sequence;
    if (PyFloat_CheckExact(p) || PyLong_CheckExact(p) || PyUnicode_CheckExact(p) || PyBool_Check(p) || p == Py_None) {
        return Kind::Leaf;
    }
    if (glue::is_mapping(value)) return Kind::Mapping;
    if (glue::is_list_or_tuple(value)) return Kind::Sequence;
    return Kind::Leaf;
}

// One container being converted: a snapshot of its entries (the (key, item)
// pairs of a mapping, the elements of a list or tuple), so that user code run
// by a conversion (str() of a key) cannot change what is being iterated.
struct Open {
    Kind kind;
    nb::object entries;  // a list
    Py_ssize_t size = 0;
    Py_ssize_t next = 0;
    nb::object result;  // the new dict or list
    nb::object key;     // text key awaiting the converted item (mappings)
};

Open open_container(nb::handle value, Kind kind) {
    Open open{kind, {}, 0, 0, {}, {}};
    if (kind == Kind::Mapping) {
        open.entries = PyDict_CheckExact(value.ptr())
                           ? glue::checked(PyDict_Items(value.ptr()))
                           : glue::new_list(glue::checked(PyObject_CallMethod(value.ptr(), "items", nullptr)));
        open.result = glue::checked(PyDict_New());
    } else {
        open.entries = glue::new_list(value);
        open.result = glue::checked(PyList_New(0));
    }
    open.size = PyList_Size(open.entries.ptr());
    if (open.size < 0) throw nb::python_error();
    return open;
}

nb::object text_key(nb::handle key) {
    if (PyUnicode_CheckExact(key.ptr())) return nb::borrow(key);
    return glue::host_str(key);
}

// Stores a converted item into its container: under the pending key of a
// mapping (a later equal key replaces the entry) or at the end of a list.
void store(Open& into, nb::handle item) {
    if (into.kind == Kind::Mapping) {
        if (PyDict_SetItem(into.result.ptr(), into.key.ptr(), item.ptr()) != 0) throw nb::python_error();
        into.key = nb::object();
    } else if (PyList_Append(into.result.ptr(), item.ptr()) != 0) {
        throw nb::python_error();
    }
}

nb::object convert(nb::handle value) {
    const Kind top = kind_of(value);
    if (top == Kind::Leaf) return nb::borrow(value);
    std::vector<Open> stack;
    stack.push_back(open_container(value, top));
    for (;;) {
        Open& current = stack.back();
        if (current.next == current.size) {
            nb::object done = std::move(current.result);
            stack.pop_back();
            if (stack.empty()) return done;
            store(stack.back(), done);
            continue;
        }
        nb::handle entry = PyList_GetItem(current.entries.ptr(), current.next++);  // borrowed from the snapshot
        nb::object item;
        if (current.kind == Kind::Mapping) {
            current.key = text_key(glue::checked(PySequence_GetItem(entry.ptr(), 0)));
            item = glue::checked(PySequence_GetItem(entry.ptr(), 1));
        } else {
            item = nb::borrow(entry);
        }
        const Kind kind = kind_of(item);
        if (kind == Kind::Leaf) {
            store(current, item);
            continue;
        }
        if (stack.size() >= kMaxDepth) {
            glue::raise(PyExc_RecursionError, "maximum nesting depth exceeded while converting to plain data");
        }
        stack.push_back(open_container(item, kind));  // may move `current`; not used after this
    }
}

}  // namespace

nb::object record_mapping(nb::handle record) { return imports().dataclasses_asdict(record); }

nb::object json_compatible(nb::handle value) { return convert(value); }

void register_plain_data(nb::module_& m) {
    glue::add_functions(m, {
        glue::def<json_compatible>(
            "_json_compatible", "Mappings to dicts with str keys, lists and tuples to lists, anything else unchanged.",
            "value"),
    });
}

nb::object plain_record(nb::handle record) { return json_compatible(record_mapping(record)); }

}  // namespace corvane
