// The warnings of a case: everything that changes how an answer is to be
// read, written once here and read by the operations' results, the covers of
// our workbooks, the results workbook's "提示" sheet and the summary. Each
// warning is {"code", "message"}; the message is a sentence with its numbers.
//
// The rules, in the order they are listed:
//   capacity_units        the curve's capacities do not match its areas (the unit check)
//   input_check_error,
//   input_check_warning   an issue of the full case's input check of that severity
//   trap_capacity_basis   the trap efficiency's capacity is not the capacity at the
//                         normal level (both values; the projection uses the latter)
//   start_above_normal    the flood's start level above the normal level
//   beyond_curve          a flood's peak storage above the curve's last point
//   overtopping           a flood's peak level above the crest
//   freeboard_low         a flood's freeboard below its requirement
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include <numerics/records/flood.hpp>
#include <workbook/report.hpp>

#include "operations.hpp"
#include "../plugin/plugin.hpp"
#include "../support/support.hpp"
#include "../workbooks/workbooks.hpp"

namespace corvane {
namespace {

namespace field = sediment::records::flood;

using glue::get_or_none;
using glue::is_mapping;

// A finite number, or nothing (None, text, booleans and what does not convert).
std::optional<double> number_in(nb::handle value) {
    const std::optional<double> number = plain_number(value);
    return number && std::isfinite(*number) ? number : std::nullopt;
}

std::optional<double> number_at(nb::handle container, const char* key) { return number_in(lookup(container, key)); }

std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

class Warnings {
public:
    void add(const char* code, std::string message) {
        if (!seen_.insert(std::string(code) + '\n' + message).second) return;
        nb::dict warning;
        warning["code"] = code;
        warning["message"] = nb::str(message.c_str(), message.size());
        list_.append(warning);
    }
    nb::list list() const { return list_; }

private:
    nb::list list_;
    std::set<std::string> seen_;
};

// The case's curve as the backend's record, or None when it does not make one.
nb::object curve_record(nb::handle input) {
    nb::object curve = lookup(input, "curve");
    if (!is_mapping(curve)) return nb::none();
    try {
        return imports().make_curve(lookup(curve, "elevation_m"), lookup(curve, "area_km2"),
                                    lookup(curve, "capacity_wan_m3"));
    } catch (const nb::python_error& error) {
        if (error.matches(PyExc_ValueError) || error.matches(PyExc_TypeError) || error.matches(PyExc_KeyError)) {
            return nb::none();
        }
        throw;
    }
}

void unit_check(Warnings& out, nb::handle record) {
    if (record.is_none()) return;
    for (nb::handle finding : imports().check_capacity_units(record)) {
        out.add("capacity_units", utf8_of(text_form(get_or_none(finding, "message"))));
    }
}

void input_check(Warnings& out, nb::handle full_result) {
    nb::object issues = lookup(lookup(full_result, "input_check"), "issues", nb::list());
    if (!PyList_Check(issues.ptr())) return;
    for (nb::handle issue : issues) {
        if (!is_mapping(issue)) continue;
        nb::object severity = get_or_none(issue, "severity");
        const bool error = glue::equals_text(severity, "error");
        if (!error && !glue::equals_text(severity, "warning")) continue;
        std::string message = error ? "输入检查错误（" : "输入检查警告（";
        message += utf8_of(text_form(get_or_none(issue, "section"))) + "）：" +
                   utf8_of(text_form(get_or_none(issue, "message")));
        out.add(error ? "input_check_error" : "input_check_warning", std::move(message));
    }
}

// The capacity at the normal level, read on the curve; nothing outside it.
std::optional<double> capacity_at(nb::handle record, double level) {
    if (record.is_none()) return std::nullopt;
    try {
        nb::object pair = imports().interpolate_curve(record, nb::float_(level));
        return number_in(pair[1]);
    } catch (const nb::python_error& error) {
        if (error.matches(PyExc_ValueError) || error.matches(PyExc_TypeError)) return std::nullopt;
        throw;
    }
}

void trap_basis(Warnings& out, nb::handle input, nb::handle record, nb::handle full_result, nb::handle projection) {
    nb::object detanor = lookup(input, "detanor");
    if (!is_mapping(detanor) || !glue::equals_text(method_name(detanor, "brune"), "brune")) return;
    // A trap efficiency that was not computed has no basis to speak of.
    nb::object component = lookup(full_result, "detanor");
    if (is_mapping(component) && !glue::equals_text(get_or_none(component, "status"), "ok")) return;
    const std::optional<double> basis = number_at(detanor, "reservoir_capacity_wan_m3");
    const std::optional<double> level = number_at(lookup(input, "distribution"), "normal_level_m");
    if (!basis || !level || *basis <= 0) return;
    const std::optional<double> initial = capacity_at(record, *level);
    if (!initial || std::fabs(*basis - *initial) <= 1e-4 * std::max(std::fabs(*initial), 1.0)) return;
    std::string message = "拦沙效率按库容 " + fixed(*basis, 2) + " 万m³ 计算，与正常蓄水位 " + fixed(*level, 3) +
                          " m 处的初始库容 " + fixed(*initial, 2) + " 万m³ 不同；淤积预测按正常蓄水位处的初始库容计算";
    const std::optional<double> full = number_at(lookup(full_result, "detanor"), "efficiency");
    std::optional<double> first;
    nb::object rows = list_of(projection, "rows");
    if (PyObject_Size(rows.ptr()) > 0) first = number_at(glue::checked(PySequence_GetItem(rows.ptr(), 0)), "trap_efficiency");
    glue::check_python_error();
    if (full && first) {
        message += "（完整计算拦沙效率 " + fixed(*full * 100, 2) + " %，淤积预测首年 " + fixed(*first * 100, 2) + " %）";
    } else if (full) {
        message += "（完整计算拦沙效率 " + fixed(*full * 100, 2) + " %）";
    } else if (first) {
        message += "（淤积预测首年拦沙效率 " + fixed(*first * 100, 2) + " %）";
    }
    out.add("trap_capacity_basis", message + "。");
}

// The requirement of a flood's freeboard: its result's, else its input's (by name).
std::optional<double> required_freeboard(nb::handle flood, nb::handle given) {
    if (auto required = number_at(flood, field::kRequirement.key)) return required;
    for (nb::handle entry : list_of(given, field::kFloods.key)) {
        if (is_mapping(entry) &&
            glue::equal(get_or_none(entry, field::kName.key), get_or_none(flood, field::kFloodName.key))) {
            return number_at(entry, field::kRequiredFreeboard.key);
        }
    }
    return std::nullopt;
}

// The warnings of one routed flood; `when` says on which curve ("" today, "第10年" …).
void flood_checks(Warnings& out, nb::handle flood, nb::handle given, std::optional<double> crest,
                  std::optional<double> top, const std::string& when) {
    if (!is_mapping(flood)) return;
    const std::string name = "“" + utf8_of(text_form(get_or_none(flood, field::kFloodName.key))) + "”" + when;
    const std::optional<double> peak = number_at(flood, field::kPeakLevel.key);
    const std::string peak_label = field::kPeakLevel.label;
    nb::object status = get_or_none(flood, field::kStatus.key);
    if (glue::equals_text(status, "beyond_curve") && peak) {
        out.add("beyond_curve", "洪水" + name + peak_label + " " + fixed(*peak, 3) + " m 超出库容曲线" +
                                    (top ? "最高点 " + fixed(*top, 3) + " m" : std::string()) + "，为沿曲线末段外延的值。");
    }
    nb::object overtopping = get_or_none(flood, field::kOvertopping.key);
    const bool over = overtopping.ptr() == Py_True ||
                      (overtopping.is_none() && peak && crest && *peak > *crest);
    if (over && peak && crest) {
        out.add("overtopping", "洪水" + name + peak_label + " " + fixed(*peak, 3) + " m 高于" +
                                   field::kCrestLevel.label + " " + fixed(*crest, 3) + " m，漫顶。");
    }
    const std::optional<double> freeboard = number_at(flood, field::kFreeboard.key);
    const std::optional<double> required = required_freeboard(flood, given);
    nb::object ok = get_or_none(flood, field::kFreeboardOk.key);
    const bool low = ok.ptr() == Py_False || (ok.is_none() && freeboard && required && *freeboard < *required);
    if (low && freeboard && required) {
        out.add("freeboard_low", "洪水" + name + field::kFreeboard.label + " " + fixed(*freeboard, 2) + " m 小于要求的 " +
                                     fixed(*required, 2) + " m。");
    }
}

void flood_warnings(Warnings& out, nb::handle input, nb::handle regulation, nb::handle projection) {
    nb::object given = lookup(input, "flood");
    if (!is_mapping(given)) return;
    const std::optional<double> start = number_at(given, field::kStartLevel.key);
    const std::optional<double> normal = number_at(lookup(input, "distribution"), "normal_level_m");
    if (start && normal && *start > *normal) {
        out.add("start_above_normal",
                field::kStartLevel.label + (" " + fixed(*start, 3)) + " m 高于正常蓄水位 " + fixed(*normal, 3) + " m。");
    }
    nb::object routed = lookup(regulation, "flood");
    std::optional<double> crest = number_at(routed, field::kCrestLevel.key);
    if (!crest) crest = number_at(given, field::kCrestLevel.key);
    std::optional<double> top;
    nb::object levels = lookup(lookup(input, "curve"), "elevation_m");
    if (glue::is_list_or_tuple(levels) && PyObject_Size(levels.ptr()) > 0) {
        top = number_in(glue::checked(PySequence_GetItem(levels.ptr(), PyObject_Size(levels.ptr()) - 1)));
    }
    glue::check_python_error();
    for (nb::handle flood : list_of(routed, field::kRoutedFloods.key)) flood_checks(out, flood, given, crest, top, "");
    // On the sedimented curves (year 0 is today's curve): the first year of each finding.
    nb::object by_year = lookup(projection, "projection");
    std::set<std::string> found;
    for (nb::handle year : list_of(by_year.is_none() ? nb::borrow(projection) : by_year, "flood")) {
        if (!is_mapping(year)) continue;
        const std::optional<double> number = number_at(year, "year");
        if (number && *number == 0) continue;
        const std::string when = "在第" + utf8_of(text_form(get_or_none(year, "year"))) + "年";
        for (nb::handle flood : list_of(year, "floods")) {
            Warnings probe;
            flood_checks(probe, flood, given, crest, std::nullopt, when);
            for (nb::handle w : probe.list()) {
                const std::string code = utf8_of(get_or_none(w, "code"));
                if (!found.insert(code + '\n' + utf8_of(text_form(get_or_none(flood, field::kFloodName.key)))).second) continue;
                out.add(code.c_str(), utf8_of(get_or_none(w, "message")));
            }
        }
    }
}

// The user's words for a status code; anything else as its text.
nb::object py_status_text(nb::handle code) {
    if (PyUnicode_Check(code.ptr())) {
        if (const char* text = workbook::report::status_text(utf8_of(code))) return nb::str(text);
    }
    return code.is_none() ? nb::str("未知") : text_form(code);
}

nb::object py_case_warnings(nb::handle input, nb::handle full_result, nb::handle regulation, nb::handle projection) {
    return case_warnings(input, full_result, regulation, projection);
}

}  // namespace

nb::list case_warnings(nb::handle input, nb::handle full_result, nb::handle regulation, nb::handle projection) {
    Warnings out;
    nb::object record = curve_record(input);
    unit_check(out, record);
    input_check(out, full_result);
    trap_basis(out, input, record, full_result, lookup(projection, "projection").is_none() ? nb::borrow(projection)
                                                                                         : lookup(projection, "projection"));
    flood_warnings(out, input, regulation, projection);
    return out.list();
}

void register_case_warnings(nb::module_& m) {
    glue::add_functions(m, {
        glue::def<py_status_text>("_status_text", "A status or severity code in the user's words.", "code"),
        glue::def<py_case_warnings>("_case_warnings",
                                    "The warnings of a case: a list of {code, message}, from its input and the "
                                    "results given (the full case, the flood regulation, the projection).",
                                    "input", glue::arg("result", glue::none_default),
                                    glue::arg("regulation", glue::none_default),
                                    glue::arg("projection", glue::none_default)),
    });
}

}  // namespace corvane
