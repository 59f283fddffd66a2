// sediment_backend.flood: the design floods routed through a capacity curve,
// on its own or on the curves of a sediment projection's reporting years.
#include <glue/glue.hpp>
#include <glue/numpy.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <numerics/errors.hpp>
#include <numerics/flood.hpp>

#include "curve_input.hpp"
#include "result_records.hpp"

namespace {
namespace nb = nanobind;

constexpr std::array<const char*, 19> kResultFields = {
    "name",        "peak_inflow_m3_s", "peak_outflow_m3_s", "peak_level_m", "peak_storage_wan_m3",
    "flood_storage_used_wan_m3", "peak_time_h", "freeboard_m", "beyond_curve", "status",
    "message",     "time_h",           "inflow_m3_s",       "outflow_m3_s", "level_m",
    "storage_wan_m3", "overtopping", "required_freeboard_m", "freeboard_ok"};
constexpr std::array<const char*, 9> kYearResultFields = {"name",        "peak_level_m", "rise_m", "peak_outflow_m3_s",
                                                          "freeboard_m", "status",       "message", "overtopping",
                                                          "freeboard_ok"};

struct Models {
    result_records::RecordType result;
    result_records::RecordType year_result;
    nb::object regulation;
    nb::object year;
    // Where the revised curve lies in a report's distribution rows.
    std::size_t elevation_column = 0;
    std::size_t capacity_column = 0;
    std::size_t columns = 0;
};
glue::LoadTime<Models> models;

// ---- reading the flood mapping

struct Field {
    const char* key;
    const char* label;
};

std::string named(const Field& field) { return std::string(field.label) + "（" + field.key + "）"; }

bool is_absent(nb::handle value) { return !value.is_valid() || value.is_none() || glue::equals_text(value, ""); }

bool is_conversion_error(const nb::python_error& error) {
    return error.matches(PyExc_ValueError) || error.matches(PyExc_TypeError) || error.matches(PyExc_OverflowError);
}

// The host's float(value); `name()` gives the field's name for the refusal.
template <typename Name>
double number_of(nb::handle value, const Name& name) {
    if (PyFloat_CheckExact(value.ptr())) return PyFloat_AsDouble(value.ptr());
    try {
        return glue::host_float(value);
    } catch (const nb::python_error& error) {
        if (!is_conversion_error(error)) throw;
        glue::raise_from(PyExc_ValueError, name() + "必须填写数字。", error);
    }
}

double required_number(nb::handle source, const Field& field) {
    nb::object value = glue::get_or_none(source, field.key);
    if (is_absent(value)) glue::raise(PyExc_ValueError, "调洪计算缺少" + named(field) + "。");
    return number_of(value, [&] { return named(field); });
}

std::optional<double> optional_number(nb::handle source, const Field& field, const std::string& owner = "") {
    nb::object value = glue::get_or_none(source, field.key);
    if (is_absent(value)) return std::nullopt;
    return number_of(value, [&] { return owner + named(field); });
}

bool is_sequence(nb::handle value) {
    return PySequence_Check(value.ptr()) != 0 && !PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()) &&
           !PyByteArray_Check(value.ptr()) && !glue::is_mapping(value);
}

using Float64Column = nb::ndarray<const double, nb::ndim<1>, nb::device::cpu>;

// A column of numbers; an absent key is an empty column, which the value
// checks refuse where a column is required. A one-dimensional float64 array
// is read as it is (its values are the numbers float() would give).
std::vector<double> number_column(nb::handle source, const Field& field, const std::string& owner) {
    nb::object value = glue::get_or_none(source, field.key);
    std::vector<double> out;
    if (value.is_none()) return out;
    if (Float64Column array; nb::try_cast(value, array, false)) {
        const auto view = array.view();
        out.resize(view.shape(0));
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = view(i);
        return out;
    }
    if (!is_sequence(value)) glue::raise(PyExc_ValueError, owner + named(field) + "必须为数值列表。");
    for (nb::handle item : glue::new_list(value)) {
        out.push_back(number_of(item, [&] { return owner + named(field) + "第" + std::to_string(out.size() + 1) + "个值"; }));
    }
    return out;
}

