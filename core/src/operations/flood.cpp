// "flood.regulation": the case's design floods routed through its capacity
// curve; and the same floods on the curves of a sediment projection. The
// "flood" mapping is read once into the numerics' flood request (by the
// record tables), routed by the numerics directly, and the results become
// the plain data the host keeps by iterating the same tables.
#include <bindings/curve_input.hpp>
#include <bindings/flood_request.hpp>

#include <numerics/records/flood.hpp>

#include <string_view>

#include "operations.hpp"
#include "../plugin/plugin.hpp"
#include "../support/support.hpp"

namespace corvane {
namespace {

namespace records = sediment::records;
using sediment::fields::Field;

// A result field's value as plain data: a series as a list of floats.
nb::object plain_value(const sediment::FloodValue& value) {
    return flood_request::value_object(value, [](const std::vector<double>& series) {
        nb::object out = glue::checked(PyList_New(static_cast<Py_ssize_t>(series.size())));
        for (std::size_t i = 0; i < series.size(); ++i) {
            PyList_SetItem(out.ptr(), static_cast<Py_ssize_t>(i), glue::checked(PyFloat_FromDouble(series[i])).release().ptr());
        }
        return out;
    });
}

template <typename Result, std::size_t N>
nb::dict plain_record(Result& result, const Field (&table)[N]) {
    nb::dict out;
    for (const Field& f : table) out[f.key] = plain_value(sediment::flood_value(result, f));
    return out;
}

}  // namespace

nb::dict flood_regulation_data(const sediment::FloodRequest& request, std::vector<sediment::FloodRouting>& routed) {
    nb::dict out;
    for (const Field& f : records::kFloodRegulation) {
        if (std::string_view(f.key) != records::flood::kRoutedFloods.key) {
            out[f.key] = plain_value(sediment::flood_value(request, f));
            continue;
        }
        nb::list floods;
        for (sediment::FloodRouting& flood : routed) floods.append(plain_record(flood, records::kFloodResult));
        out[f.key] = floods;
    }
    return out;
}

nb::object calculate_flood_regulation(nb::handle payload) {
    nb::object curve_record = curve(payload);
    nb::object flood = mapping(payload, "flood");
    const sediment::Curve c = curve_input::read_curve(curve_record);
    const sediment::FloodRequest request = flood_request::read_request(flood);
    std::vector<sediment::FloodRouting> routed =
        glue::without_gil([&] { return sediment::regulate_flood(c.elevation_m, c.capacity_wan_m3, request); });
    nb::dict result;
    result["module_version"] = kModuleVersion;
    result["generated_at"] = local_time_now();
    result["project_name"] = result_project_name(payload);
    result["flood"] = flood_regulation_data(request, routed);
    result["warnings"] = case_warnings(payload, nb::none(), result, nb::none());
    return result;
}

std::vector<sediment::FloodYear> projection_floods(const sediment::Curve& curve, const sediment::FloodRequest& request,
                                                   std::span<const sediment::YearCurve> years) {
    return glue::without_gil(
        [&] { return sediment::regulate_flood_by_year(curve.elevation_m, curve.capacity_wan_m3, request, years); });
}

nb::list flood_years_data(const std::vector<sediment::FloodYear>& years) {
    nb::list out;
    for (const sediment::FloodYear& year : years) {
        nb::dict entry;
        entry["year"] = year.year;
        nb::list floods;
        for (const sediment::FloodSummary& summary : year.floods) {
            floods.append(plain_record(summary, records::kFloodYearResult));
        }
        entry["floods"] = floods;
        out.append(entry);
    }
    return out;
}

}  // namespace corvane
