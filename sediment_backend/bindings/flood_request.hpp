// A case's "flood" mapping read into the numerics' flood request, once, by
// the descriptions of its records (numerics/records/flood.hpp): the flood
// module's functions and the plug-in's flood operation both read it here.
// Only the form of each value is checked (numbers, lists, mappings, names a
// workbook can hold); the values' rules are the numerics' (check_flood_request).
#pragma once

#include <glue/glue.hpp>
#include <glue/numpy.hpp>

#include <numerics/errors.hpp>
#include <numerics/flood.hpp>
#include <numerics/records/flood.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace flood_request {
namespace nb = nanobind;
namespace field = sediment::records::flood;
using sediment::fields::Field;
using sediment::fields::named;

// The case's field that holds the mapping, as the messages name it.
inline constexpr const char* kFloodMapping = "调洪计算参数（flood）";

// The field's value in a mapping (None when it lacks it); every source here
// has been checked to be a mapping.
inline nb::object value_of(nb::handle mapping, const Field& f) { return glue::get_or_none(mapping, f.key); }

// The host's float(value); a refusal names the field after `prefix`, and
// the value's position in its list when `item` (from 1) is given.
inline double number_of(nb::handle value, const std::string& prefix, const Field& f, std::size_t item = 0) {
    if (PyFloat_CheckExact(value.ptr())) return PyFloat_AsDouble(value.ptr());
    try {
        return glue::host_float(value);
    } catch (const nb::python_error& error) {
        if (!glue::fields::is_conversion_error(error)) throw;
        const std::string position = item == 0 ? "" : "第" + std::to_string(item) + "个值";
        glue::raise_from(PyExc_ValueError, prefix + named(f) + position + glue::fields::kNotANumber, error);
    }
}

inline std::optional<double> optional_number(nb::handle source, const Field& f, const std::string& prefix = "") {
    nb::object value = value_of(source, f);
    if (glue::fields::is_absent(value)) return std::nullopt;
    return number_of(value, prefix, f);
}

inline double required_number(nb::handle source, const Field& f) {
    if (std::optional<double> value = optional_number(source, f)) return *value;
    glue::raise(PyExc_ValueError, "调洪计算缺少" + named(f) + "。");
}

inline bool is_sequence(nb::handle value) {
    return PySequence_Check(value.ptr()) != 0 && !PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()) &&
           !PyByteArray_Check(value.ptr()) && !glue::is_mapping(value);
}

using Float64Column = nb::ndarray<const double, nb::ndim<1>, nb::device::cpu>;

// A column of numbers; an absent key is an empty column, which the value
// checks refuse where a column is required. A one-dimensional float64 array
// is read as it is (its values are the numbers float() would give).
inline std::vector<double> number_column(nb::handle source, const Field& f, const std::string& owner) {
    nb::object value = value_of(source, f);
    std::vector<double> out;
    if (value.is_none()) return out;
    if (Float64Column array; nb::try_cast(value, array, false)) {
        const auto view = array.view();
        out.resize(view.shape(0));
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = view(i);
        return out;
    }
    if (!is_sequence(value)) glue::raise(PyExc_ValueError, owner + named(f) + "必须为数值列表。");
    for (nb::handle item : glue::new_list(value)) {
        out.push_back(number_of(item, owner, f, out.size() + 1));
    }
    return out;
}

inline nb::object optional_mapping(nb::handle source, const Field& f) {
    nb::object value = value_of(source, f);
    if (value.is_none()) return value;
    if (!glue::is_mapping(value)) glue::raise(PyExc_ValueError, named(f) + "必须为对象（映射）。");
    return value;
}

// A flood's name heads its sheet, its columns and its messages: a control
// character (NUL among them, which C text would end at) or a character no
// workbook can hold (a lone surrogate, U+FFFE, U+FFFF) is refused here, where
// the name comes in, rather than cut, mangled or refused in English later.
inline void check_name_characters(nb::handle text, const std::string& position) {
    const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    if (length < 0) throw nb::python_error();
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), i);
        if (c == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw nb::python_error();
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            glue::raise(PyExc_ValueError, position + "的" + named(field::kName) + "含有控制字符，请删除后再计算。");
        }
        if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) {
            glue::raise(PyExc_ValueError, position + "的" + named(field::kName) +
                                              "含有无效字符（孤立的代理项或U+FFFE、U+FFFF），请删除后再计算。");
        }
    }
}

inline sediment::FloodHydrograph read_hydrograph(nb::handle item, std::size_t index) {
    const std::string position = "第" + std::to_string(index + 1) + "场洪水";
    if (!glue::is_mapping(item)) {
        glue::raise(PyExc_ValueError, position + "（" + field::kFloods.key + "）必须为包含" + named(field::kName) + "与" +
                                          named(field::kInflow) + "的对象。");
    }
    sediment::FloodHydrograph out;
    nb::object name = value_of(item, field::kName);
    if (!name.is_none()) {
        nb::object text;
        try {
            text = glue::host_str(name);
        } catch (const nb::python_error& error) {
            // The one plain value without a text form: an integer of more digits than the host writes.
            if (!PyLong_Check(name.ptr()) || !error.matches(PyExc_ValueError)) throw;
            glue::raise_from(PyExc_ValueError, position + "的" + named(field::kName) + "是位数过多的整数，请改为文字。",
                             error);
        }
        check_name_characters(text, position);
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (utf8 == nullptr) throw nb::python_error();
        out.name.assign(utf8, static_cast<std::size_t>(size));
    }
    const std::string owner = out.name.empty() ? position + "的" : "洪水“" + out.name + "”的";
    out.inflow_m3_s = number_column(item, field::kInflow, owner);
    out.time_step_h = optional_number(item, field::kTimeStep, owner);
    out.required_freeboard_m = optional_number(item, field::kRequiredFreeboard, owner);
    return out;
}

