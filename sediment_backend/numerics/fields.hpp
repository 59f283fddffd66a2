// How a field of a record is described: its key, its Chinese label, its
// unit, its display format in the workbooks and its kind. Each record of the
// projection, the flood regulation and the uncertainty analysis has one table
// of these (records/), which every place that names, reads, checks or shows
// the field reads: the numerics' messages, the bindings and the Python
// records, the plug-in's plain data, the input template, the inventory's CSV
// reader and the workbook builders. Plain C++: no Python here.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sediment::fields {

// What a field holds, and so how an input field is read.
enum class Kind : unsigned char {
    number,   // a number
    whole,    // a whole number
    numbers,  // a list of numbers
    text,     // a text
    choice,   // one of a list of codes
    flag,     // true or false
    table,    // a result's series or rows (several values)
};

struct Field {
    const char* key;
    const char* label;
    const char* unit = "";    // "" for none
    const char* format = "";  // the workbooks' number format, "" for the general one
    Kind kind = Kind::number;
};

// "label（key）", as messages name a field.
inline std::string named(const Field& field) { return std::string(field.label) + "（" + field.key + "）"; }

// "label(unit)", as the workbooks title a column or a cover line ("label"
// without a unit).
inline std::string titled(const Field& field) {
    return *field.unit == '\0' ? std::string(field.label) : std::string(field.label) + "(" + field.unit + ")";
}

// "label（unit）", as the input template heads a column or labels a row
// ("label" without a unit).
inline std::string headed(const Field& field) {
    return *field.unit == '\0' ? std::string(field.label) : std::string(field.label) + "（" + field.unit + "）";
}

// The field of a table with this key; nullptr when it has none.
template <class Table>
constexpr const Field* find(const Table& table, std::string_view key) {
    for (const Field& field : table) {
        if (key == field.key) return &field;
    }
    return nullptr;
}

// An entry of a choice field's table: the code a payload gives, the label
// the template's drop-down and the workbooks show, and what a report adds
// beside the label ("" for nothing). A choice field has one such table, the
// first entry its default (records/choices.hpp).
struct Choice {
    const char* code;
    const char* label;
    const char* remark = "";
};

// The entry of a choice table with this code; nullptr when it has none.
constexpr const Choice* find_choice(std::span<const Choice> choices, std::string_view code) {
    for (const Choice& choice : choices) {
        if (code == choice.code) return &choice;
    }
    return nullptr;
}

// "label（key）只能为a、b或c。": the refusal of a code that is none of the
// table's.
std::string one_of(const Field& field, std::span<const Choice> choices);

// The parts of a list of numbers written as a text: separated by commas
// (also "，" and "、"), semicolons (also "；") or white space (also the
// ideographic space), empty parts
// dropped. Each part is then read by the caller's number rule.
std::vector<std::string> list_parts(std::string_view text);

}  // namespace sediment::fields
