// The resurveys of a case as the projection module reads them (a list of
// mappings) and the calibration they give, as plain data.
#include <glue/glue.hpp>
#include <glue/numpy.hpp>

#include <optional>
#include <string>
#include <vector>

#include <numerics/errors.hpp>
#include <numerics/records/projection.hpp>
#include <numerics/surveys.hpp>

#include "projection_request.hpp"

namespace {

namespace survey_fields = sediment::records::survey_input;
using glue::fields::is_absent;
using glue::fields::is_conversion_error;
using sediment::fields::named;

// The value under `key` of a survey as a number, else refused as none, naming
// `field` (a flag is no number); nullopt when absent.
std::optional<double> survey_number(nb::handle survey, const char* key, const std::string& field) {
    // get_or_none and is_absent settle a missing key first, so an absent value gives nullopt and
    // no error, while a value that is there but is no number raises ValueError. Callers rely on
    // the difference: read_surveys refuses a missing year but lets capacity and density stay
    // unset.
    nb::object value = glue::get_or_none(survey, key);
    if (is_absent(value)) return std::nullopt;
    // Python's bool is a subclass of int, so float(True) would give 1.0; the test has to come
    // before host_float for a flag to be refused.
    if (PyBool_Check(value.ptr())) sediment::fail_value(field + glue::fields::kNotANumber);
    try {
        return glue::host_float(value);
    } catch (const nb::python_error& error) {
        // A failed conversion becomes a ValueError that names the field and is raised from the
        // Python error; an error of another kind goes on unchanged.
        if (!is_conversion_error(error)) throw;
        glue::raise_from(PyExc_ValueError, field + glue::fields::kNotANumber, error);
    }
}

// One column of a survey's curve as doubles. A missing column, a text, a value that is no
// sequence, an item that is no number and a nested list all end in the same refusal text, which is
// why it is built before the first test.
std::vector<double> survey_column(nb::handle curve, const char* key, const std::string& name) {
    const std::string refused = name + "的" + named(survey_fields::kCurve) +
                                "须有高程、面积、库容数据列（elevation_m、area_km2、capacity_wan_m3），每列为数字列表。";
    nb::object column = glue::get_or_none(curve, key);
    // Texts and bytes pass PySequence_Check, so both have to be ruled out by type as well.
    if (column.is_none() || PyUnicode_Check(column.ptr()) || PyBytes_Check(column.ptr()) ||
        !PySequence_Check(column.ptr())) {
        sediment::fail_value(refused);
    }
    glue::Float64Values values;
    try {
        values = glue::float64_values(column);
    } catch (const nb::python_error& error) {
        if (!is_conversion_error(error)) throw;
        glue::raise_from(PyExc_ValueError, refused, error);
    }
    // A nested list such as [[1, 2], [3, 4]] may convert to numbers too, but with two dimensions;
    // a column needs exactly one.
    if (values.shape.size() != 1) sediment::fail_value(refused);
    // The vector is a member of a local, which a plain return would copy; the move hands its
    // buffer over.
    return std::move(values.values);
}

}  // namespace

// Turns the caller's list into surveys in the same order, stopping at the first item that is
// refused; an empty list gives an empty vector. Messages start with the name that survey_name
// gives for the zero-based position, so a refusal says which survey it concerns.
std::vector<sediment::Survey> read_surveys(nb::handle value) {
    if (!glue::is_list_or_tuple(value)) sediment::fail_value("复测资料（surveys）应为复测记录的列表。");
    // The tuple fixes the items and their number: converting a value can run Python code, and a
    // change which that code made to the caller's list would not reach n or the borrowed
    // references taken from the tuple below.
    nb::object items = glue::checked(PySequence_Tuple(value.ptr()));
    const Py_ssize_t n = PyTuple_Size(items.ptr());
    std::vector<sediment::Survey> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle item = PyTuple_GetItem(items.ptr(), i);
        const std::string name = sediment::survey_name(static_cast<std::size_t>(i));
        if (!glue::is_mapping(item)) sediment::fail_value(name + "应为映射（字典）。");
        sediment::Survey s;
        const std::optional<double> year =
            survey_number(item, survey_fields::kYear.key, name + "的" + named(survey_fields::kYear));
        // The year is the one value a survey must have; curve, capacity and density may be left
        // out.
        if (!year) sediment::fail_value(name + "缺少" + named(survey_fields::kYear) + "。");
        s.year = *year;
        nb::object curve = glue::get_or_none(item, survey_fields::kCurve.key);
        // An absent curve leaves s.curve as Survey sets it up. A curve that is present must be a
        // mapping with all three columns, since survey_column refuses a missing one.
        if (!is_absent(curve)) {
            if (!glue::is_mapping(curve)) {
                sediment::fail_value(name + "的" + named(survey_fields::kCurve) +
                                     "应为含elevation_m、area_km2、capacity_wan_m3的映射。");
            }
            sediment::Curve c;
            c.elevation_m = survey_column(curve, "elevation_m", name);
            c.area_km2 = survey_column(curve, "area_km2", name);
            c.capacity_wan_m3 = survey_column(curve, "capacity_wan_m3", name);
            // The length check is given three sizes and knows nothing of the survey; its
            // NumericError is caught so that the message can be put behind the survey's name and
            // raised as a refusal of the input.
            try {
                sediment::check_curve_lengths(c.elevation_m.size(), c.area_km2.size(), c.capacity_wan_m3.size());
            } catch (const sediment::NumericError& error) {
                sediment::fail_value(name + "的" + named(survey_fields::kCurve) + "：" + error.what());
            }
            s.curve = std::move(c);
        }
        s.capacity_wan_m3 = survey_number(item, survey_fields::kCapacity.key, name + "的" + named(survey_fields::kCapacity));
        s.density_t_m3 = survey_number(item, survey_fields::kDensity.key, name + "的" + named(survey_fields::kDensity));
        // s is declared anew inside the loop, so moving it out leaves nothing behind for the next
        // survey.
        out.push_back(std::move(s));
    }
    return out;
}

