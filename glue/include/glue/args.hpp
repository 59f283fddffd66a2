// Module-level functions and methods with CPython's own argument parsing.
//
// Public functions are registered as plain CPython functions (METH_VARARGS |
// METH_KEYWORDS) parsed by PyArg_ParseTupleAndKeywords, so that their
// TypeError wording for wrong arity, unknown or duplicate keywords, and their
// __doc__, are exactly what the host's own C functions give. Each one also
// carries a text signature, so that inspect.signature() and help() show its
// parameters and defaults.
//
// A table entry names the body, the Python name, the docstring and the
// parameters; the parse format comes from the body's C++ parameter types:
//
//     nb::object py_scaled(nb::handle values, glue::Text unit, double factor, bool strict);
//     glue::add_functions(m, {
//         glue::def<py_scaled>("scaled", "Return ...", "values", "unit", glue::arg("factor", 1.0),
//                              glue::arg("strict", false)),
//     });
//
// gives the format "OU|dp:scaled" and the signature
// "(values, unit, factor=1.0, strict=False)".
//
//     C++ parameter   format   receives
//     nb::handle      O        any object
//     double          d        a float, or what has __float__ or __index__
//     bool            p        the truth value of any object
//     const char*     s        a str, as UTF-8 without NULs
//     glue::Bytes     S        a bytes object (or subclass)
//     glue::Text      U        a str object (or subclass)
//
// The first parameter with a default starts the optional tail ("|"). A
// double or bool parameter left out takes its default; an object parameter
// left out is None when its default is None and null otherwise, and the body
// decides. A method's body takes the object it is called on first.
//
// Body names: the C++ function of the Python name (without a leading
// underscore) when its parameters are already the argument types, otherwise
// an adaptor py_<name> beside the table.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "exit_gate.hpp"

