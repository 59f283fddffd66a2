// Reading the parameter sheet and the two three-column sheets: the header
// row once, then the data rows in one forward pass.
#include "tabrix.hpp"

namespace tabrix {
namespace {

using glue::checked;

// Rows of a sheet as value tuples, from worksheet row `first` on, numbered
// like worksheet rows. `last` (0: to the end) and `columns` (0: as wide as
// the sheet) limit what the library builds: it pads every row to the width
// the sheet declares, so data rows ask only for the columns they use.
// Failures of the workbook library while reading and rows beyond
// kMaxSheetRows become the unreadable-workbook error.
class Rows {
public:
    Rows(nb::handle sheet, Py_ssize_t first, Py_ssize_t last, Py_ssize_t columns) : number_(first - 1) {
        try {
            nb::dict options;
            options["min_row"] = first;
            if (last > 0) options["max_row"] = last;
            if (columns > 0) options["max_col"] = columns;
            options["values_only"] = true;
            nb::object method = sheet.attr("iter_rows");
            nb::object no_arguments = checked(PyTuple_New(0));
            nb::object rows = checked(PyObject_Call(method.ptr(), no_arguments.ptr(), options.ptr()));
            iterator_ = checked(PyObject_GetIter(rows.ptr()));
        } catch (const nb::python_error& error) {
            library_failure(error);
        }
    }

    // The next row, or an invalid object after the last one.
    nb::object next() {
        PyObject* row = PyIter_Next(iterator_.ptr());
        if (row == nullptr) {
            if (PyErr_Occurred()) library_failure(nb::python_error());
            return {};
        }
        nb::object result = nb::steal(row);
        if (++number_ > kMaxSheetRows) refuse_unreadable("the sheet has more than 1000000 rows");
        return result;
    }

    Py_ssize_t number() const { return number_; }

private:
    nb::object iterator_;
    Py_ssize_t number_;
};

// Row 1 of a sheet (`columns` wide, 0: all of it), or an invalid object
// when the sheet has no rows.
nb::object header_row(nb::handle sheet, Py_ssize_t columns) { return Rows(sheet, 1, 1, columns).next(); }

// The data rows, from row 2 on, `columns` cells wide.
Rows data_rows(nb::handle sheet, Py_ssize_t columns) { return Rows(sheet, 2, 0, columns); }

Py_ssize_t row_size(nb::handle row) {
    const Py_ssize_t size = PySequence_Size(row.ptr());
    if (size < 0) throw nb::python_error();
    return size;
}

// Cell `index` of a row of `size` cells; a cell beyond the end is empty.
nb::object cell(nb::handle row, Py_ssize_t size, Py_ssize_t index) {
    if (index < 0 || index >= size) return nb::none();
    return checked(PySequence_GetItem(row.ptr(), index));
}

// The position of `title` in the header list; the list's own ValueError
// when it is not there.
Py_ssize_t column_of(nb::handle headers, const char* title) {
    nb::object position = checked(PyObject_CallMethod(headers.ptr(), "index", "s", title));
    const Py_ssize_t index = PyLong_AsSsize_t(position.ptr());
    if (index == -1 && PyErr_Occurred()) throw nb::python_error();
    return index;
}

nb::object sheet_title(nb::handle sheet) { return glue::host_str(sheet.attr("title")); }

void check_headers(nb::handle sheet, nb::handle first_row, const std::array<nb::object, 3>& expected) {
    bool matches = first_row.is_valid();
    if (matches) {
        const Py_ssize_t size = row_size(first_row);
        matches = size >= 3;
        for (Py_ssize_t i = 0; matches && i < 3; ++i) {
            matches = glue::equal(header(cell(first_row, size, i)), expected[static_cast<std::size_t>(i)]);
        }
    }
    if (matches) return;
    nb::object names = checked(PyTuple_Pack(3, expected[0].ptr(), expected[1].ptr(), expected[2].ptr()));
    glue::raise(PyExc_ValueError, join_text({nb::str("“"), sheet_title(sheet), nb::str("”页前三列必须依次为"),
                                             join_with("、", names), nb::str("。")}));
}

[[noreturn]] void raise_row_error(nb::handle sheet, Py_ssize_t row, const char* what) {
    glue::raise(PyExc_ValueError,
                join_text({nb::str("“"), sheet_title(sheet), nb::str("”页第"), number_text(row), nb::str(what)}));
}

}  // namespace

nb::object header(nb::handle value) {
    if (value.is_none()) return nb::str("");
    nb::object text = trimmed_text(value);
    return checked(PyObject_CallMethod(text.ptr(), "upper", nullptr));
}

std::string parameter_headers_message(const layout::Sheet& sheet) {
    return std::string("“") + sheet.title + "”页必须保留“" + layout::kParameterHeaders[layout::kCodeColumn] + "”和“" +
           layout::kParameterHeaders[layout::kValueColumn] + "”列。";
}

std::array<nb::object, 3> point_headers(const layout::Sheet& sheet) {
    return {header(nb::str(sheet.columns[0].header)), header(nb::str(sheet.columns[1].header)),
            header(nb::str(sheet.columns[2].header))};
}

nb::object read_parameters(nb::handle sheet, const layout::Sheet& layout) {
    nb::object headers = checked(PyList_New(0));
    if (nb::object first = header_row(sheet, 0); first.is_valid()) {
        const Py_ssize_t size = row_size(first);
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (PyList_Append(headers.ptr(), header(cell(first, size, i)).ptr()) != 0) throw nb::python_error();
        }
    }
    Py_ssize_t code_column = 0, value_column = 0;
    try {
        code_column = column_of(headers, layout::kParameterHeaders[layout::kCodeColumn]);
        value_column = column_of(headers, layout::kParameterHeaders[layout::kValueColumn]);
    } catch (const nb::python_error& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        glue::raise_from(PyExc_ValueError, parameter_headers_message(layout), error);
    }

