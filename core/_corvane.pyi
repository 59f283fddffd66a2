"""The reservoir-sedimentation plug-in module."""

from typing import Any, final

MODULE_VERSION: str
MAX_IMPORT_BYTES: int
REPORT_FONT: str  # the one font every workbook of the module names (Simplified Chinese)

@final
class SedimentationModule:
    @property
    def module_id(self) -> str: ...
    def initialize(self, context: Any, /) -> None: ...
    def self_check_secure(self) -> dict[str, Any]: ...
    def invoke_secure(self, operation: str, payload: Any) -> dict[str, Any]: ...

def create_module() -> SedimentationModule: ...
