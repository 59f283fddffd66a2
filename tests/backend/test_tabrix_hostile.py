"""Hostile XML in a workbook: document type declarations and entities in any part, and parts parsed whole.

Each workbook is read in a child process under a 1 GiB address-space limit
(the peak memory is checked instead where a sanitizer runtime makes such a
limit impossible) and a wall-time bound: a reader that expands the entities
or parses a huge part whole is killed, runs out of memory or times out there
instead of taking the test run with it.
"""

from __future__ import annotations

import io
import json
import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from archives import parts, zipped
from memory import under_sanitizer

SAMPLE = (Path(__file__).resolve().parents[2] / "examples" / "sample-case.xlsx").read_bytes()
UNREADABLE = "无法读取Excel文件，请确认文件为有效的.xlsx工作簿。"
MEMORY_LIMIT = 1 << 30
PEAK_BOUND_MB = 400  # what a refused or ordinary workbook may cost in the child, interpreter included

CURVE_PART = "xl/worksheets/sheet2.xml"
PARAMETER_PART = "xl/worksheets/sheet1.xml"
MAIN_NS = b"http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL_NS = b"http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PACKAGE_REL_NS = b"http://schemas.openxmlformats.org/package/2006/relationships"
WORKSHEET_TYPE = b"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"
STRINGS_TYPE = b"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"
EXTERNAL_LINK_REL = REL_NS + b"/externalLink"
WORKSHEET_REL = REL_NS + b"/worksheet"

# One entity of 250 characters used two million times: 500 MB of text from a
# few kilobytes of file.
ENTITY = b'<!ENTITY a "' + b"x" * 250 + b'">'
USES = b"&a;" * 2_000_000


def sample_parts() -> dict[str, bytes]:
    return parts(SAMPLE)


def with_doctype(xml: bytes, doctype: bytes) -> bytes:
    """The part with `doctype` just before its root element (after any XML declaration)."""
    declaration = re.match(rb"<\?xml[^>]*\?>", xml)
    at = declaration.end() if declaration else 0
    return xml[:at] + doctype + xml[at:]


def with_text(xml: bytes, text: bytes) -> bytes:
    """The part with an element holding `text` before the root's closing tag."""
    end = xml.rindex(b"</")
    return xml[:end] + b"<x>" + text + b"</x>" + xml[end:]


def with_cell(sheet: bytes, text: bytes) -> bytes:
    """The sheet with a row far below holding `text` as an inline string right of the data columns."""
    row = b'<row r="900"><c r="F900" t="inlineStr"><is><t>' + text + b"</t></is></c></row>"
    return sheet.replace(b"</sheetData>", row + b"</sheetData>")


def declare(files, part: str, content_type: bytes) -> None:
    override = b'<Override PartName="/%s" ContentType="%s"/>' % (part.encode(), content_type)
    files["[Content_Types].xml"] = files["[Content_Types].xml"].replace(b"</Types>", override + b"</Types>")


def relate(files, rel_id: str, rel_type: bytes, target: str, rels: str = "xl/_rels/workbook.xml.rels") -> None:
    relationship = b'<Relationship Id="%s" Type="%s" Target="%s"/>' % (rel_id.encode(), rel_type, target.encode())
    files.setdefault(rels, b'<Relationships xmlns="%s"></Relationships>' % PACKAGE_REL_NS)
    files[rels] = files[rels].replace(b"</Relationships>", relationship + b"</Relationships>")


def external_link(files, target: str, rel_id: str = "rId90") -> None:
    """A reference from the workbook to an external link part at `target` (relative to xl/)."""
    relate(files, rel_id, EXTERNAL_LINK_REL, target)
    reference = b'<externalReferences><externalReference r:id="%s"/></externalReferences>' % rel_id.encode()
    files["xl/workbook.xml"] = files["xl/workbook.xml"].replace(b"</sheets>", b"</sheets>" + reference)


# ---- document type declarations and entities, in every kind of part