namespace glue {
namespace nb = nanobind;

// Arguments whose type CPython's parser checks: a bytes ("S") or a str ("U").
struct Bytes {
    PyObject* ptr;
    operator nb::handle() const { return ptr; }
};
struct Text {
    PyObject* ptr;
    operator nb::handle() const { return ptr; }
};

// Runs a body at the C boundary, as an entry point (see exit_gate.hpp): a C++
// exception becomes the pending Python error and null. The body returns the
// new reference's owner. Not noexcept: a thread ended by the interpreter must
// be able to unwind.
template <typename Body>
PyObject* guarded(Body&& body) {
    Entry entry;
    try {
        return body().release().ptr();
    } catch (const ForcedUnwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// None, as a parameter's default.
struct NoneDefault {};
inline constexpr NoneDefault none_default{};

// One parameter: its keyword name and, when it is optional, its default as
// the signature shows it (and, for a number or a flag, as the body receives it).
struct Param {
    const char* name;
    std::string default_text;  // empty: required
    double number = 0.0;
    bool is_none = false;

    // A plain name is a required parameter.
    Param(const char* parameter_name) : name(parameter_name) {}
    Param(const char* parameter_name, std::string text, double value = 0.0, bool none = false)
        : name(parameter_name), default_text(std::move(text)), number(value), is_none(none) {}
};

namespace detail {

// The shortest text that reads back as the same float, as Python's repr().
inline std::string float_text(double value) {
    char buffer[32];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc() ? end : buffer);
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

}  // namespace detail

// Optional parameters, by the type of their default.
inline Param arg(const char* name, double fallback) { return {name, detail::float_text(fallback), fallback}; }
inline Param arg(const char* name, bool fallback) { return {name, fallback ? "True" : "False", fallback ? 1.0 : 0.0}; }
inline Param arg(const char* name, long long fallback) {
    return {name, std::to_string(fallback), static_cast<double>(fallback)};
}
inline Param arg(const char* name, NoneDefault) { return {name, "None", 0.0, true}; }
// A str default (plain text without quotes or backslashes).
inline Param arg(const char* name, const char* fallback) { return {name, std::string("'") + fallback + "'"}; }

namespace detail {

template <typename T>
struct Format;

// Object arguments: null when left out, unless the default is None.
template <typename T, char Code>
struct ObjectFormat {
    static constexpr char code = Code;
    using Slot = PyObject*;
    static Slot initial(const Param& p) { return p.is_none ? Py_None : nullptr; }
    static T value(Slot s) { return T{s}; }
};
template <>
struct Format<nb::handle> : ObjectFormat<nb::handle, 'O'> {};
template <>
struct Format<Bytes> : ObjectFormat<Bytes, 'S'> {};
template <>
struct Format<Text> : ObjectFormat<Text, 'U'> {};
template <>
struct Format<double> {
    static constexpr char code = 'd';
    using Slot = double;
    static Slot initial(const Param& p) { return p.number; }
    static double value(Slot s) { return s; }
};
template <>
struct Format<bool> {
    static constexpr char code = 'p';
    using Slot = int;
    static Slot initial(const Param& p) { return p.number != 0.0 ? 1 : 0; }
    static bool value(Slot s) { return s != 0; }
};
template <>
struct Format<const char*> {
    static constexpr char code = 's';
    using Slot = const char*;
    static Slot initial(const Param&) { return nullptr; }
    static const char* value(Slot s) { return s; }
};

// What the parser needs for one registered body. Made on its first
// registration and never changed: the function objects point at its doc.
struct Parsing {
    std::string format;
    std::vector<const char*> keywords;  // null-terminated
    std::vector<Param> params;
    std::string doc;  // text signature, then the docstring
};

// One per body.
template <auto Body>
Parsing& parsing() {
    static Parsing p;
    return p;
}

template <typename F>
struct Signature;
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
    using Result = R;
    using Args = std::tuple<A...>;
};
template <typename R, typename... A>
struct Signature<R (*)(A...) noexcept> : Signature<R (*)(A...)> {};

template <typename T>
struct Drop;  // the argument types after a method's object
template <typename First, typename... Rest>
struct Drop<std::tuple<First, Rest...>> {
    using Args = std::tuple<Rest...>;
};

template <typename R, typename Call>
nb::object result_of(Call&& call) {
    if constexpr (std::is_void_v<R>) {
        call();
        return nb::none();
    } else {
        return nb::object(call());
    }
}

template <typename... A>
std::string format_of(const std::vector<Param>& params, const char* name) {
    constexpr char codes[] = {Format<A>::code..., '\0'};
    std::string format;
    bool optional = false;
    for (std::size_t i = 0; i < sizeof...(A); ++i) {
        if (!optional && !params[i].default_text.empty()) {
            format += '|';
            optional = true;
        }
        format += codes[i];
    }
    return format + ':' + name;
}

inline std::string text_signature(const char* name, const char* self, const std::vector<Param>& params,
                                  bool positional_only) {
    std::string text = std::string(name) + '(' + self;
    for (const Param& p : params) {
        text += ", ";
        text += p.name;
        if (!p.default_text.empty()) text += '=' + p.default_text;
    }
    if (positional_only) text += ", /";
    return text + ")\n--\n\n";
}

template <auto Body, typename... A>
void prepare(std::tuple<A...>*, const char* name, const char* self, const char* doc, std::vector<Param> params) {
    Parsing& p = parsing<Body>();
    if (!p.doc.empty()) return;
    p.format = format_of<A...>(params, name);
    for (const Param& param : params) p.keywords.push_back(param.name);
    p.keywords.push_back(nullptr);
    p.doc = text_signature(name, self, params, false) + (doc != nullptr ? doc : "");
    p.params = std::move(params);
}

template <auto Body, typename Object, typename... A, std::size_t... I>
nb::object call_parsed(std::tuple<A...>*, std::index_sequence<I...>, Object* self, PyObject* args,
                       PyObject* kwargs) {
    using R = typename Signature<decltype(Body)>::Result;
    const Parsing& p = parsing<Body>();
    std::tuple<typename Format<A>::Slot...> slots{Format<A>::initial(p.params[I])...};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, p.format.c_str(), const_cast<char**>(p.keywords.data()),
                                     &std::get<I>(slots)...)) {
        throw nb::python_error();
    }
    if constexpr (std::is_void_v<Object>) {
        return result_of<R>([&] { return Body(Format<A>::value(std::get<I>(slots))...); });
    } else {
        return result_of<R>([&] { return Body(self, Format<A>::value(std::get<I>(slots))...); });
    }
}

// METH_VARARGS | METH_KEYWORDS: a method's body takes the object first.
template <auto Body, bool IsMethod>
PyObject* keywords_trampoline(PyObject* self, PyObject* args, PyObject* kwargs) {
    using All = typename Signature<decltype(Body)>::Args;
    if constexpr (IsMethod) {
        using Object = std::remove_pointer_t<std::tuple_element_t<0, All>>;
        using Args = typename Drop<All>::Args;
        return guarded([&] {
            return call_parsed<Body, Object>(static_cast<Args*>(nullptr),
                                             std::make_index_sequence<std::tuple_size_v<Args>>(),
                                             reinterpret_cast<Object*>(self), args, kwargs);
        });
    } else {
        return guarded([&] {
            return call_parsed<Body, void>(static_cast<All*>(nullptr),
                                           std::make_index_sequence<std::tuple_size_v<All>>(), nullptr, args, kwargs);
        });
    }
}

// METH_NOARGS and METH_O: the body takes the object (for a method) and then
// the argument (for METH_O).
template <auto Body, bool IsMethod>
PyObject* positional_trampoline(PyObject* self, PyObject* argument) {
    using R = typename Signature<decltype(Body)>::Result;
    using All = typename Signature<decltype(Body)>::Args;
    constexpr std::size_t arguments = std::tuple_size_v<All> - (IsMethod ? 1 : 0);
    return guarded([&] {
        return result_of<R>([&] {
            if constexpr (IsMethod) {
                auto* object = reinterpret_cast<std::remove_pointer_t<std::tuple_element_t<0, All>>*>(self);
                if constexpr (arguments == 0) {
                    return Body(object);
                } else {
                    return Body(object, nb::handle(argument));
                }
            } else if constexpr (arguments == 0) {
                return Body();
            } else {
                return Body(nb::handle(argument));
            }
        });
    });
}

template <typename F>
PyCFunction as_c_function(F* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Text signature and docstring of a METH_NOARGS or METH_O entry, kept per body.
template <auto Body>
const char* fixed_doc(const char* name, const char* self, const char* doc, std::vector<Param> params) {
    Parsing& p = parsing<Body>();
    if (p.doc.empty()) p.doc = text_signature(name, self, params, true) + (doc != nullptr ? doc : "");
    return p.doc.c_str();
}

}  // namespace detail

// The method-table entry of a module-level function parsed by keywords.
template <auto Body, typename... P>
PyMethodDef def(const char* name, const char* doc, P&&... params) {
    using Args = typename detail::Signature<decltype(Body)>::Args;
    static_assert(sizeof...(P) == std::tuple_size_v<Args> && sizeof...(P) > 0, "one name per argument of the body");
    detail::prepare<Body>(static_cast<Args*>(nullptr), name, "$module", doc, {Param(std::forward<P>(params))...});
    return PyMethodDef{name, detail::as_c_function(detail::keywords_trampoline<Body, false>), METH_VARARGS | METH_KEYWORDS,
                       detail::parsing<Body>().doc.c_str()};
}

// The same for a method: the body takes the object it is called on first.
template <auto Body, typename... P>
PyMethodDef method(const char* name, const char* doc, P&&... params) {
    using Args = typename detail::Drop<typename detail::Signature<decltype(Body)>::Args>::Args;
    static_assert(sizeof...(P) == std::tuple_size_v<Args> && sizeof...(P) > 0, "one name per argument of the body");
    detail::prepare<Body>(static_cast<Args*>(nullptr), name, "$self", doc, {Param(std::forward<P>(params))...});
    return PyMethodDef{name, detail::as_c_function(detail::keywords_trampoline<Body, true>), METH_VARARGS | METH_KEYWORDS,
                       detail::parsing<Body>().doc.c_str()};
}

// A module-level function without arguments (METH_NOARGS).
template <auto Body>
PyMethodDef def_noargs(const char* name, const char* doc) {
    return PyMethodDef{name, detail::as_c_function(detail::positional_trampoline<Body, false>), METH_NOARGS,
                       detail::fixed_doc<Body>(name, "$module", doc, {})};
}

// A method without arguments (METH_NOARGS); the body takes the object.
template <auto Body>
PyMethodDef method_noargs(const char* name, const char* doc) {
    return PyMethodDef{name, detail::as_c_function(detail::positional_trampoline<Body, true>), METH_NOARGS,
                       detail::fixed_doc<Body>(name, "$self", doc, {})};
}

// A method of one positional-only argument (METH_O); the body takes the
// object and the argument.
template <auto Body>
PyMethodDef method_single(const char* name, const char* doc, const char* parameter) {
    return PyMethodDef{name, detail::as_c_function(detail::positional_trampoline<Body, true>), METH_O,
                       detail::fixed_doc<Body>(name, "$self", doc, {Param(parameter)})};
}

// The entry that ends a static method table (of a type).
constexpr PyMethodDef end_of_table() { return PyMethodDef{nullptr, nullptr, 0, nullptr}; }

// Adds functions to a module. Their table lives for the process: each
// function object keeps pointing into it.
inline void add_functions(nb::module_& module, std::initializer_list<PyMethodDef> functions) {
    auto* table = new PyMethodDef[functions.size() + 1];
    std::copy(functions.begin(), functions.end(), table);
    table[functions.size()] = end_of_table();
    if (PyModule_AddFunctions(module.ptr(), table) != 0) throw nb::python_error();
}

}  // namespace glue
