// sediment_backend.flood: the design floods routed through a capacity curve,
// on its own or on the curves of a sediment projection's reporting years.
#include <glue/glue.hpp>
#include <glue/numpy.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <numerics/errors.hpp>
#include <numerics/flood.hpp>
#include <numerics/records/flood.hpp>

#include "curve_input.hpp"
#include "flood_request.hpp"
#include "result_records.hpp"

namespace {
namespace nb = nanobind;
namespace records = sediment::records;
using sediment::fields::Field;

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

using flood_request::read_request;

// ---- results

// A result field's value as the record holds it: a series as a read-only array.
nb::object record_value(sediment::FloodValue&& value) {
    return std::visit(
        [](auto&& v) -> nb::object {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nb::none();
            } else if constexpr (std::is_same_v<T, bool>) {
                return nb::bool_(v);
            } else if constexpr (std::is_same_v<T, double>) {
                return nb::float_(v);
            } else if constexpr (std::is_same_v<T, std::string_view>) {
                return nb::str(v.data(), v.size());
            } else {
                return glue::numpy_array(std::move(*v), true);
            }
        },
        std::move(value));
}

template <std::size_t N, typename Result>
nb::object record_of(const result_records::RecordType& type, const Field (&table)[N], Result&& result) {
    std::array<nb::object, N> values;
    for (std::size_t i = 0; i < N; ++i) values[i] = record_value(sediment::flood_value(result, table[i]));
    return type.make(result_records::Form::Record, values);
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
    // The regulation's parameters as routed, then its floods.
    nb::dict fields;
    for (const Field& f : records::kFloodRegulation) {
        fields[f.key] = std::string_view(f.key) == sediment::records::flood::kRoutedFloods.key
                            ? tuple_of(routed, [](sediment::FloodRouting& r) {
                                  return record_of(models->result, records::kFloodResult, r);
                              })
                            : record_value(sediment::flood_value(request, f));
    }
    return models->regulation(**fields);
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
                                return record_of(models->year_result, records::kFloodYearResult, s);
                            }));
    });
}

}  // namespace

NB_MODULE(flood, m) {
    glue::init_module();
    glue::init_numpy();
    nb::module_::import_("sediment_backend.curve");
    models.load([](Models& im) {
        nb::object classes = nb::module_::import_("sediment_backend.models");
        im.result.load(classes.attr("FloodResult"), records::kFloodResult);
        im.year_result.load(classes.attr("FloodYearResult"), records::kFloodYearResult);
        im.regulation = classes.attr("FloodRegulation");
        im.year = classes.attr("FloodYear");
        nb::object columns = nb::module_::import_("sediment_backend.projection").attr("DISTRIBUTION_COLUMNS");
        im.columns = nb::len(columns);
        im.elevation_column = nb::cast<std::size_t>(columns.attr("index")("elevation_m"));
        im.capacity_column = nb::cast<std::size_t>(columns.attr("index")("revised_capacity_wan_m3"));
    });
    glue::fields::add_records(m, {{"flood_input", records::kFloodInput},
                                  {"flood_discharge_curve", records::kFloodDischargeCurve},
                                  {"flood_control_bands", records::kFloodControlBands},
                                  {"flood_hydrograph", records::kFloodHydrograph},
                                  {"FloodRegulation", records::kFloodRegulation},
                                  {"FloodResult", records::kFloodResult},
                                  {"FloodYearResult", records::kFloodYearResult}});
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
