"""The shell commands' decision to reinstall: scripts/lib/venv.sh in a scratch checkout."""

from __future__ import annotations

import os
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
BASH = shutil.which("bash")
GIT = shutil.which("git")

pytestmark = pytest.mark.skipif(BASH is None or GIT is None, reason="needs bash and git")


def git(checkout, *args):
    subprocess.run([GIT, "-C", str(checkout), *args], check=True, capture_output=True)


@pytest.fixture
def checkout(tmp_path):
    """A small git checkout with the shared set-up script and a fake installed .venv."""
    root = tmp_path / "checkout"
    (root / "scripts" / "lib").mkdir(parents=True)
    shutil.copy(REPO / "scripts" / "lib" / "venv.sh", root / "scripts" / "lib" / "venv.sh")
    (root / "core").mkdir()
    (root / "core" / "module.cpp").write_text("int x;\n")
    (root / "tests").mkdir()
    (root / "tests" / "test_module.py").write_text("def test(): pass\n")
    (root / ".gitignore").write_text("/.venv/\nbuild/\n/out/\n")
    git(root, "init", "-q")
    git(root, "add", ".")
    git(root, "-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-qm", "start")
    # A .venv whose python "imports" everything: the install itself is replaced below.
    (root / ".venv" / "bin").mkdir(parents=True)
    python = root / ".venv" / "bin" / "python"
    python.write_text("#!/bin/sh\nexit 0\n")
    python.chmod(0o755)
    return root


def run_example_install(checkout):
    """What install_project_if_changed decides; the install only says it ran and writes the stamp."""
    script = f"""
        set -euo pipefail
        source "{checkout}/scripts/lib/venv.sh"
        install_project() {{ echo installed; sources_fingerprint >"$stamp"; }}
        install_project_if_changed
    """
    done = subprocess.run([BASH, "-c", script], capture_output=True, text=True, check=True)
    return done.stdout.strip() == "installed"


def edit_tracked(root):
    (root / "core" / "module.cpp").write_text("int y;\n")


def stage_an_edit(root):
    edit_tracked(root)
    git(root, "add", "core/module.cpp")


def add_untracked(root):
    (root / "core" / "new.cpp").write_text("int z;\n")


def add_untracked_in_a_new_folder(root):
    (root / "newlib").mkdir()
    (root / "newlib" / "part.cpp").write_text("int w;\n")


def edit_a_test(root):
    (root / "tests" / "test_module.py").write_text("def test(): assert True\n")


def leave_a_log_at_the_top(root):
    (root / "run.log").write_text("output of a run")


def write_ignored(root):
    (root / "build").mkdir()
    (root / "build" / "object.o").write_text("built")
    (root / "out").mkdir()
    (root / "out" / "result.xlsx").write_text("written by the example")


def lose_the_stamp(root):
    (root / ".venv" / ".installed-sources").unlink()


def break_the_venv(root):
    (root / ".venv" / "bin" / "python").write_text("#!/bin/sh\nexit 1\n")


@pytest.mark.parametrize(
    ("change", "reinstalls"),
    [
        (lambda root: None, False),
        (edit_tracked, True),
        (stage_an_edit, True),
        (add_untracked, True),
        (add_untracked_in_a_new_folder, True),
        (edit_a_test, False),
        (leave_a_log_at_the_top, False),
        (write_ignored, False),
        (lose_the_stamp, True),
        (break_the_venv, True),
    ],
    ids=[
        "nothing",
        "edited",
        "staged",
        "untracked",
        "untracked in a new folder",
        "test edited",
        "log at the top",
        "ignored",
        "no stamp",
        "modules missing",
    ],
)
def test_run_example_reinstalls_only_when_needed(checkout, change, reinstalls):
    assert run_example_install(checkout)  # the first run always installs
    assert not run_example_install(checkout)
    change(checkout)
    assert run_example_install(checkout) == reinstalls
    assert not run_example_install(checkout) or change is break_the_venv


def test_outside_a_git_checkout_it_always_installs(checkout):
    shutil.rmtree(checkout / ".git")
    assert run_example_install(checkout)
    assert run_example_install(checkout)


@pytest.mark.parametrize("mode", [0o644, 0o600, 0o664])
def test_the_template_tool_keeps_the_mode_of_the_file_it_replaces(tmp_path, mode, capsys):
    from sediment_backend import template

    out = tmp_path / "case.xlsx"
    out.write_bytes(b"an older file")
    out.chmod(mode)
    assert template.main(["--force", str(out)]) == 0
    assert stat.S_IMODE(out.stat().st_mode) == mode and out.read_bytes()[:2] == b"PK"


@pytest.mark.parametrize("force", [[], ["--force"]])
def test_a_new_template_gets_the_mode_the_umask_gives(tmp_path, force, capsys):
    from sediment_backend import template

    out = tmp_path / "case.xlsx"
    previous = os.umask(0o027)
    try:
        assert template.main([*force, str(out)]) == 0
    finally:
        os.umask(previous)
    assert stat.S_IMODE(out.stat().st_mode) == 0o640


def test_the_template_names_the_plug_ins_font(tmp_path, capsys):
    import openpyxl

    import _corvane
    from sediment_backend import template

    out = tmp_path / "case.xlsx"
    assert template.main(["--sample", "--flood", str(out)]) == 0
    book = openpyxl.load_workbook(out)
    named = {cell.font.name for sheet in book.worksheets for row in sheet.iter_rows() for cell in row
             if cell.value is not None}
    assert named == {_corvane.REPORT_FONT}