nb::object optional_mapping(nb::handle source, const Field& field) {
    nb::object value = glue::get_or_none(source, field.key);
    if (value.is_none()) return value;
    if (!glue::is_mapping(value)) glue::raise(PyExc_ValueError, named(field) + "必须为对象（映射）。");
    return value;
}

constexpr Field kStartLevel{"start_level_m", "起调水位"};
constexpr Field kTimeStep{"time_step_h", "时段长"};
constexpr Field kCrest{"crest_level_m", "坝顶高程"};
constexpr Field kDischargeCurve{"discharge_curve", "泄流能力曲线"};
constexpr Field kBands{"control_bands", "控泄"};
constexpr Field kLevel{"level_m", "水位"};
constexpr Field kDischarge{"discharge_m3_s", "泄量"};
constexpr Field kMaxOutflow{"max_outflow_m3_s", "最大下泄"};
constexpr Field kFloods{"floods", "洪水过程"};
constexpr Field kName{"name", "名称"};
constexpr Field kInflow{"inflow_m3_s", "入库流量过程"};
constexpr Field kRequiredFreeboard{"required_freeboard_m", "安全超高"};

// A flood's name heads its sheet, its columns and its messages: a control
// character (NUL among them, which C text would end at) or a character no
// workbook can hold (a lone surrogate, U+FFFE, U+FFFF) is refused here, where
// the name comes in, rather than cut, mangled or refused in English later.
void check_name_characters(nb::handle text, const std::string& position) {
    const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    if (length < 0) throw nb::python_error();
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), i);
        if (c == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw nb::python_error();
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            glue::raise(PyExc_ValueError, position + "的名称（name）含有控制字符，请删除后再计算。");
        }
        if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) {
            glue::raise(PyExc_ValueError, position + "的名称（name）含有无效字符（孤立的代理项或U+FFFE、U+FFFF），请删除后再计算。");
        }
    }
}

sediment::FloodHydrograph read_hydrograph(nb::handle item, std::size_t index) {
    const std::string position = "第" + std::to_string(index + 1) + "场洪水";
    if (!glue::is_mapping(item)) {
        glue::raise(PyExc_ValueError, position + "（floods）必须为包含名称（name）与入库流量过程（inflow_m3_s）的对象。");
    }
    sediment::FloodHydrograph out;
    nb::object name = glue::get_or_none(item, kName.key);
    if (!name.is_none()) {
        nb::object text;
        try {
            text = glue::host_str(name);
        } catch (const nb::python_error& error) {
            // The one plain value without a text form: an integer of more digits than the host writes.
            if (!PyLong_Check(name.ptr()) || !error.matches(PyExc_ValueError)) throw;
            glue::raise_from(PyExc_ValueError, position + "的名称（name）是位数过多的整数，请改为文字。", error);
        }
        check_name_characters(text, position);
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (utf8 == nullptr) throw nb::python_error();
        out.name.assign(utf8, static_cast<std::size_t>(size));
    }
    const std::string owner = out.name.empty() ? position + "的" : "洪水“" + out.name + "”的";
    out.inflow_m3_s = number_column(item, kInflow, owner);
    out.time_step_h = optional_number(item, kTimeStep, owner);
    out.required_freeboard_m = optional_number(item, kRequiredFreeboard, owner);
    return out;
}

