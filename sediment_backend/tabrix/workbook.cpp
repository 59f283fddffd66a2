// Opening the workbook from memory and closing it again.
//
// Before the workbook library sees the archive, its parts are checked
// against what the library would do with them:
// - the sizes the zip directory declares: 256 MB in all, and 8 MB for every
//   part that may be parsed whole (the library builds objects for every
//   element of such a part, at many times its size). Only worksheets are
//   read row by row; a part is taken for one only when the workbook's own
//   relationships declare it a worksheet and nothing else refers to it or
//   reads it by name. A part whose first bytes cannot begin an XML document
//   (a picture, an embedded file) costs no more than its bytes wherever it
//   is referenced, and only the 256 MB bound applies to it;
// - the prolog of every part: no workbook written by a spreadsheet
//   application declares a document type, and with one come entities whose
//   expansion multiplies a few kilobytes into gigabytes. The scan stops at
//   the first element and never expands anything.
#include "tabrix.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tabrix {
namespace {

using glue::checked;

constexpr const char* kTooLargeInAll = "the workbook's parts would expand beyond 256 MB";
constexpr const char* kPartTooLarge = "an XML part read whole would expand beyond 8 MB";

constexpr const char* kManifestPart = "[Content_Types].xml";
constexpr const char* kWorksheetType = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
// The content types by which the library finds the workbook part, in its order.
constexpr const char* kWorkbookTypes[] = {
    "application/vnd.ms-excel.template.macroEnabled.main+xml",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.template.main+xml",
    "application/vnd.ms-excel.sheet.macroEnabled.main+xml",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
};
constexpr const char* kWorksheetRelationships[] = {
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet",
    "http://purl.oclc.org/ooxml/officeDocument/relationships/worksheet",
};
// Parts the library reads by these names, whatever the manifest says; the
// workbook part has the last name when the manifest names none.
constexpr const char* kNamedParts[] = {
    kManifestPart,          "xl/styles.xml",       "docProps/core.xml", "docProps/custom.xml",
    "xl/theme/theme1.xml", "xl/sharedStrings.xml", "xl/workbook.xml",
};

constexpr Py_ssize_t kChunkBytes = 64 * 1024;

unsigned long long declared_size(nb::handle info) {
    const unsigned long long size = PyLong_AsUnsignedLongLong(info.attr("file_size").ptr());
    if (PyErr_Occurred()) throw nb::python_error();
    return size;
}

bool ends_with(nb::handle name, const char* suffix) { return glue::truthy(name.attr("endswith")(nb::str(suffix))); }

bool contains(nb::handle names, nb::handle name) {
    const int found = PySequence_Contains(names.ptr(), name.ptr());
    if (found < 0) throw nb::python_error();
    return found != 0;
}

void add(nb::handle names, nb::handle name) {
    if (PySet_Add(names.ptr(), name.ptr()) != 0) throw nb::python_error();
}

// Whether an element or attribute name is `local`, with or without a prefix.
bool is_local_name(nb::handle name, const char* local) {
    if (glue::equals_text(name, local)) return true;
    return ends_with(name, (std::string(":") + local).c_str());
}

// `attributes.get(key)` of an element's attributes (a dict), or None.
nb::object attribute(nb::handle attributes, const char* key) {
    PyObject* value = PyDict_GetItemString(attributes.ptr(), key);  // borrowed
    return value == nullptr ? nb::none() : nb::borrow(value);
}

// ---- scanning a part's XML with expat

struct ScanState {
    bool document_type = false;
    bool reached_element = false;
    std::function<void(nb::handle, nb::handle)> on_element;  // empty: stop at the first element
};

enum class Outcome { Read, NotXml, DocumentType };

struct Scan {
    Outcome outcome = Outcome::NotXml;
    std::string head;          // the part's first bytes (at most 4)
    nb::object line, column;   // where a document type was declared
};

// Feeds a part to expat chunk by chunk: a document type declaration ends the
// scan (expat reports it before it reads the declaration's content, so no
// entity is ever declared, let alone expanded), and so does the first start
// tag unless `on_element(name, attributes)` is to see every one. Reading
// stops one byte short of the declared size: the archive reader checks a
// part's checksum at its end, and a part the library never reads stays the
// library's to judge. Outcome::Read when expat found no error as far as it
// read.
Scan scan_part(nb::handle archive, nb::handle info, std::function<void(nb::handle, nb::handle)> on_element = {}) {
    Scan scan;
    const unsigned long long size = declared_size(info);
    if (size < 2) return scan;
    auto state = std::make_shared<ScanState>();
    state->on_element = std::move(on_element);
    // The handlers may outlive the scan (with the parser): they must not keep
    // the caller's references.
    struct Forget {
        ScanState& state;
        ~Forget() { state.on_element = nullptr; }
    } forget{*state};
    nb::object parser = imports().expat_parser();
    // Every start tag is reported as soon as its bytes are in, not when more
    // data happens to follow.
    if (PyObject_HasAttrString(parser.ptr(), "SetReparseDeferralEnabled")) {
        parser.attr("SetReparseDeferralEnabled")(false);
    }
    nb::object on_document_type = nb::cpp_function([state](nb::args) {
        state->document_type = true;
        glue::raise(PyExc_ValueError, "document type declared");
    });
    parser.attr("StartDoctypeDeclHandler") = on_document_type;
    parser.attr("EntityDeclHandler") = on_document_type;
    parser.attr("StartElementHandler") = nb::cpp_function([state](nb::handle name, nb::handle attributes) {
        state->reached_element = true;
        if (!state->on_element) glue::raise(PyExc_ValueError, "first element reached");
        state->on_element(name, attributes);
    });

    nb::object stream = archive.attr("open")(info);
    unsigned long long left = size - 1;
    while (left > 0) {
        const Py_ssize_t wanted = left < static_cast<unsigned long long>(kChunkBytes) ? static_cast<Py_ssize_t>(left)
                                                                                     : kChunkBytes;
        nb::object chunk = stream.attr("read")(wanted);
        const Py_ssize_t got = PyBytes_Size(chunk.ptr());
        if (got < 0) throw nb::python_error();
        if (got == 0) break;
        if (left == size - 1) scan.head.assign(PyBytes_AsString(chunk.ptr()), static_cast<std::size_t>(got < 4 ? got : 4));
        left -= static_cast<unsigned long long>(got);
        try {
            parser.attr("Parse")(chunk, false);
        } catch (const nb::python_error& error) {
            if (state->document_type) {
                scan.outcome = Outcome::DocumentType;
                scan.line = parser.attr("CurrentLineNumber");
                scan.column = parser.attr("CurrentColumnNumber");
                return scan;
            }
            if (state->reached_element && !state->on_element) {
                scan.outcome = Outcome::Read;
                return scan;
            }
            if (error.matches(imports().expat_error.ptr())) return scan;
            throw;
        }
    }
    scan.outcome = Outcome::Read;
    return scan;
}

// Whether bytes that begin a part could begin an XML document in an encoding
// that an XML parser detects: a byte order mark, or "<" or white space as a
// single byte or in UTF-16 or UTF-32 (leading zero bytes), or "<?xm" in EBCDIC.
bool may_be_xml(std::string_view head) {
    auto starts = [&](std::string_view prefix) { return head.substr(0, prefix.size()) == prefix; };
    if (starts("\xEF\xBB\xBF") || starts("\xFE\xFF") || starts("\xFF\xFE") || starts(std::string_view("\0\0\xFE\xFF", 4))) {
        return true;
    }
    if (starts("\x4C\x6F\xA7\x94")) return true;
    for (char byte : head) {
        if (byte == '\0') continue;
        return byte == '<' || byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n';
    }
    return false;
}

// ---- which parts are worksheets

// `text[1:]` of a str.
nb::object without_first(nb::handle text) {
    const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    if (length < 0) throw nb::python_error();
    return checked(PyUnicode_Substring(text.ptr(), length > 0 ? 1 : 0, length));
}

// `posixpath.normpath(posixpath.join(parent, target))` as the library resolves
// a relationship's target against the folder above the .rels part's folder;
// an absolute target loses its first character only.
nb::object resolved_target(nb::handle rels_name, nb::handle target) {
    nb::object posixpath = imports().posixpath;
    if (glue::truthy(target.attr("startswith")(nb::str("/")))) return without_first(target);
    nb::object folder = posixpath.attr("dirname")(rels_name);
    nb::object parent = posixpath.attr("split")(folder)[0];
    return posixpath.attr("normpath")(posixpath.attr("join")(parent, target));
}

// `posixpath.join(folder, "_rels", name + ".rels")` for a part `folder/name`.
nb::object relationships_of(nb::handle part) {
    nb::object posixpath = imports().posixpath;
    nb::object pieces = posixpath.attr("split")(part);
    return posixpath.attr("join")(pieces[0], nb::str("_rels"), join_text({pieces[1], nb::str(".rels")}));
}

// A manifest part name as the library takes it (without its first character).
nb::object part_name(nb::handle value) { return without_first(glue::host_str(value)); }

// The parts read row by row: targets of the workbook's worksheet
// relationships that nothing else names, refers to or reads whole. Empty
// when the manifest or a relationship part is not XML that expat reads to its
// end (the library could not read it either, or would read it otherwise).
nb::object worksheet_parts(nb::handle archive, nb::handle names) {
    nb::object others = checked(PySet_New(nullptr));  // parts read or referred to otherwise
    nb::object candidates = checked(PySet_New(nullptr));
    for (const char* name : kNamedParts) add(others, nb::str(name));

    nb::object workbook_part = nb::str("xl/workbook.xml");
    std::size_t workbook_rank = std::size(kWorkbookTypes);
    if (contains(names, nb::str(kManifestPart))) {
        auto on_override = [&](nb::handle element, nb::handle attributes) {
            nb::object name = attribute(attributes, "PartName");
            if (!is_local_name(element, "Override") || name.is_none()) return;
            nb::object type = attribute(attributes, "ContentType");
            for (std::size_t rank = 0; rank < workbook_rank; ++rank) {
                if (!glue::equals_text(type, kWorkbookTypes[rank])) continue;
                workbook_rank = rank;
                workbook_part = part_name(name);
            }
            if (glue::equals_text(type, kWorksheetType)) return;
            add(others, part_name(name));
            add(others, glue::host_str(name).attr("lstrip")(nb::str("/")));
        };
        nb::object manifest = archive.attr("getinfo")(nb::str(kManifestPart));
        if (scan_part(archive, manifest, on_override).outcome != Outcome::Read) return candidates;
    }
    add(others, workbook_part);
    const nb::object workbook_rels = relationships_of(workbook_part);

    for (nb::handle name : names) {
        if (!ends_with(name, ".rels")) continue;
        const bool of_workbook = name.equal(workbook_rels);
        auto on_relationship = [&](nb::handle element, nb::handle attributes) {
            nb::object target = attribute(attributes, "Target");
            if (!is_local_name(element, "Relationship") || target.is_none()) return;
            if (glue::equals_text(attribute(attributes, "TargetMode"), "External")) return;
            nb::object part = resolved_target(name, glue::host_str(target));
            nb::object type = attribute(attributes, "Type");
            bool worksheet = false;
            for (const char* kind : kWorksheetRelationships) worksheet = worksheet || glue::equals_text(type, kind);
            add(of_workbook && worksheet ? candidates : others, part);
        };
        if (scan_part(archive, archive.attr("getinfo")(name), on_relationship).outcome != Outcome::Read) {
            return checked(PySet_New(nullptr));
        }
    }
    return checked(PyNumber_Subtract(candidates.ptr(), others.ptr()));
}

// ---- the checks

// A reason to refuse the workbook: `type(text)`, chained as the cause of the
// unreadable-workbook error.
nb::object reason(PyObject* type, nb::handle text) { return checked(PyObject_CallFunctionObjArgs(type, text.ptr(), nullptr)); }
nb::object reason(const char* text) { return reason(PyExc_ValueError, nb::str(text)); }

nb::object document_type_reason(nb::handle part, const Scan& scan) {
    nb::object text = checked(PyUnicode_FromFormat(
        "%U declares a document type (line %S, column %S), which no spreadsheet application writes; "
        "nothing in it is read or expanded",
        glue::host_str(part).ptr(), scan.line.ptr(), scan.column.ptr()));
    return reason(imports().parse_error.ptr(), text);
}

struct LargePart {
    nb::object name;
    bool may_be_xml;
};

// Why the archive may not be opened (an invalid object when it may). The
// archive reader never expands a part beyond its declared size (it stops
// there and fails the checksum), so the declared sizes bound the work.
nb::object refusal(nb::handle archive) {
    nb::object infos = archive.attr("infolist")();
    unsigned long long total = 0;
    for (nb::handle info : infos) {
        const unsigned long long part = declared_size(info);
        if (part > kMaxExpandedBytes - total) return reason(kTooLargeInAll);
        total += part;
    }

    std::vector<LargePart> large;
    for (nb::handle info : infos) {
        const Scan scan = scan_part(archive, info);
        nb::object name = info.attr("filename");
        if (scan.outcome == Outcome::DocumentType) return document_type_reason(name, scan);
        if (declared_size(info) > kMaxWholePartBytes) large.push_back({name, may_be_xml(scan.head)});
    }
    if (large.empty()) return {};

    // Parts read whole by name, and relationship parts, are refused before
    // any of them is parsed to find the worksheets.
    for (const LargePart& part : large) {
        if (ends_with(part.name, ".rels")) return reason(kPartTooLarge);
        for (const char* name : kNamedParts) {
            if (glue::equals_text(part.name, name)) return reason(kPartTooLarge);
        }
    }
    nb::object names = checked(PySet_New(archive.attr("namelist")().ptr()));
    nb::object worksheets = worksheet_parts(archive, names);
    for (const LargePart& part : large) {
        if (part.may_be_xml && !contains(worksheets, part.name)) return reason(kPartTooLarge);
    }
    return {};
}

void check_parts(nb::handle content) {
    nb::object cause;
    try {
        // On failure the archive over the in-memory stream is simply released.
        nb::object archive = imports().zip_file(imports().bytes_io(content));
        cause = refusal(archive);
        archive.attr("close")();
    } catch (const nb::python_error& error) {
        library_failure(error);
    }
    if (!cause.is_valid()) return;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(cause.ptr())), cause.ptr());
    raise_unreadable(nb::python_error());
}

}  // namespace

nb::object open_workbook(nb::handle content) {
    check_parts(content);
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
