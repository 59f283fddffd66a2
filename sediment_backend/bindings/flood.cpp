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
    flood_request::DistributionColumns columns;
};
glue::LoadTime<Models> models;

using flood_request::read_request;

// ---- results

// A result field's value as the record holds it: a series as a read-only array.
nb::object record_value(sediment::FloodValue value) {
    return flood_request::value_object(value, [](std::vector<double>& series) {
        return glue::numpy_array(std::move(series), true);
    });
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

nb::object regulate_flood_by_year(nb::handle curve, nb::handle flood, nb::handle reports) {
    const sediment::Curve c = curve_input::read_curve(curve);
    const sediment::FloodRequest request = read_request(flood);
    const flood_request::ReportCurves curves = flood_request::read_reports(reports, models->columns);
    std::vector<sediment::FloodYear> routed = glue::without_gil(
        [&] { return sediment::regulate_flood_by_year(c.elevation_m, c.capacity_wan_m3, request, curves.years); });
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
        im.columns = flood_request::distribution_columns();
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