    nb::dict parameters;
    Rows rows = data_rows(sheet, (code_column > value_column ? code_column : value_column) + 1);
    while (nb::object row = rows.next()) {
        // Both cells are taken before any conversion runs.
        const Py_ssize_t size = row_size(row);
        nb::object code = cell(row, size, code_column);
        nb::object value = cell(row, size, value_column);
        if (is_blank(code)) continue;
        if (PyDict_SetItem(parameters.ptr(), trimmed_text(code).ptr(), value.ptr()) != 0) throw nb::python_error();
    }
    return parameters;
}

std::vector<Triple> read_three_column_sheet(nb::handle sheet, const std::array<nb::object, 3>& expected,
                                            bool required) {
    check_headers(sheet, header_row(sheet, 3), expected);

    std::vector<Triple> triples;
    Rows rows = data_rows(sheet, 3);
    while (nb::object row = rows.next()) {
        const Py_ssize_t size = row_size(row);
        const std::array<nb::object, 3> cells = {cell(row, size, 0), cell(row, size, 1), cell(row, size, 2)};
        const bool blank[3] = {is_blank(cells[0]), is_blank(cells[1]), is_blank(cells[2])};
        if (blank[0] && blank[1] && blank[2]) continue;
        if (blank[0] || blank[1] || blank[2]) raise_row_error(sheet, rows.number(), "行三列必须同时填写。");
        Triple triple{};
        for (std::size_t i = 0; i < 3; ++i) {
            try {
                triple[i] = cell_number(cells[i]);
            } catch (const nb::python_error& error) {
                if (!is_conversion_error(error)) throw;
                nb::object message = join_text({nb::str("“"), sheet_title(sheet), nb::str("”页第"),
                                                number_text(rows.number()), nb::str("行只能填写数字，不要带单位。")});
                glue::raise_from(PyExc_ValueError, message, error);
            }
        }
        triples.push_back(triple);
    }
    if (required && triples.size() < 3) {
        glue::raise(PyExc_ValueError,
                    join_text({nb::str("“"), sheet_title(sheet), nb::str("”页至少需要3行有效数据。")}));
    }
    return triples;
}

}  // namespace tabrix
