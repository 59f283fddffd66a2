// Internal interface of the input workbook reader, which the Python module
// sediment_backend.tabrix (bindings/tabrix.cpp) exposes.
// Every function works on Python objects and reports failures by throwing
// nb::python_error (see glue/errors.hpp).
#pragma once

#include <glue/glue.hpp>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "layout.hpp"

namespace tabrix {
namespace nb = nanobind;

inline constexpr const char* kUnreadableMessage = "无法读取Excel文件，请确认文件为有效的.xlsx工作簿。";

// Resource bounds for workbooks from outside: the total size the zip parts
// declare once expanded, and the rows read from one sheet (header included).
inline constexpr unsigned long long kMaxExpandedBytes = 256ULL * 1024 * 1024;
// XML parts other than worksheets (styles, shared strings, the workbook part,
// relationships, external links) are parsed whole when the workbook opens, at
// about a second per megabyte; real ones are a few hundred kilobytes at most.
inline constexpr unsigned long long kMaxWholePartBytes = 8ULL * 1024 * 1024;
inline constexpr Py_ssize_t kMaxSheetRows = 1'000'000;

// ---- imports.cpp: objects taken from other modules when the module loads.
struct Imports {
    nb::object bytes_io;       // io.BytesIO
    nb::object zip_file;       // zipfile.ZipFile
    nb::object posixpath;      // posixpath (part names inside the archive)
    nb::object expat_parser;   // xml.parsers.expat.ParserCreate
    nb::object expat_error;    // xml.parsers.expat.ExpatError
    nb::object parse_error;    // xml.etree.ElementTree.ParseError
    nb::object load_workbook;  // openpyxl.load_workbook
    nb::object make_curve;     // sediment_backend.curve.make_curve
};
// Call once from the module's init, before any other function here.
void load_imports();
const Imports& imports();

// ---- text.cpp: message assembly and small text rules.
// The concatenation of the given str objects.
nb::object join_text(std::initializer_list<nb::handle> parts);
// `separator.join(items)` for a sequence of str.
nb::object join_with(const char* separator, nb::handle items);
// Decimal text of a row number.
nb::object number_text(Py_ssize_t value);
// Whether a cell is blank: empty (None) or the empty text.
bool is_blank(nb::handle value);
// `str(value).strip()`.
nb::object trimmed_text(nb::handle value);
// Raises the unreadable-workbook ValueError, chained to `cause`.
[[noreturn]] void raise_unreadable(const nb::python_error& cause);
// For a failure inside the workbook library: any Exception becomes the
// unreadable-workbook error chained to it; anything else (KeyboardInterrupt,
// SystemExit) is rethrown unchanged.
[[noreturn]] void library_failure(const nb::python_error& error);
// Raises the unreadable-workbook ValueError, chained to a ValueError(reason).
[[noreturn]] void refuse_unreadable(const char* reason);

// ---- numbers.cpp: the number rules of the parameter and data cells.
// A cell as a double: numbers unchanged, booleans as 1/0, texts as decimal
// numbers with surrounding whitespace. Throws the conversion error.
double cell_number(nb::handle value);
// Whether a conversion failure of cell_number (a ValueError, TypeError or
// OverflowError) is the one pending in `error`.
bool is_conversion_error(const nb::python_error& error);
double required_number(nb::handle parameters, nb::handle code, nb::handle label);
// A data cell of sheet `title` as a number; otherwise the ValueError
// "“title”页第row行<what>只能填写数字，不要带单位。" chained to the conversion error.
double sheet_cell_number(const char* title, nb::handle value, Py_ssize_t row, const std::string& what);
// None when the parameter is missing and `fallback` is None.
nb::object optional_number(nb::handle parameters, nb::handle code, nb::handle fallback);

// ---- sheets.cpp: reading the three sheets.
// For sheets read elsewhere (the flood sheet): row 1 (an invalid object
// when the sheet has no rows), the data rows from row 2 on, `columns` cells
// wide, each with its worksheet row number, and a row's cells (one beyond
// the end is empty).
nb::object sheet_first_row(nb::handle sheet);
void for_each_data_row(nb::handle sheet, Py_ssize_t columns,
                       const std::function<void(nb::handle row, Py_ssize_t number)>& visit);
Py_ssize_t row_cells(nb::handle row);
nb::object row_cell(nb::handle row, Py_ssize_t size, Py_ssize_t index);
nb::object header(nb::handle value);
// The refusal of a parameter sheet without its code or value header.
std::string parameter_headers_message(const layout::Sheet& sheet);
// Each parameter code of the sheet mapped to its raw value.
nb::object read_parameters(nb::handle sheet, const layout::Sheet& layout = layout::kParameterSheet);
using Triple = std::array<double, 3>;
std::vector<Triple> read_three_column_sheet(nb::handle sheet, const std::array<nb::object, 3>& expected,
                                            bool required);
// A point sheet's three headers as the reader compares them.
std::array<nb::object, 3> point_headers(const layout::Sheet& sheet);

// ---- workbook.cpp: opening and closing the workbook.
// Refuses (unreadable message) contents that are not a zip archive, whose
// parts would expand beyond kMaxExpandedBytes or, parsed whole, beyond
// kMaxWholePartBytes, or any part of which declares a document type; then
// opens the workbook read-only with cached values.
nb::object open_workbook(nb::handle content);
// Closes a read-only workbook (which keeps its archive open until then).
void close_workbook(nb::handle workbook);
// close_workbook for the failure path: never raises.
void close_workbook_quietly(nb::handle workbook);

// ---- projection.cpp: parameter sheets read field by field (the projection sheet).
// A mapping of every field of the sheet, read as its layout says, None when blank.
nb::object read_fields(nb::handle sheet, const layout::Sheet& layout);
// The same, of a mapping of each code to its raw value.
nb::object fields_of(nb::handle parameters, const layout::Sheet& layout);

// ---- flood.cpp: the optional flood sheet, as the case input's "flood" mapping.
nb::object read_flood_sheet(nb::handle sheet);

// ---- surveys.cpp: the optional resurvey sheet, as the case input's "surveys" list.
nb::object read_survey_sheet(nb::handle sheet);
// Its calibration table: the filled options by key (empty when none is filled).
nb::object read_calibration_table(nb::handle sheet);

// ---- reader.cpp: the case input mapping of a workbook's bytes.
nb::object read_excel_input(nb::handle content);

}  // namespace tabrix
