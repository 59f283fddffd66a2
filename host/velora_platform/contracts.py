"""The host's module contract, as far as plug-ins rely on it."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path


@dataclass
class ModuleContext:
    """What the host hands a plug-in on initialisation."""

    module_data_dir: Path
