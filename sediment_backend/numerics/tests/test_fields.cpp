// The field descriptions' helpers: names in messages and titles, and the one
// rule that splits a list of numbers written as a text.
#include <string>
#include <vector>

#include <numerics/fields.hpp>

#include "check.hpp"

namespace {
using sediment::fields::Field;
// One field with a unit and one without, so that titled and headed are checked both ways.
constexpr Field kLoad{"annual_sediment_load_wan_t", "多年平均入库沙量", "万t"};
constexpr Field kCv{"load_cv", "入库沙量变差系数"};
// The table holds copies of the two fields, so a hit by find is compared with the address of the
// table's entry, not with &kCv.
constexpr Field kTable[] = {kLoad, kCv};
}  // namespace

TEST_CASE(a_field_is_named_by_label_and_key_and_titled_with_its_unit) {
    CHECK(sediment::fields::named(kLoad) == "多年平均入库沙量（annual_sediment_load_wan_t）");
    // titled puts the unit in ASCII brackets, headed in full-width ones; without a unit both give
    // the bare label, with no empty brackets.
    CHECK(sediment::fields::titled(kLoad) == "多年平均入库沙量(万t)");
    CHECK(sediment::fields::titled(kCv) == "入库沙量变差系数");
    CHECK(sediment::fields::headed(kLoad) == "多年平均入库沙量（万t）");
    CHECK(sediment::fields::headed(kCv) == "入库沙量变差系数");
    CHECK(sediment::fields::find(kTable, "load_cv") == &kTable[1]);
    // "load" only begins the key "load_cv": a key must match whole, and a miss is a null pointer.
    CHECK(sediment::fields::find(kTable, "load") == nullptr);
}

TEST_CASE(a_list_of_numbers_splits_at_commas_semicolons_and_spaces) {
    struct Case {
        const char* text;
        std::vector<std::string> parts;
    };
    // A run of separators splits once and those at the ends leave no empty part, so " ,; " gives
    // an empty list. The full-width marks and the U+3000 space separate too, while sign, point and
    // exponent stay in their part.
    const Case cases[] = {
        {"50,75,90", {"50", "75", "90"}},
        {"50;75", {"50", "75"}},
        {"50 75\t90", {"50", "75", "90"}},
        {" 50 , 75 ;; 90 ", {"50", "75", "90"}},
        {"50，75、90；95", {"50", "75", "90", "95"}},
        {"50\u300075", {"50", "75"}},
        {"1e3,-2.5", {"1e3", "-2.5"}},
        {"50", {"50"}},
        {"", {}},
        {" ,; ", {}},
        {"五十,x", {"五十", "x"}},  // not numbers: the caller's number rule refuses them
    };
    for (const Case& c : cases) {
        // Every case fails at this same line, so the message quotes the text.
        if (sediment::fields::list_parts(c.text) != c.parts) check::fail(__FILE__, __LINE__, std::string("list_parts(\"") + c.text + "\")");
    }
}

TEST_CASE(a_choice_is_found_by_its_code_and_refused_with_the_tables_codes) {
    using sediment::fields::Choice;
    constexpr Field kMethod{"method", "方法", "", "", sediment::fields::Kind::choice};
    constexpr Choice kOne[] = {{"a", "甲"}};
    constexpr Choice kTwo[] = {{"a", "甲"}, {"b", "乙"}};
    constexpr Choice kFour[] = {{"1", "一"}, {"2", "二"}, {"3", "三"}, {"4", "四"}};
    // The wording follows the number of codes: one stands alone, two are joined by 或, and four
    // take 、 with 或 before the last.
    CHECK(sediment::fields::one_of(kMethod, kOne) == "方法（method）只能为a。");
    CHECK(sediment::fields::one_of(kMethod, kTwo) == "方法（method）只能为a或b。");
    CHECK(sediment::fields::one_of(kMethod, kFour) == "方法（method）只能为1、2、3或4。");
    CHECK(sediment::fields::find_choice(kFour, "3") == &kFour[2]);
    CHECK(sediment::fields::find_choice(kFour, "5") == nullptr);
    CHECK(sediment::fields::find_choice(kTwo, "") == nullptr);
    CHECK(sediment::fields::find_choice(kTwo, "甲") == nullptr);  // a label is no code
}
