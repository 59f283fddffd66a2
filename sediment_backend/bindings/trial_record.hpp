// The module-private record `_Trial` of sediment_backend.empirical: one
// evaluated candidate zero-capacity elevation, immutable, its arrays exposed
// as read-only float64 numpy arrays over the trial's own storage.
#pragma once

#include <glue/glue.hpp>
#include <glue/numpy.hpp>

#include <array>
#include <memory>

#include <numerics/trial.hpp>

namespace trial_record {
namespace nb = nanobind;

struct TrialRecord {
    std::shared_ptr<const sediment::Trial> data;
    // levels, original_area, original_capacity, sediment_area, sediment_volume
    std::array<nb::object, 5> arrays;
};

// A read-only array viewing one column of the shared trial, keeping it alive.
inline nb::object read_only_view(const std::shared_ptr<const sediment::Trial>& trial, const std::vector<double>& column) {
    auto* keep = new std::shared_ptr<const sediment::Trial>(trial);
    nb::capsule owner(keep, [](void* p) noexcept { delete static_cast<std::shared_ptr<const sediment::Trial>*>(p); });
    static const double empty_storage = 0.0;
    const double* data = column.empty() ? &empty_storage : column.data();
    const std::size_t shape[1] = {column.size()};
    return nb::cast(nb::ndarray<nb::numpy, const double, nb::ndim<1>>(data, 1, shape, owner));
}

inline TrialRecord make_record(sediment::Trial&& trial) {
    TrialRecord record;
    record.data = std::make_shared<const sediment::Trial>(std::move(trial));
    const sediment::Trial& t = *record.data;
    record.arrays = {read_only_view(record.data, t.levels), read_only_view(record.data, t.original_area),
                     read_only_view(record.data, t.original_capacity), read_only_view(record.data, t.sediment_area),
                     read_only_view(record.data, t.sediment_volume)};
    return record;
}

inline nb::object make_trial(sediment::Trial&& trial) { return nb::cast(make_record(std::move(trial))); }

inline std::vector<double> column_from(nb::handle value, const char* name) {
    glue::Float64Values converted = glue::float64_values(value);
    if (converted.shape.size() != 1) {
        nb::object message = glue::checked(PyUnicode_FromFormat("_Trial field %s must be one-dimensional", name));
        glue::raise(PyExc_ValueError, message);
    }
    return std::move(converted.values);
}

inline void bind(nb::module_& m) {
    nb::class_<TrialRecord> cls(m, "_Trial",
                                "One candidate zero-capacity elevation with its levels, areas and volumes.");
    cls.def(
        "__init__",
        [](TrialRecord* self, double zero_elevation_m, double total_volume_wan_m3, nb::handle levels,
           nb::handle original_area, nb::handle original_capacity, nb::handle sediment_area,
           nb::handle sediment_volume, double geometry_violation_km2) {
            glue::Entry entry;  // the conversions may run Python code
            sediment::Trial t;
            t.zero_elevation_m = zero_elevation_m;
            t.total_volume_wan_m3 = total_volume_wan_m3;
            t.levels = column_from(levels, "levels");
            t.original_area = column_from(original_area, "original_area");
            t.original_capacity = column_from(original_capacity, "original_capacity");
            t.sediment_area = column_from(sediment_area, "sediment_area");
            t.sediment_volume = column_from(sediment_volume, "sediment_volume");
            t.geometry_violation_km2 = geometry_violation_km2;
            new (self) TrialRecord(make_record(std::move(t)));
        },
        nb::arg("zero_elevation_m"), nb::arg("total_volume_wan_m3"), nb::arg("levels"), nb::arg("original_area"),
        nb::arg("original_capacity"), nb::arg("sediment_area"), nb::arg("sediment_volume"),
        nb::arg("geometry_violation_km2"));
    cls.def_prop_ro("zero_elevation_m", [](const TrialRecord& r) { return r.data->zero_elevation_m; });
    cls.def_prop_ro("total_volume_wan_m3", [](const TrialRecord& r) { return r.data->total_volume_wan_m3; });
    cls.def_prop_ro("levels", [](const TrialRecord& r) { return r.arrays[0]; });
    cls.def_prop_ro("original_area", [](const TrialRecord& r) { return r.arrays[1]; });
    cls.def_prop_ro("original_capacity", [](const TrialRecord& r) { return r.arrays[2]; });
    cls.def_prop_ro("sediment_area", [](const TrialRecord& r) { return r.arrays[3]; });
    cls.def_prop_ro("sediment_volume", [](const TrialRecord& r) { return r.arrays[4]; });
    cls.def_prop_ro("geometry_violation_km2", [](const TrialRecord& r) { return r.data->geometry_violation_km2; });
    cls.def_prop_ro("valid", [](const TrialRecord& r) { return r.data->valid(); },
                    "Whether the deposit stays within the original geometry (violation ≤ 1e-8 km²).");
    cls.def("__repr__", [](const TrialRecord& r) {
        nb::str text = nb::str("_Trial(zero_elevation_m={}, total_volume_wan_m3={}, geometry_violation_km2={}, levels={})")
                           .format(r.data->zero_elevation_m, r.data->total_volume_wan_m3,
                                   r.data->geometry_violation_km2, r.data->levels.size());
        return text;
    });
    cls.attr("__match_args__") =
        nb::make_tuple("zero_elevation_m", "total_volume_wan_m3", "levels", "original_area", "original_capacity",
                       "sediment_area", "sediment_volume", "geometry_violation_km2");
}

}  // namespace trial_record
