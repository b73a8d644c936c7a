"""Installing the checkout as people install profilers: pip, into a fresh
virtual environment, with the library built by CMake inside pip."""

import os
import re
import subprocess
import time

import pytest
from conftest import ROOT

PROGRAM = """
import os, sys
block = bytearray(40 * 1024 * 1024)
print(sys.argv[1:], os.environ["__VANTELO_LOADED_LIBRARY"])
sys.exit(7)
"""


@pytest.mark.slow
def test_pip_install_gives_a_vantelo_command_that_works_anywhere(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH" and "VANTELO" not in k}
    # A fresh CMake build directory: the library really is built inside pip.
    env["VANTELO_CMAKE_BUILD_DIR"] = str(tmp_path / "cmake")
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True, env=env)
    started = time.monotonic()
    pip = subprocess.run(
        [str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-index", str(ROOT)],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=1500,
    )  # fmt: skip
    assert pip.returncode == 0, pip.stdout[-3000:] + pip.stderr[-3000:]
    print("pip install took %.0f s" % (time.monotonic() - started))

    work = tmp_path / "elsewhere"
    work.mkdir()
    (work / "prog.py").write_text(PROGRAM)
    site = subprocess.run(
        [str(venv / "bin" / "python"), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        capture_output=True, text=True, env=env, check=True,
    ).stdout.strip()  # fmt: skip
    installed_library = os.path.join(site, "vantelo", "_libs", "cp311", "libvantelo.so")

    # The console script, and the module under an isolated interpreter (no
    # current directory, no PYTHONPATH: only the installed package).
    for command in ([str(venv / "bin" / "vantelo")], [str(venv / "bin" / "python"), "-I", "-m", "vantelo"]):
        r = subprocess.run(command + ["run", "prog.py", "x", "--y"], capture_output=True, text=True, env=env, cwd=work)
        assert r.returncode == 7, r.stderr
        assert r.stdout == "['x', '--y'] %s\n" % installed_library
        report = re.search(r"^=Vantelo= Report: (.*)/index.html$", r.stderr, re.M).group(1)
        assert os.path.dirname(report) == str(work / "vantelo-reports")
        assert os.path.isfile(os.path.join(report, "index.html"))
    version = subprocess.run([str(venv / "bin" / "vantelo"), "--version"], capture_output=True, text=True, env=env)
    init = (ROOT / "python" / "vantelo" / "__init__.py").read_text()
    assert '__version__ = "%s"' % version.stdout.split()[1] in init
