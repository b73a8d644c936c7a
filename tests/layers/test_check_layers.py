"""What scripts/check_layers.py refuses, on a small tree of its own: an
include of a higher floor or of the same floor, and a folder with no floor;
what it lets through: its own folder, lower floors, libraries outside src/."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "check_layers.py")

FLOORS = """| floor | folders | what |
|---|---|---|
| 0 | `base/` | ground |
| 1 | `left/`, `right/` | two folders on one floor |
| 2 | `top/` | start-up |
"""


def run(tmp_path, files, floors=FLOORS):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "README.md").write_text(floors)
    for name, text in files.items():
        path = tmp_path / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return subprocess.run([sys.executable, SCRIPT, "--root", str(tmp_path)], capture_output=True, text=True)


CLEAN = {
    "base/a.h": '#include "base/b.h"\n#include "vantelo/util/result.h"\n#include <Python.h>\n',
    "base/b.h": "",
    "left/l.cpp": '#include "left/l.h"\n#include "base/a.h"\n#include "memtrack/src/x.h"\n',
    "right/deep/r.h": '#include "base/b.h"\n',
    "top/t.cpp": '#include "left/l.h"\n#include "right/deep/r.h"\n#include "base/a.h"\n',
}


def test_downward_includes_pass(tmp_path):
    result = run(tmp_path, CLEAN)
    assert result.returncode == 0, result.stderr
    assert "every include runs downwards" in result.stdout


@pytest.mark.parametrize(
    "name, text, expected",
    [
        ("base/up.cpp", '#include "top/t.h"\n', 'src/base/up.cpp:1: includes "top/t.h": top/ (floor 2) is on a floor above base/'),
        ("left/side.h", '\n#include "right/deep/r.h"\n', 'src/left/side.h:2: includes "right/deep/r.h": right/ (floor 1) is on the same floor as left/'),
        ("extra/e.h", '#include "base/a.h"\n', "src/extra/: not on any floor of src/README.md"),
    ],
)
def test_each_breach_is_named(tmp_path, name, text, expected):
    result = run(tmp_path, dict(CLEAN, **{name: text}))
    assert result.returncode == 1
    assert expected in result.stderr


def test_a_floor_without_its_folder_fails(tmp_path):
    result = run(tmp_path, CLEAN, FLOORS + "| 3 | `gone/` | removed |\n")
    assert result.returncode == 1
    assert "gone is on a floor but is no folder of src/" in result.stderr
