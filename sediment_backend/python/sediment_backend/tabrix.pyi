"""The reader of the input workbook template."""

from typing import Any

PARAMETER_SHEET: str
CURVE_SHEET: str
DELTA_SHEET: str

def read_excel_input(content: bytes) -> dict[str, Any]: ...
