// The flood results read field by field through their record tables: every
// field of a table answers with a value of its kind, each from its own member,
// and a field no table has is refused.
#include <set>
#include <stdexcept>
#include <string_view>
#include <variant>
#include <vector>

#include <numerics/flood.hpp>
#include <numerics/records/flood.hpp>

#include "check.hpp"

namespace {
using sediment::FloodValue;
using sediment::fields::Field;
using sediment::fields::Kind;

// Every value of a routed flood distinct from the others.
sediment::FloodRouting routed() {
    // The numbers run from 1.0 to 8.0 and the series have lengths 1 to 5, because
    // check_every_field tells members apart by these alone. A repeated number or length would fail
    // it even where each field reads its own member.
    return {.name = "设计洪水", .peak_inflow_m3_s = 1.0, .peak_outflow_m3_s = 2.0, .peak_level_m = 3.0,
            .peak_storage_wan_m3 = 4.0, .flood_storage_used_wan_m3 = 5.0, .peak_time_h = 6.0, .freeboard_m = 7.0,
            .beyond_curve = true, .status = sediment::FloodStatus::BeyondCurve, .message = "说明",
            .time_h = {0.0}, .inflow_m3_s = {1.0, 1.0}, .outflow_m3_s = {2.0, 2.0, 2.0},
            .level_m = {3.0, 3.0, 3.0, 3.0}, .storage_wan_m3 = {4.0, 4.0, 4.0, 4.0, 4.0}, .overtopping = false,
            .required_freeboard_m = 8.0, .freeboard_ok = true};
}

// Whether the value is set and of the kind the field holds.
bool of_kind(const FloodValue& value, Kind kind) {
    // An unset value fails whatever the kind, so a record given to check_every_field needs a value
    // for every field of its table.
    if (std::holds_alternative<std::monostate>(value)) return false;
    switch (kind) {
        case Kind::number: return std::holds_alternative<double>(value);
        case Kind::flag: return std::holds_alternative<bool>(value);
        // A choice answers with its code as text, such as "beyond_curve" for a status, and so
        // shares the text alternative.
        case Kind::text:
        case Kind::choice: return std::holds_alternative<std::string_view>(value);
        case Kind::table: return std::holds_alternative<std::vector<double>*>(value);
        default: return false;
    }
}

// Taking the table by reference to an array keeps its length for the loop; Result is deduced as
// const for a const record.
template <class Result, std::size_t N>
void check_every_field(Result& result, const Field (&table)[N]) {
    // A set drops repeats: if two fields both read the member holding 3.0, the set ends one
    // smaller than the count of number fields.
    std::set<double> numbers;
    std::set<std::size_t> series;  // told apart by their lengths
    std::size_t number_fields = 0, table_fields = 0;
    for (const Field& f : table) {
        const FloodValue value = sediment::flood_value(result, f);
        CHECK(of_kind(value, f.kind));
        if (const double* x = std::get_if<double>(&value)) {
            numbers.insert(*x);
            ++number_fields;
        }
        // The variant holds a pointer to the series, so get_if gives a pointer to that pointer,
        // hence the double dereference.
        if (auto* const* v = std::get_if<std::vector<double>*>(&value)) {
            series.insert((*v)->size());
            ++table_fields;
        }
    }
    CHECK(numbers.size() == number_fields);
    CHECK(series.size() == table_fields);
}

}  // namespace

TEST_CASE(every_field_of_a_routed_flood_reads_its_own_member) {
    sediment::FloodRouting r = routed();
    check_every_field(r, sediment::records::kFloodResult);
    // Distinct values alone would not show two fields swapped with each other; these checks tie
    // named fields to the values set in routed().
    CHECK(std::get<std::string_view>(sediment::flood_value(r, sediment::records::flood::kStatus)) == "beyond_curve");
    CHECK(std::get<std::string_view>(sediment::flood_value(r, sediment::records::flood::kFloodName)) == "设计洪水");
    CHECK(std::get<double>(sediment::flood_value(r, sediment::records::flood::kRequirement)) == 8.0);
}

TEST_CASE(every_field_of_a_flood_in_a_projection_year_reads_its_own_member) {
    // The two flags differ, so the check of kOvertopping below cannot pass by reading
    // freeboard_ok.
    const sediment::FloodSummary s{.name = "校核洪水", .peak_level_m = 1.0, .rise_m = 2.0, .peak_outflow_m3_s = 3.0,
                                   .freeboard_m = 4.0, .status = sediment::FloodStatus::Ok, .message = "说明",
                                   .overtopping = true, .freeboard_ok = false};
    check_every_field(s, sediment::records::kFloodYearResult);
    CHECK(std::get<double>(sediment::flood_value(s, sediment::records::flood::kRise)) == 2.0);
    CHECK(std::get<bool>(sediment::flood_value(s, sediment::records::flood::kOvertopping)));
}

TEST_CASE(an_unset_optional_value_is_none_and_an_unknown_field_is_refused) {
    sediment::FloodSummary s;  // not routed: no values
    // Unset is its own answer, not 0 or false, so it can be told from a real zero or a flag that
    // is off.
    for (const Field* f : {&sediment::records::flood::kPeakLevel, &sediment::records::flood::kRise,
                           &sediment::records::flood::kFreeboardOk}) {
        CHECK(std::holds_alternative<std::monostate>(sediment::flood_value(s, *f)));
    }
    sediment::FloodRequest request;
    CHECK(std::holds_alternative<std::monostate>(sediment::flood_value(request, sediment::records::flood::kCrestLevel)));
    // The same field of the same request, now set, must answer with the number.
    request.crest_level_m = 111.5;
    CHECK(std::get<double>(sediment::flood_value(request, sediment::records::flood::kCrestLevel)) == 111.5);
    bool refused = false;
    try {
        sediment::flood_value(s, sediment::records::flood::kTime);  // a routed flood's series, not a year's
    } catch (const std::logic_error&) {
        refused = true;
    }
    // Checked after the try, since a call that returns normally leaves the flag false and must
    // fail the test too.
    CHECK(refused);
}