// The whole mapping read into C++ values; the value checks come after.
sediment::FloodRequest read_request(nb::handle flood) {
    if (!glue::is_mapping(flood)) glue::raise(PyExc_TypeError, "调洪计算参数（flood）必须为对象（映射）。");
    sediment::FloodRequest r;
    r.start_level_m = required_number(flood, kStartLevel);
    r.time_step_h = required_number(flood, kTimeStep);
    r.crest_level_m = optional_number(flood, kCrest);
    nb::object curve = optional_mapping(flood, kDischargeCurve);
    if (curve.is_none()) glue::raise(PyExc_ValueError, "调洪计算缺少" + named(kDischargeCurve) + "。");
    const std::string curve_owner = named(kDischargeCurve) + "的";
    r.discharge_level_m = number_column(curve, kLevel, curve_owner);
    r.discharge_m3_s = number_column(curve, kDischarge, curve_owner);
    if (nb::object bands = optional_mapping(flood, kBands); !bands.is_none()) {
        const std::string bands_owner = named(kBands) + "的";
        r.band_level_m = number_column(bands, kLevel, bands_owner);
        r.band_max_outflow_m3_s = number_column(bands, kMaxOutflow, bands_owner);
    }
    nb::object floods = glue::get_or_none(flood, kFloods.key);
    if (floods.is_none()) glue::raise(PyExc_ValueError, "调洪计算缺少" + named(kFloods) + "。");
    if (!is_sequence(floods)) glue::raise(PyExc_ValueError, named(kFloods) + "必须为列表。");
    for (nb::handle item : glue::new_list(floods)) r.floods.push_back(read_hydrograph(item, r.floods.size()));
    return r;
}

// ---- results

nb::object optional_float(const std::optional<double>& value) {
    return value ? nb::object(nb::float_(*value)) : nb::none();
}

nb::object array_of(std::vector<double> values) { return glue::numpy_array(std::move(values), true); }

nb::object optional_bool(const std::optional<bool>& value) {
    return value ? nb::object(nb::bool_(*value)) : nb::none();
}

nb::object result_record(sediment::FloodRouting&& f) {
    const std::array<nb::object, 19> values = {
        nb::str(f.name.c_str()),
        nb::float_(f.peak_inflow_m3_s),
        nb::float_(f.peak_outflow_m3_s),
        nb::float_(f.peak_level_m),
        nb::float_(f.peak_storage_wan_m3),
        nb::float_(f.flood_storage_used_wan_m3),
        nb::float_(f.peak_time_h),
        optional_float(f.freeboard_m),
        nb::bool_(f.beyond_curve),
        nb::str(sediment::flood_status_text(f.status)),
        nb::str(f.message.c_str()),
        array_of(std::move(f.time_h)),
        array_of(std::move(f.inflow_m3_s)),
        array_of(std::move(f.outflow_m3_s)),
        array_of(std::move(f.level_m)),
        array_of(std::move(f.storage_wan_m3)),
        nb::bool_(f.overtopping),
        optional_float(f.required_freeboard_m),
        optional_bool(f.freeboard_ok),
    };
    return models->result.make(result_records::Form::Record, values);
}

nb::object year_result_record(const sediment::FloodSummary& s) {
    const std::array<nb::object, 9> values = {
        nb::str(s.name.c_str()),         optional_float(s.peak_level_m),
        optional_float(s.rise_m),        optional_float(s.peak_outflow_m3_s),
        optional_float(s.freeboard_m),   nb::str(sediment::flood_status_text(s.status)),
        nb::str(s.message.c_str()),      optional_bool(s.overtopping),
        optional_bool(s.freeboard_ok),
    };
    return models->year_result.make(result_records::Form::Record, values);
}

template <typename T, typename Make>
nb::object tuple_of(std::vector<T>& items, Make make) {
    nb::object out = glue::checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyTuple_SetItem(out.ptr(), static_cast<Py_ssize_t>(i), make(items[i]).release().ptr());
    }
    return out;
}

// ---- the functions

nb::object regulate_flood(nb::handle curve, nb::handle flood) {
    const sediment::Curve c = curve_input::read_curve(curve);
    const sediment::FloodRequest request = read_request(flood);
    std::vector<sediment::FloodRouting> routed = glue::without_gil(
        [&] { return sediment::regulate_flood(c.elevation_m, c.capacity_wan_m3, request); });
    return models->regulation(
        nb::arg("start_level_m") = request.start_level_m, nb::arg("time_step_h") = request.time_step_h,
        nb::arg("crest_level_m") = optional_float(request.crest_level_m),
        nb::arg("floods") = tuple_of(routed, [](sediment::FloodRouting& f) { return result_record(std::move(f)); }));
}