def entity_in(part: str, doctype: bytes = b"<!DOCTYPE r [" + ENTITY + b"]>", uses: bytes = USES):
    def build(files):
        if part == "xl/sharedStrings.xml":
            files[part] = b'<sst xmlns="%s" count="1" uniqueCount="1"><si><t>1</t></si></sst>' % MAIN_NS
            declare(files, part, STRINGS_TYPE)
        xml = files[part]
        xml = with_cell(xml, uses) if part.startswith("xl/worksheets/") else with_text(xml, uses)
        files[part] = with_doctype(xml, doctype)
    return build


def utf16_curve_sheet(files):
    """The curve sheet re-encoded as UTF-16 (with a byte order mark), entity and all."""
    entity_in(CURVE_PART)(files)
    text = files[CURVE_PART].decode()
    files[CURVE_PART] = ('<?xml version="1.0" encoding="UTF-16"?>' + text).encode("utf-16")


def external_entity_in_cell(files):
    doctype = b'<!DOCTYPE worksheet [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
    files[CURVE_PART] = with_doctype(with_cell(files[CURVE_PART], b"&x;"), doctype)


PARAMETER_ENTITY = b"<!DOCTYPE r [<!ENTITY % p '" + ENTITY.replace(b'"', b"&#34;") + b"'> %p;]>"

HOSTILE_XML = {
    "curve sheet": entity_in(CURVE_PART),
    "parameter sheet": entity_in(PARAMETER_PART),
    "content types": entity_in("[Content_Types].xml"),
    "workbook part": entity_in("xl/workbook.xml"),
    "shared strings": entity_in("xl/sharedStrings.xml"),
    "styles": entity_in("xl/styles.xml"),
    "workbook relationships": entity_in("xl/_rels/workbook.xml.rels"),
    "package relationships": entity_in("_rels/.rels"),
    "core properties": entity_in("docProps/core.xml"),
    "part the library never reads": entity_in("docProps/app.xml"),
    "curve sheet in UTF-16": utf16_curve_sheet,
    "external entity to a local file": external_entity_in_cell,
    "external DTD that never ends": entity_in(CURVE_PART, b'<!DOCTYPE worksheet SYSTEM "file:///dev/zero">', b"1"),
    "external parameter entity": entity_in(
        CURVE_PART, b'<!DOCTYPE worksheet [<!ENTITY % z SYSTEM "file:///dev/zero"> %z;]>', b"1"),
    "parameter entity declaring the entity": entity_in(CURVE_PART, PARAMETER_ENTITY),
    "parameter entity in content types": entity_in("[Content_Types].xml", PARAMETER_ENTITY),
    "bare document type": entity_in("xl/workbook.xml", b"<!DOCTYPE workbook>", b"1"),
}


# ---- parts parsed whole, under any name