// The whole mapping read into C++ values; the value checks come after.
inline sediment::FloodRequest read_request(nb::handle flood) {
    if (!glue::is_mapping(flood)) glue::raise(PyExc_TypeError, std::string(kFloodMapping) + "必须为对象（映射）。");
    sediment::FloodRequest r;
    r.start_level_m = required_number(flood, field::kStartLevel);
    r.time_step_h = required_number(flood, field::kTimeStep);
    r.crest_level_m = optional_number(flood, field::kCrestLevel);
    nb::object curve = optional_mapping(flood, field::kDischargeCurve);
    if (curve.is_none()) glue::raise(PyExc_ValueError, "调洪计算缺少" + named(field::kDischargeCurve) + "。");
    const std::string curve_owner = named(field::kDischargeCurve) + "的";
    r.discharge_level_m = number_column(curve, field::kLevel, curve_owner);
    r.discharge_m3_s = number_column(curve, field::kDischarge, curve_owner);
    if (nb::object bands = optional_mapping(flood, field::kControlBands); !bands.is_none()) {
        const std::string bands_owner = named(field::kControlBands) + "的";
        r.band_level_m = number_column(bands, field::kLevel, bands_owner);
        r.band_max_outflow_m3_s = number_column(bands, field::kMaxOutflow, bands_owner);
    }
    nb::object floods = value_of(flood, field::kFloods);
    if (floods.is_none()) glue::raise(PyExc_ValueError, "调洪计算缺少" + named(field::kFloods) + "。");
    if (!is_sequence(floods)) glue::raise(PyExc_ValueError, named(field::kFloods) + "必须为列表。");
    for (nb::handle item : glue::new_list(floods)) r.floods.push_back(read_hydrograph(item, r.floods.size()));
    return r;
}

// ---- the results' values

// A result field's value (sediment::flood_value) as a Python object: none,
// a bool, a float, a str, or the series as `series` makes it of the vector
// (which it may take over).
template <typename Series>
nb::object value_object(sediment::FloodValue value, Series series) {
    return std::visit(
        [&series](auto v) -> nb::object {
            using T = decltype(v);
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nb::none();
            } else if constexpr (std::is_same_v<T, bool>) {
                return nb::bool_(v);
            } else if constexpr (std::is_same_v<T, double>) {
                return nb::float_(v);
            } else if constexpr (std::is_same_v<T, std::string_view>) {
                return nb::str(v.data(), v.size());
            } else {
                return series(*v);
            }
        },
        value);
}

// ---- the revised curves of a projection's reports

// Where the revised curve lies in a report's distribution rows.
struct DistributionColumns {
    std::size_t elevation = 0, capacity = 0, count = 0;
};

// From the projection module's DISTRIBUTION_COLUMNS.
inline DistributionColumns distribution_columns() {
    nb::object columns = nb::module_::import_("sediment_backend.projection").attr("DISTRIBUTION_COLUMNS");
    DistributionColumns out;
    out.count = nb::len(columns);
    out.elevation = nb::cast<std::size_t>(columns.attr("index")("elevation_m"));
    out.capacity = nb::cast<std::size_t>(columns.attr("index")("revised_capacity_wan_m3"));
    return out;
}

// One report's revised curve: its elevation and revised capacity columns.
struct ReportCurve {
    long long year = 0;
    std::vector<double> elevation_m, capacity_wan_m3;
};

inline ReportCurve read_report(nb::handle report, const DistributionColumns& columns) {
    ReportCurve out;
    nb::object year = glue::host_int(report.attr("year"));
    out.year = PyLong_AsLongLong(year.ptr());
    if (out.year == -1 && PyErr_Occurred()) throw nb::python_error();
    glue::Float64Values rows = glue::float64_values(report.attr("distribution_rows"));
    if (rows.values.empty()) return out;
    if (rows.shape.size() != 2 || rows.shape[1] != columns.count) {
        sediment::fail_value("淤积分布表（distribution_rows）的列数与分布表的字段不符。");
    }
    const std::size_t n = rows.shape[0];
    out.elevation_m.reserve(n);
    out.capacity_wan_m3.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.elevation_m.push_back(rows.values[i * columns.count + columns.elevation]);
        out.capacity_wan_m3.push_back(rows.values[i * columns.count + columns.capacity]);
    }
    return out;
}

// The reports' curves, and the year curves the numerics read (views of them).
struct ReportCurves {
    std::vector<ReportCurve> curves;
    std::vector<sediment::YearCurve> years;
};

inline ReportCurves read_reports(nb::handle reports, const DistributionColumns& columns) {
    ReportCurves out;
    for (nb::handle report : glue::new_list(reports)) out.curves.push_back(read_report(report, columns));
    out.years.reserve(out.curves.size());
    for (const ReportCurve& r : out.curves) out.years.push_back({r.year, r.elevation_m, r.capacity_wan_m3});
    return out;
}

}  // namespace flood_request