// Null and None both mean that no options were given and return the defaults at once. A mapping
// starts from the same defaults and overwrites the options it holds, so one with just an error_cv
// of 0.1 keeps the default parameter.
sediment::CalibrationOptions read_calibration(nb::handle value) {
    sediment::CalibrationOptions options;
    if (!value.is_valid() || value.is_none()) return options;
    if (!glue::is_mapping(value)) sediment::fail_value("率定选项（calibration）必须为映射（字典）。");
    nb::object keys = glue::checked(PyMapping_Keys(value.ptr()));
    for (nb::handle key : keys) {
        // An unknown key is refused rather than skipped, so a misspelt option cannot pass for one
        // left at its default. A new option needs its name here as well as its reading below.
        if (!glue::equals_text(key, "parameter") && !glue::equals_text(key, "error_cv")) {
            // A key may be any Python object, so Python puts the message together: %R inserts the
            // key's repr, with quotes for a text, and %U the texts around it.
            nb::object text = glue::checked(PyUnicode_FromFormat(
                "%U%R%U", nb::str("率定选项（calibration）中有未知选项：").ptr(), key.ptr(), nb::str("。").ptr()));
            glue::raise(PyExc_ValueError, text);
        }
    }
    nb::object parameter = glue::get_or_none(value, "parameter");
    if (!is_absent(parameter)) {
        if (!PyUnicode_Check(parameter.ptr())) sediment::fail_value("率定参数（calibration.parameter）只能为load或trap_efficiency。");
        Py_ssize_t size = 0;
        // The buffer belongs to the str, which parameter keeps alive until the copy below. A str
        // with a lone surrogate has no UTF-8 form and gives null with the Python error set.
        // Passing the size keeps an embedded null character in the copy, so "load" followed by one
        // is not cut down to "load".
        const char* text = PyUnicode_AsUTF8AndSize(parameter.ptr(), &size);
        if (text == nullptr) throw nb::python_error();
        options.parameter = sediment::calibration_parameter_of(std::string(text, static_cast<std::size_t>(size)));
    }
    // The condition tests whether a value is there, not whether it is nonzero: an error_cv of 0 is
    // stored too and left to the check below.
    if (const std::optional<double> cv = survey_number(value, "error_cv", "复测库容测量误差变差系数（calibration.error_cv）")) {
        options.error_cv = *cv;
    }
    // Runs after both options are in place, so it sees them together, with the default wherever
    // the mapping gave none.
    sediment::check_calibration_options(options);
    return options;
}

namespace {

// None stands for an unset value, which keeps it distinct from a real 0.0. The cast gives both
// arms of the conditional one type.
nb::object optional_float(const std::optional<double>& value) {
    return value ? nb::object(nb::float_(*value)) : nb::none();
}

nb::object text_or_none(const std::string& text) { return text.empty() ? nb::none() : nb::object(nb::str(text.c_str())); }

// Writes into the caller's mapping instead of returning one of its own, so the zone keys stand
// beside the other keys of a survey and not nested under one.
void add_zones(nb::dict& out, const sediment::ZoneStorage& z) {
    out["dead_storage_left_wan_m3"] = optional_float(z.dead_left_wan_m3);
    out["active_storage_left_wan_m3"] = optional_float(z.active_left_wan_m3);
    out["flood_storage_left_wan_m3"] = optional_float(z.flood_left_wan_m3);
    out["dead_storage_loss_percent"] = optional_float(z.dead_loss_percent);
    out["active_storage_loss_percent"] = optional_float(z.active_loss_percent);
    out["flood_storage_loss_percent"] = optional_float(z.flood_loss_percent);
}

}  // namespace

