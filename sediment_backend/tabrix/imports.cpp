// Objects the reader takes from other modules, looked up once when the
// module loads.
#include "tabrix.hpp"

namespace tabrix {
namespace {

Imports* g_imports = nullptr;  // lives for the process's lifetime

}  // namespace

void load_imports() {
    auto* im = new Imports();
    im->bytes_io = nb::module_::import_("io").attr("BytesIO");
    im->zip_file = nb::module_::import_("zipfile").attr("ZipFile");
    im->posixpath = nb::module_::import_("posixpath");
    nb::module_ expat = nb::module_::import_("xml.parsers.expat");
    im->expat_parser = expat.attr("ParserCreate");
    im->expat_error = expat.attr("ExpatError");
    im->parse_error = nb::module_::import_("xml.etree.ElementTree").attr("ParseError");
    im->load_workbook = nb::module_::import_("openpyxl").attr("load_workbook");
    im->make_curve = nb::module_::import_("sediment_backend.curve").attr("make_curve");
    g_imports = im;
}

const Imports& imports() { return *g_imports; }

}  // namespace tabrix
