/*
 * Joins a choice table's codes into a refusal message and splits a text list into its non-empty
 * parts, leaving the reading of each part as a number to the caller.
 */
#include "fields.hpp"

#include <array>

namespace sediment::fields {

std::string one_of(const Field& field, std::span<const Choice> choices) {
    std::string codes;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        // The separator goes before each code but the first: a, b, c give "a、b或c", and a single
        // code gets none.
        if (i > 0) codes += i + 1 == choices.size() ? "或" : "、";
        codes += choices[i].code;
    }
    return named(field) + "只能为" + codes + "。";
}

std::vector<std::string> list_parts(std::string_view text) {
    // The separators of more than one byte (the ideographic space last).
    constexpr std::array<std::string_view, 4> kWide = {"，", "、", "；", "\u3000"};
    std::vector<std::string> parts;
    std::string part;
    const auto end_part = [&] {
        if (!part.empty()) parts.push_back(part);
        part.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        bool wide = false;
        // Wide separators are matched as whole byte sequences before the single-byte test, so none
        // of their bytes enters a part.
        for (std::string_view separator : kWide) {
            if (text.substr(i, separator.size()) == separator) {
                end_part();
                i += separator.size();
                wide = true;
                break;
            }
        }
        if (wide) continue;
        const char c = text[i++];
        if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            end_part();
        } else {
            part.push_back(c);
        }
    }
    end_part();
    return parts;
}

}  // namespace sediment::fields