def sheet_data(megabytes: int) -> bytes:
    """Cells of an external book's cached sheet, `megabytes` long: each becomes a library object."""
    cell = b'<cell r="A1"><v>1</v></cell>'
    return b'<sheetData sheetId="0"><row r="1">' + cell * ((megabytes << 20) // len(cell)) + b"</row></sheetData>"


def external_link_part(megabytes: int = 16) -> bytes:
    return (b'<externalLink xmlns="%s"><externalBook xmlns:r="%s" r:id="rId1"><sheetNames><sheetName val="x"/>'
            b"</sheetNames><sheetDataSet>%s</sheetDataSet></externalBook></externalLink>"
            % (MAIN_NS, REL_NS, sheet_data(megabytes)))


def link_named(name: str, target: str):
    def build(files):
        files[name] = external_link_part()
        external_link(files, target)
    return build


def link_declared_a_worksheet(files):
    name = "xl/externalLinks/externalLink1.xml"
    link_named(name, "externalLinks/externalLink1.xml")(files)
    declare(files, name, WORKSHEET_TYPE)


def link_also_related_as_a_worksheet(files):
    """The workbook's relationships name the part a worksheet, and an external link too."""
    name = "xl/worksheets/sheet9.xml"
    link_named(name, "worksheets/sheet9.xml")(files)
    relate(files, "rId91", WORKSHEET_REL, "worksheets/sheet9.xml")
    declare(files, name, WORKSHEET_TYPE)


def chartsheet_drawing(files):
    """A chartsheet whose drawing, referenced only from the chartsheet's relationships, is huge."""
    files["xl/workbook.xml"] = files["xl/workbook.xml"].replace(
        b"</sheets>", b'<sheet name="Chart" sheetId="9" r:id="rId92"/></sheets>')
    relate(files, "rId92", REL_NS + b"/chartsheet", "chartsheets/sheet1.xml")
    files["xl/chartsheets/sheet1.xml"] = (b'<chartsheet xmlns="%s" xmlns:r="%s"><drawing r:id="rId1"/></chartsheet>'
                                          % (MAIN_NS, REL_NS))
    relate(files, "rId1", REL_NS + b"/drawing", "../drawings/d.dat", rels="xl/chartsheets/_rels/sheet1.xml.rels")
    anchor = b"<xdr:absoluteAnchor><xdr:pos x='0' y='0'/><xdr:ext cx='1' cy='1'/><xdr:clientData/></xdr:absoluteAnchor>"
    files["xl/drawings/d.dat"] = (b'<xdr:wsDr xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/'
                                  b'spreadsheetDrawing">' + anchor * ((16 << 20) // len(anchor)) + b"</xdr:wsDr>")


def unreferenced(name: str):
    def build(files):
        files[name] = external_link_part()
    return build


HOSTILE_PARTS = {
    "external link named .bin": link_named("xl/externalLinks/externalLink1.bin", "externalLinks/externalLink1.bin"),
    "external link without extension under another folder": link_named("custom/deep/link", "/custom/deep/link"),
    "external link the manifest declares a worksheet": link_declared_a_worksheet,
    "external link also related as a worksheet": link_also_related_as_a_worksheet,
    "chartsheet drawing referenced only from a .rels": chartsheet_drawing,
    "XML part nothing references, named .dat": unreferenced("customXml/item1.dat"),
}


def hostile(build) -> bytes:
    """The sample workbook changed by `build`."""
    files = sample_parts()
    build(files)
    return zipped(files)


# ---- workbooks that must still read

def large_curve_sheet(files):
    """A curve sheet above 8 MB (a worksheet is read row by row): long notes far right of the data."""
    note = b"n" * 300
    rows = b"".join(b'<row r="%d"><c r="F%d" t="inlineStr"><is><t>%s</t></is></c></row>' % (r, r, note)
                    for r in range(100, 30_100))
    files[CURVE_PART] = files[CURVE_PART].replace(b"</sheetData>", rows + b"</sheetData>")
    files[CURVE_PART] = re.sub(rb'<dimension ref="[^"]*" ?/>', b'<dimension ref="A1:F30099"/>', files[CURVE_PART])
    assert len(files[CURVE_PART]) > 8 << 20


def large_picture(files):
    """A 12 MB picture: binary content no XML parser reads past its first bytes, whatever refers to it."""
    files["xl/media/image1.png"] = b"\x89PNG\r\n\x1a\n" + os.urandom(12 << 20)


def prolog_and_comment(files):
    prolog = b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n<!-- written by hand -->\n'
    for name in (CURVE_PART, "[Content_Types].xml", "xl/workbook.xml"):
        files[name] = prolog + files[name]


ORDINARY = {
    "sample": lambda files: None,
    "curve sheet above 8 MB": large_curve_sheet,
    "picture above 8 MB": large_picture,
    "declaration and comments before the root": prolog_and_comment,
}


# ---- the child


CHILD = r"""
import json, os, resource, sys, time
if os.environ.get("HOSTILE_MEMORY_LIMIT"):
    limit = int(os.environ["HOSTILE_MEMORY_LIMIT"])
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
from sediment_backend import tabrix
content = open(sys.argv[1], "rb").read()
start = time.perf_counter()
try:
    result = tabrix.read_excel_input(content)
    report = {"read": True, "normal_level_m": result["distribution"]["normal_level_m"]}
except ValueError as error:
    report = {"read": False, "message": str(error), "cause": f"{type(error.__cause__).__name__}: {error.__cause__}"}
report["seconds"] = time.perf_counter() - start
for line in open("/proc/self/status"):
    if line.startswith("VmHWM:"):
        report["peak_mb"] = int(line.split()[1]) / 1024
print(json.dumps(report, ensure_ascii=False))
"""


def read_in_child(content: bytes, tmp_path: Path, **env) -> dict:
    path = tmp_path / "workbook.xlsx"
    path.write_bytes(content)
    environment = {**os.environ, "OPENBLAS_NUM_THREADS": "1", **env}
    if not under_sanitizer():  # the sanitizer's shadow memory needs more address space than any limit allows
        environment["HOSTILE_MEMORY_LIMIT"] = str(MEMORY_LIMIT)
    run = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True, text=True, timeout=120,
                         env=environment)
    assert run.returncode == 0, f"child ended with {run.returncode}: {run.stderr[-2000:]}"
    report = json.loads(run.stdout.splitlines()[-1])
    assert report["peak_mb"] < PEAK_BOUND_MB or under_sanitizer(), report
    return report


@pytest.mark.parametrize("name", sorted(HOSTILE_XML))
def test_document_type_declarations_are_refused_before_any_expansion(name, tmp_path):
    content = hostile(HOSTILE_XML[name])
    assert len(content) < 200_000
    report = read_in_child(content, tmp_path)
    assert not report["read"], report
    assert report["message"] == UNREADABLE
    assert "document type" in report["cause"], report


@pytest.mark.parametrize(
    "name", ["curve sheet", "content types", "curve sheet in UTF-16", "parameter entity declaring the entity"]
)
def test_the_reader_refuses_them_itself(name, tmp_path):
    """Whether or not openpyxl parses with defusedxml (a host may have it installed), the reader refuses such parts."""
    report = read_in_child(hostile(HOSTILE_XML[name]), tmp_path, OPENPYXL_DEFUSEDXML="False")
    assert (report["read"], report.get("message")) == (False, UNREADABLE), report
    assert "document type" in report["cause"], report


@pytest.mark.parametrize("name", sorted(HOSTILE_PARTS))
def test_parts_parsed_whole_are_bounded_whatever_their_name(name, tmp_path):
    content = hostile(HOSTILE_PARTS[name])
    assert len(content) < 1 << 20
    report = read_in_child(content, tmp_path)
    assert not report["read"], report
    assert report["message"] == UNREADABLE
    assert "8 MB" in report["cause"], report


@pytest.mark.parametrize("name", sorted(ORDINARY))
def test_ordinary_workbooks_still_read(name, tmp_path):
    report = read_in_child(hostile(ORDINARY[name]), tmp_path)
    assert report["read"] and report["normal_level_m"] == 108.0, report


def test_a_workbook_saved_by_libreoffice_still_reads(tmp_path):
    soffice = shutil.which("soffice")
    if soffice is None:
        pytest.skip("LibreOffice (soffice) is not installed; the test command installs it")
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "sample.xlsx").write_bytes(SAMPLE)
    subprocess.run(
        [soffice, f"-env:UserInstallation={(tmp_path / 'profile').as_uri()}", "--headless", "--convert-to", "xlsx",
         "--outdir", str(tmp_path / "out"), str(tmp_path / "in" / "sample.xlsx")],
        check=True, capture_output=True, timeout=300,
        env={key: value for key, value in os.environ.items() if key != "LD_PRELOAD"},
    )
    saved = (tmp_path / "out" / "sample.xlsx").read_bytes()
    with zipfile.ZipFile(io.BytesIO(saved)) as archive:
        assert b"<?xml" in archive.read("xl/workbook.xml")[:100]  # LibreOffice writes a declaration
    report = read_in_child(saved, tmp_path)
    assert report["read"] and report["normal_level_m"] == 108.0, report
