"""The reader of the input workbook template, and the template's layout."""

from typing import Any

PARAMETER_SHEET: str
CURVE_SHEET: str
DELTA_SHEET: str
PROJECTION_SHEET: str
# The project name of a case that gives none.
UNNAMED_PROJECT: str
# The last row of a point sheet that a fresh template marks for input.
LAST_INPUT_ROW: int
# The header of a point sheet's note column.
NOTE_HEADER: str
# One mapping per sheet, in the template's order: "title", "kind"
# ("parameters" or "points"), "required" (by the reader), "in_template" (in
# every fresh template), "headers", "widths"; a parameter sheet's "fields"
# (each with "code", "name", "unit", "note", "read" ("text", "number",
# "whole", "choice" or "numbers"), "number" (None, "any", "non_negative" or "fraction")
# and "choices" ((label, code) pairs)); a point sheet's "columns" ((input
# message title, prompt, number rule) per column) and "note".
TEMPLATE_LAYOUT: tuple[dict[str, Any], ...]
# The optional flood sheet, laid out apart: "title", "headers", "widths",
# "fields" and "note" as a parameter sheet's (columns A–E), "tables" (the
# discharge curve and the control bands: "name", "code", "first_column"
# (1-based), "required", "headers", "columns"), "step_column" and
# "step_header" (the hydrographs' step number column; one column per flood
# follows it, its name the header), "flood_prompt", "template_floods" (the
# headers of a fresh sheet) and "table_width".
FLOOD_SHEET: str
FLOOD_LAYOUT: dict[str, Any]
REPORT_FONT: str  # the font every workbook of the plug-in and the input template names
REPORT_FONT_CHARSET: int
SURVEY_SHEET: str
SURVEY_LAYOUT: dict[str, Any]

def read_excel_input(content: bytes) -> dict[str, Any]: ...
def list_parts(text: str) -> list[str]: ...
