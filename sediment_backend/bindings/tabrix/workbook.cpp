// Opening the workbook from memory and closing it again.
#include "tabrix.hpp"

namespace tabrix {
namespace {

using glue::checked;

constexpr const char* kManifestPart = "[Content_Types].xml";
constexpr const char* kWorksheetType = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";

unsigned long long declared_size(nb::handle info) {
    const unsigned long long size = PyLong_AsUnsignedLongLong(info.attr("file_size").ptr());
    if (PyErr_Occurred()) throw nb::python_error();
    return size;
}

bool ends_with(const nb::object& name, const char* suffix) {
    return glue::truthy(name.attr("endswith")(nb::str(suffix)));
}

// The library reads the styles from this name, whatever the manifest says.
constexpr const char* kStylesPart = "xl/styles.xml";

// The part names the manifest declares: as worksheets, and with any other
// content type. Worksheets are read row by row; every other XML part, and
// any part the manifest names with another type (the shared strings and the
// workbook part may have any name), is parsed whole when the workbook opens.
struct DeclaredParts {
    nb::object worksheets;
    nb::object others;
};

void add_name(nb::handle names, nb::handle entry) {
    nb::object part = entry.attr("get")(nb::str("PartName"), nb::str(""));
    if (PySet_Add(names.ptr(), glue::host_str(part).attr("lstrip")(nb::str("/")).ptr()) != 0) {
        throw nb::python_error();
    }
}

// False when the manifest itself is too large to parse.
bool declared_parts(nb::handle archive, DeclaredParts& parts) {
    parts.worksheets = checked(PySet_New(nullptr));
    parts.others = checked(PySet_New(nullptr));
    nb::object manifest = archive.attr("NameToInfo").attr("get")(nb::str(kManifestPart));
    if (manifest.is_none()) return true;  // the library refuses such a file itself
    if (declared_size(manifest) > kMaxWholePartBytes) return false;
    nb::object root = imports().parse_xml(archive.attr("read")(nb::str(kManifestPart)));
    for (nb::handle entry : root) {
        nb::object tag = glue::host_str(entry.attr("tag"));
        if (!ends_with(tag, "Override")) continue;
        const bool worksheet = glue::equals_text(entry.attr("get")(nb::str("ContentType")), kWorksheetType);
        add_name(worksheet ? parts.worksheets : parts.others, entry);
    }
    return true;
}

bool contains(nb::handle names, nb::handle name) {
    const int found = PySequence_Contains(names.ptr(), name.ptr());
    if (found < 0) throw nb::python_error();
    return found != 0;
}

// Whether a part is parsed whole when the workbook opens: only a part that is
// declared a worksheet and nothing else, and is not the styles part, is read
// row by row; parts of other names than .xml and .rels count only when the
// manifest names them.
bool parsed_whole(const DeclaredParts& parts, nb::handle name) {
    if (contains(parts.others, name)) return true;
    if (contains(parts.worksheets, name) && !glue::equals_text(name, kStylesPart)) return false;
    const nb::object text = nb::borrow(name);
    return ends_with(text, ".xml") || ends_with(text, ".rels");
}

// Why the zip directory declares more than opening the workbook may expand
// (null when it does not): 256 MB in all, or a whole-parsed XML part above its own bound. The
// archive reader never expands a part beyond its declared size (it stops
// there and fails the checksum), so the declared sizes bound the work.
const char* declares_too_much(nb::handle archive) {
    constexpr const char* kTooLargeInAll = "the workbook's parts would expand beyond 256 MB";
    constexpr const char* kPartTooLarge = "an XML part read whole would expand beyond 8 MB";
    DeclaredParts parts;
    if (!declared_parts(archive, parts)) return kPartTooLarge;
    nb::object infos = archive.attr("infolist")();
    const Py_ssize_t count = PySequence_Size(infos.ptr());
    if (count < 0) throw nb::python_error();
    unsigned long long total = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object info = checked(PySequence_GetItem(infos.ptr(), i));
        const unsigned long long part = declared_size(info);
        if (part > kMaxExpandedBytes - total) return kTooLargeInAll;
        total += part;
        if (part > kMaxWholePartBytes && parsed_whole(parts, info.attr("filename"))) return kPartTooLarge;
    }
    return nullptr;
}

void check_expanded_size(nb::handle content) {
    const char* too_large = nullptr;
    try {
        // On failure the archive over the in-memory stream is simply released.
        nb::object archive = imports().zip_file(imports().bytes_io(content));
        too_large = declares_too_much(archive);
        archive.attr("close")();
    } catch (const nb::python_error& error) {
        library_failure(error);
    }
    if (too_large != nullptr) refuse_unreadable(too_large);
}

}  // namespace

nb::object open_workbook(nb::handle content) {
    check_expanded_size(content);
    try {
        return imports().load_workbook(imports().bytes_io(content), nb::arg("read_only") = true,
                                       nb::arg("data_only") = true);
    } catch (const nb::python_error& error) {
        library_failure(error);
    }
}

void close_workbook(nb::handle workbook) { workbook.attr("close")(); }

void close_workbook_quietly(nb::handle workbook) {
    PyObject* pending = PyErr_GetRaisedException();  // normally none: errors travel as nb::python_error
    PyObject* closed = PyObject_CallMethod(workbook.ptr(), "close", nullptr);
    if (closed == nullptr) PyErr_Clear();
    Py_XDECREF(closed);
    if (pending != nullptr) PyErr_SetRaisedException(pending);
}

}  // namespace tabrix
