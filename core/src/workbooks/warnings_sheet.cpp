// The warnings of a case where the engineer reads them in a workbook: the
// block "提示" on each of our covers and the results workbook's last sheet.
#include <string>
#include <vector>

#include <workbook/report.hpp>

#include "workbooks.hpp"

namespace corvane {


// Anything that is not a list or tuple, None included, gives an empty result, and entries that are
// not mappings are skipped, so the result can be shorter than the input.
std::vector<std::string> warning_messages(nb::handle warnings) {
    std::vector<std::string> out;
    if (!glue::is_list_or_tuple(warnings)) return out;
    for (nb::handle warning : warnings) {
        if (is_mapping(warning)) out.push_back(utf8_of(text_form(get_or_none(warning, "message"))));
    }
    return out;
}

void warnings_block(workbook::Sheet& sheet, nb::handle warnings, std::size_t width) {
    warnings_block(sheet, warning_messages(warnings), width);
}

// Takes the messages by value because an empty list gets the one line "无", so the block is printed
// even for a case without warnings.
void warnings_block(workbook::Sheet& sheet, std::vector<std::string> messages, std::size_t width) {
    if (messages.empty()) messages.push_back("无");
    workbook::report::notes_block(sheet, "提示", messages, width);
}

void add_warnings_sheet(workbook::Workbook& book, nb::handle warnings) {
    workbook::Sheet& sheet = book.add(workbook::Sheet("提示"));
    sheet.add({workbook::Cell::of("类别"), workbook::Cell::of("提示")});
    // Unlike warning_messages, this loop does not test for a list first, so the caller must pass
    // something iterable. Here the message stays a cell value instead of being turned into text.
    for (nb::handle warning : warnings) {
        if (!is_mapping(warning)) continue;
        nb::object code = get_or_none(warning, "code");
        sheet.add({workbook::Cell::of(workbook::report::warning_kind(PyUnicode_Check(code.ptr()) ? utf8_of(code)
                                                                                               : utf8_of(text_form(code)))),
                   cell_of(get_or_none(warning, "message"))});
    }
    sheet.print = workbook::report::printed(1, 0);
}

}  // namespace corvane
