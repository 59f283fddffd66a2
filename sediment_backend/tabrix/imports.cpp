// Objects the reader takes from other modules, looked up once when the
// module loads (see glue/load_time.hpp).
#include "tabrix.hpp"

namespace tabrix {
namespace {

glue::LoadTime<Imports> g_imports;

void fill(Imports& im) {
    im.bytes_io = glue::imported("io", "BytesIO");
    im.zip_file = glue::imported("zipfile", "ZipFile");
    im.posixpath = nb::module_::import_("posixpath");
    nb::module_ expat = nb::module_::import_("xml.parsers.expat");
    im.expat_parser = expat.attr("ParserCreate");
    im.expat_error = expat.attr("ExpatError");
    im.parse_error = glue::imported("xml.etree.ElementTree", "ParseError");
    im.load_workbook = glue::imported("openpyxl", "load_workbook");
    im.make_curve = glue::imported("sediment_backend.curve", "make_curve");
}

}  // namespace

void load_imports() { g_imports.load(fill); }

const Imports& imports() { return *g_imports; }

}  // namespace tabrix