// One report's revised curve: its elevation and revised capacity columns.
struct ReportCurve {
    long long year = 0;
    std::vector<double> elevation_m, capacity_wan_m3;
};

ReportCurve read_report(nb::handle report) {
    ReportCurve out;
    nb::object year = glue::host_int(report.attr("year"));
    out.year = PyLong_AsLongLong(year.ptr());
    if (out.year == -1 && PyErr_Occurred()) throw nb::python_error();
    glue::Float64Values rows = glue::float64_values(report.attr("distribution_rows"));
    const Models& m = *models;
    if (rows.values.empty()) return out;
    if (rows.shape.size() != 2 || rows.shape[1] != m.columns) {
        sediment::fail_value("淤积分布表（distribution_rows）的列数与分布表的字段不符。");
    }
    const std::size_t n = rows.shape[0];
    out.elevation_m.reserve(n);
    out.capacity_wan_m3.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.elevation_m.push_back(rows.values[i * m.columns + m.elevation_column]);
        out.capacity_wan_m3.push_back(rows.values[i * m.columns + m.capacity_column]);
    }
    return out;
}

nb::object regulate_flood_by_year(nb::handle curve, nb::handle flood, nb::handle reports) {
    const sediment::Curve c = curve_input::read_curve(curve);
    const sediment::FloodRequest request = read_request(flood);
    std::vector<ReportCurve> curves;
    for (nb::handle report : glue::new_list(reports)) curves.push_back(read_report(report));
    std::vector<sediment::YearCurve> years;
    years.reserve(curves.size());
    for (const ReportCurve& r : curves) years.push_back({r.year, r.elevation_m, r.capacity_wan_m3});
    std::vector<sediment::FloodYear> routed = glue::without_gil(
        [&] { return sediment::regulate_flood_by_year(c.elevation_m, c.capacity_wan_m3, request, years); });
    return tuple_of(routed, [](sediment::FloodYear& y) {
        return models->year(nb::arg("year") = y.year,
                            nb::arg("floods") = tuple_of(y.floods, [](const sediment::FloodSummary& s) {
                                return year_result_record(s);
                            }));
    });
}

}  // namespace

NB_MODULE(flood, m) {
    glue::init_module();
    glue::init_numpy();
    nb::module_::import_("sediment_backend.curve");
    models.load([](Models& im) {
        nb::object records = nb::module_::import_("sediment_backend.models");
        im.result.load(records.attr("FloodResult"), kResultFields);
        im.year_result.load(records.attr("FloodYearResult"), kYearResultFields);
        im.regulation = records.attr("FloodRegulation");
        im.year = records.attr("FloodYear");
        nb::object columns = nb::module_::import_("sediment_backend.projection").attr("DISTRIBUTION_COLUMNS");
        im.columns = nb::len(columns);
        im.elevation_column = nb::cast<std::size_t>(columns.attr("index")("elevation_m"));
        im.capacity_column = nb::cast<std::size_t>(columns.attr("index")("revised_capacity_wan_m3"));
    });
    glue::add_functions(m, {
        glue::def<regulate_flood>(
            "regulate_flood",
            "Route every flood of a regulation (start level, time step, discharge curve, control bands, floods)\n"
            "through the capacity curve by level-pool routing, with peak level, outflow and freeboard.",
            "curve", "flood"),
        glue::def<regulate_flood_by_year>(
            "regulate_flood_by_year",
            "Route the floods through the original curve (year 0) and through the revised curve of every\n"
            "projection report (its distribution rows); a year whose curve cannot be routed is \"not_routed\".",
            "curve", "flood", "reports"),
    });
}
