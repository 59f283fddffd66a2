// The projection's choice fields parse their codes by their tables
// (records/choices.hpp) and refuse any other with the table's codes.
#include <iterator>
#include <string>
#include <string_view>

#include <numerics/errors.hpp>
#include <numerics/projection.hpp>
#include <numerics/records/choices.hpp>
#include <numerics/records/projection.hpp>

#include "check.hpp"

namespace {

// The message of the value error `parse(code)` throws ("" for none).
template <class Parse>
std::string refusal(Parse parse, std::string_view code) {
    try {
        parse(code);
    } catch (const sediment::NumericError& error) {
        return error.kind() == sediment::ErrorKind::Value ? error.what() : "";
    }
    return "";
}

}  // namespace

TEST_CASE(every_trap_curve_code_parses_to_its_place_in_the_table_and_back) {
    const auto& curves = sediment::records::kTrapCurves;
    for (std::size_t i = 0; i < std::size(curves); ++i) {
        const sediment::TrapCurve curve = sediment::trap_curve_of(curves[i].code);
        CHECK(static_cast<std::size_t>(curve) == i);
        CHECK(sediment::trap_curve_name(curve) == curves[i].code);
    }
    CHECK(std::string_view(sediment::records::kDefaultTrapCurve) == "brune-fit");
}

TEST_CASE(every_small_volume_code_parses_to_its_place_in_the_table) {
    const auto& methods = sediment::records::kSmallVolumeMethods;
    for (std::size_t i = 0; i < std::size(methods); ++i) {
        CHECK(static_cast<std::size_t>(sediment::small_volume_method_of(methods[i].code)) == i);
    }
}

TEST_CASE(a_code_missing_from_the_table_is_refused_with_the_tables_codes) {
    namespace input = sediment::records::projection_input;
    const std::string curves = sediment::fields::one_of(input::kTrapCurve, sediment::records::kTrapCurves);
    CHECK(curves == "拦沙率曲线（trap_efficiency_curve）只能为brune-fit、brune-median-dendy、gill-median、"
                    "gill-coarse或gill-fine。");
    for (std::string_view bad : {"brune", "Brune拟合式", "", "brune-fit "}) {
        CHECK(refusal([](std::string_view c) { sediment::trap_curve_of(c); }, bad) == curves);
    }
    const std::string methods = sediment::fields::one_of(input::kSmallVolume, sediment::records::kSmallVolumeMethods);
    CHECK(methods == "小淤积量分配方法（small_volume_method）只能为area-increment或none。");
    for (std::string_view bad : {"area_increment", "面积增量法", "None"}) {
        CHECK(refusal([](std::string_view c) { sediment::small_volume_method_of(c); }, bad) == methods);
    }
}

TEST_CASE(the_operation_types_are_the_tables_numbers) {
    const auto count = static_cast<long long>(std::size(sediment::records::kOperationTypes));
    for (long long type = 1; type <= count; ++type) {
        CHECK(sediment::is_operation_type(type));
        CHECK(std::stoll(sediment::records::kOperationTypes[type - 1].code) == type);
    }
    CHECK(!sediment::is_operation_type(0) && !sediment::is_operation_type(count + 1));
    CHECK(sediment::operation_type_message() == "水库运用方式（operation_type）只能为1、2、3或4。");
    CHECK(refusal([](std::string_view) { sediment::density_coefficients(0); }, "") == sediment::operation_type_message());
}
