// The result records of sediment_backend.models as the solver builds them:
// either as records (instances of the data classes) or straight as the
// mappings that dataclasses.asdict would make of them, for callers that want
// plain data and nothing else.
#pragma once

#include <glue/glue.hpp>

#include <numerics/fields.hpp>

#include <array>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

namespace result_records {
namespace nb = nanobind;

enum class Form { Record, Mapping };

// Collection passes while a long table is built find nothing to free (its
// objects are new and hold no cycles) yet cost a fifth of the time on a
// million rows: they pause for the build and resume as they were.
class CollectionPause {
public:
    CollectionPause() : was_enabled_(PyGC_Disable()) {}
    ~CollectionPause() {
        if (was_enabled_ != 0) PyGC_Enable();
    }
    CollectionPause(const CollectionPause&) = delete;
    CollectionPause& operator=(const CollectionPause&) = delete;

private:
    int was_enabled_;
};

// One record class and the names of its fields, in field order.
class RecordType {
public:
    // At module load. When the class is a frozen data class whose fields are
    // exactly `fields`, with object's own __new__ and no __post_init__, its
    // records are built without running __init__: object.__new__ and then
    // object.__setattr__ for each field, which is all the generated __init__
    // does. Any other class is called with keyword arguments. The references
    // are kept for the process's lifetime, like the modules they come from.
    template <std::size_t N>
    void load(nb::handle type, const std::array<const char*, N>& fields) {
        load(type, std::span<const char* const>(fields));
    }
    void load(nb::handle type, std::span<const char* const> fields) {
        type_ = type.inc_ref().ptr();
        const std::size_t n = fields.size();
        nb::object names = glue::checked(PyTuple_New(static_cast<Py_ssize_t>(n)));
        for (std::size_t i = 0; i < n; ++i) {
            PyObject* name = glue::checked(PyUnicode_InternFromString(fields[i])).release().ptr();
            PyTuple_SetItem(names.ptr(), static_cast<Py_ssize_t>(i), name);  // steals
        }
        names_ = names.release().ptr();
        direct_ = builds_directly(type, nb::borrow(names_));
        if (direct_) new_ = reinterpret_cast<newfunc>(PyType_GetSlot(&PyBaseObject_Type, Py_tp_new));
    }

    // The record class's fields are those of a record table, in its order.
    void load(nb::handle type, std::span<const sediment::fields::Field> table) {
        std::vector<const char*> keys;
        for (const sediment::fields::Field& field : table) keys.push_back(field.key);
        load(type, std::span<const char* const>(keys));
    }

    // The record or the mapping of these field values (one per field, in order).
    template <std::size_t N>
    nb::object make(Form form, const std::array<nb::object, N>& values) const {
        return make(form, std::span<const nb::object>(values));
    }
    nb::object make(Form form, std::span<const nb::object> values) const {
        const std::size_t N = values.size();
        if (static_cast<Py_ssize_t>(N) != PyTuple_Size(names_)) {
            throw std::logic_error("a record's values do not match its fields");
        }
        if (form == Form::Mapping) {
            nb::object mapping = glue::checked(PyDict_New());
            for (std::size_t i = 0; i < N; ++i) {
                if (PyDict_SetItem(mapping.ptr(), name(i), values[i].ptr()) != 0) throw nb::python_error();
            }
            return mapping;
        }
        if (direct_) {
            nb::object record = glue::checked(new_(reinterpret_cast<PyTypeObject*>(type_), empty_args(), nullptr));
            for (std::size_t i = 0; i < N; ++i) {
                if (PyObject_GenericSetAttr(record.ptr(), name(i), values[i].ptr()) != 0) throw nb::python_error();
            }
            return record;
        }
        // Keyword arguments only: the values in the order of the names.
        constexpr std::size_t kOnStack = 32;
        std::array<PyObject*, kOnStack> few{};
        std::vector<PyObject*> many(N > kOnStack ? N : 0);
        PyObject** args = N > kOnStack ? many.data() : few.data();
        for (std::size_t i = 0; i < N; ++i) args[i] = values[i].ptr();
        return glue::checked(PyObject_Vectorcall(type_, args, 0, names_));
    }

private:
    [[nodiscard]] PyObject* name(std::size_t i) const { return PyTuple_GetItem(names_, static_cast<Py_ssize_t>(i)); }

    static PyObject* empty_args() {
        static PyObject* empty = glue::checked(PyTuple_New(0)).release().ptr();  // lives for the process
        return empty;
    }

    static bool builds_directly(nb::handle type, nb::handle names) {
        nb::module_ dataclasses = nb::module_::import_("dataclasses");
        if (!nb::cast<bool>(dataclasses.attr("is_dataclass")(type))) return false;
        nb::object params = nb::getattr(type, "__dataclass_params__", nb::none());
        if (params.is_none() || !nb::cast<bool>(nb::getattr(params, "frozen", nb::bool_(false)))) return false;
        if (nb::hasattr(type, "__post_init__")) return false;
        nb::object object_type = nb::borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        if (!type.attr("__new__").is(object_type.attr("__new__"))) return false;
        nb::list declared;
        for (nb::handle field : dataclasses.attr("fields")(type)) declared.append(field.attr("name"));
        return nb::tuple(declared).equal(names);  // compares the texts
    }

    PyObject* type_ = nullptr;
    PyObject* names_ = nullptr;  // a tuple of interned texts
    newfunc new_ = nullptr;
    bool direct_ = false;
};

// A plain mapping of a table's fields to these values (one per field, in order).
template <std::size_t N>
nb::dict plain_mapping(std::span<const sediment::fields::Field> table, std::array<nb::object, N>&& values) {
    if (table.size() != N) throw std::logic_error("a mapping's values do not match its fields");
    nb::dict out;
    for (std::size_t i = 0; i < N; ++i) out[table[i].key] = std::move(values[i]);
    return out;
}

}  // namespace result_records