// Values that may be missing become None under their key, so the top-level keys are the same for
// every calibration and callers can read them without testing for their presence.
nb::dict calibration_mapping(const sediment::Calibration& c) {
    nb::dict out;
    out["parameter"] = sediment::calibration_parameter_text(c.parameter);
    out["factor"] = c.factor;
    out["calibrated_annual_sediment_load_wan_t"] = c.calibrated_load_wan_t;
    out["error_cv"] = c.error_cv;
    out["start_year"] = c.start_year;
    out["best_fit"] = text_or_none(c.best_fit);
    out["hindcast_error_percent"] = optional_float(c.hindcast_error_percent);
    out["reservoir_type"] = c.reservoir_type;
    const std::string given = "type-" + std::to_string(c.reservoir_type);
    // Compares names, not numbers: for a reservoir_type of 2, given is "type-2", so a best_fit of
    // "type-3" yields True and "type-2" yields False. With no best fit there is nothing to
    // compare, and the answer is None, not False.
    out["best_fit_differs_from_type"] = c.best_fit.empty() ? nb::none() : nb::object(nb::bool_(c.best_fit != given));
    // A continued_type of 0 means that there is none.
    out["continued_reservoir_type"] = c.continued_type == 0 ? nb::none() : nb::object(nb::int_(c.continued_type));
    out["density_scale"] = c.density_scale;
    nb::list measured_years;
    nb::list surveys;
    for (const sediment::SurveyMeasure& m : c.surveys) {
        // Filled in step with surveys, so entry i of measured_years is the year of entry i of
        // surveys.
        measured_years.append(m.year);
        // The list stores references, so a dict declared outside the loop would make all entries
        // one and the same, holding the last survey.
        nb::dict s;
        s["year"] = m.year;
        s["measured_capacity_wan_m3"] = m.capacity_wan_m3;
        s["measured_deposit_wan_m3"] = m.deposit_wan_m3;
        s["measured_loss_percent"] = m.loss_percent;
        s["projected_deposit_wan_m3"] = m.projected_deposit_wan_m3;
        s["residual_percent"] = optional_float(m.residual_percent);
        s["density_t_m3"] = m.density_t_m3;
        s["density_measured"] = m.measured_density;
        s["measured_mass_wan_t"] = m.mass_wan_t;
        s["used"] = m.used;
        s["zero_elevation_m"] = optional_float(m.zero_elevation_m);
        add_zones(s, m.zones);
        nb::list fits;
        for (const sediment::TypeFit& f : m.type_fit) {
            nb::dict fit;
            fit["method"] = nb::str(f.method.c_str());
            fit["status"] = f.feasible ? "ok" : "infeasible";
            // The three error figures are given for a feasible fit; otherwise None replaces them,
            // so that whatever the struct holds there does not pass for a result.
            fit["rms_percent"] = f.feasible ? nb::object(nb::float_(f.rms_percent)) : nb::none();
            fit["max_percent"] = f.feasible ? nb::object(nb::float_(f.max_percent)) : nb::none();
            fit["zero_elevation_error_m"] = f.feasible ? nb::object(nb::float_(f.zero_elevation_error_m)) : nb::none();
            fits.append(fit);
        }
        s["type_fit"] = fits;
        s["best_fit"] = text_or_none(m.best_fit);
        surveys.append(s);
    }
    out["surveys"] = surveys;
    nb::list intervals;
    for (const sediment::SurveyInterval& i : c.intervals) {
        nb::dict entry;
        entry["from_year"] = i.from_year;
        entry["to_year"] = i.to_year;
        entry["deposit_per_year_wan_m3"] = i.deposit_per_year_wan_m3;
        entry["mass_per_year_wan_t"] = i.mass_per_year_wan_t;
        intervals.append(entry);
    }
    out["intervals"] = intervals;
    nb::dict comparison;
    const auto& k = c.comparison;
    const auto list = [](const std::vector<double>& values) {
        nb::list items;
        for (double v : values) items.append(v);
        return items;
    };
    comparison["year"] = k.year;
    comparison["elevation_m"] = list(k.elevation_m);
    comparison["original_capacity_wan_m3"] = list(k.original_wan_m3);
    comparison["surveyed_capacity_wan_m3"] = list(k.surveyed_wan_m3);
    comparison["projected_capacity_wan_m3"] = list(k.projected_wan_m3);
    // An empty elevation list marks that there is no comparison: the dict built above is then
    // dropped whole, its year included.
    out["curve_comparison"] = k.elevation_m.empty() ? nb::none() : nb::object(comparison);
    // Which years of the projection were measured and from which it is projected on.
    out["measured_years"] = measured_years;
    return out;
}

// Without warnings the result is an empty list, not None, so callers can loop over it without a
// test.
nb::list warnings_list(const std::vector<sediment::SurveyWarning>& warnings) {
    nb::list out;
    for (const sediment::SurveyWarning& w : warnings) {
        nb::dict entry;
        entry["code"] = nb::str(w.code.c_str());
        entry["message"] = nb::str(w.message.c_str());
        out.append(entry);
    }
    return out;
}
