// DistributionRow records of sediment_backend.models from the numeric core's rows.
#pragma once

#include <glue/glue.hpp>

#include <array>
#include <vector>

#include <numerics/empirical.hpp>

namespace distribution_rows {
namespace nb = nanobind;

// The DistributionRow field names, as keyword names for a vectorcall.
inline nb::object field_names() {
    return nb::make_tuple("elevation_m", "original_area_km2", "original_capacity_wan_m3", "sediment_area_km2",
                          "sediment_volume_wan_m3", "revised_area_km2", "revised_capacity_wan_m3");
}

// A tuple of `row_type` records, one per row, built with keyword arguments only.
inline nb::object row_tuple(nb::handle row_type, nb::handle fields,
                            const std::vector<sediment::DistributionRowValues>& rows) {
    nb::object result = glue::checked(PyTuple_New(static_cast<Py_ssize_t>(rows.size())));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const sediment::DistributionRowValues& r = rows[i];
        const double values[] = {r.elevation_m,           r.original_area_km2,      r.original_capacity_wan_m3,
                                 r.sediment_area_km2,     r.sediment_volume_wan_m3, r.revised_area_km2,
                                 r.revised_capacity_wan_m3};
        std::array<nb::object, 7> numbers;
        std::array<PyObject*, 7> args{};
        for (std::size_t k = 0; k < numbers.size(); ++k) {
            numbers[k] = glue::checked(PyFloat_FromDouble(values[k]));
            args[k] = numbers[k].ptr();
        }
        nb::object row = glue::checked(PyObject_Vectorcall(row_type.ptr(), args.data(), 0, fields.ptr()));
        PyTuple_SetItem(result.ptr(), static_cast<Py_ssize_t>(i), row.release().ptr());  // steals
    }
    return result;
}

}  // namespace distribution_rows
