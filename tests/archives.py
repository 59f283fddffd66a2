"""Workbook archives taken apart and put back together by the tests."""

from __future__ import annotations

import io
import zipfile


def parts(content: bytes) -> dict[str, bytes]:
    """Every part of an archive by name, in archive order."""
    with zipfile.ZipFile(io.BytesIO(content)) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()}


def zipped(files: dict[str, bytes]) -> bytes:
    """An archive of the given parts, deflated, in the given order."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            archive.writestr(name, data)
    return buffer.getvalue()
