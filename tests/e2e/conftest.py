"""End-to-end helpers: run real programs under the profiler on every
interpreter the library is built for."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VANTELO_BUILD_DIR", ROOT / "build"))


def _py38():
    prefix = os.environ.get("VANTELO_PY38")
    if prefix:
        return prefix
    try:
        out = subprocess.run(["pyenv", "prefix", "3.8.18"], capture_output=True, text=True, check=True).stdout.strip()
        return os.path.join(out, "bin", "python3")
    except (OSError, subprocess.CalledProcessError):
        return os.path.expanduser("~/.pyenv/versions/3.8.18/bin/python3")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: minutes long; runs only with VANTELO_SLOW_TESTS=1 (scripts/test.sh)")


def pytest_collection_modifyitems(config, items):
    if os.environ.get("VANTELO_SLOW_TESTS") == "1":
        return
    skip = pytest.mark.skip(reason="slow; set VANTELO_SLOW_TESTS=1")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


INTERPRETERS = {"py38": (_py38(), "cp38"), "py311": ("/usr/bin/python3", "cp311")}


class Interpreter:
    def __init__(self, name):
        self.name = name
        self.python, self.tag = INTERPRETERS[name]

    def library(self, checked=False):
        return BUILD / "lib" / self.tag / ("libvantelo_checked.so" if checked else "libvantelo.so")

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VANTELO_") and not k.startswith("__VANTELO")}
        env["PYTHONPATH"] = str(ROOT / "python")
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def run(self, args, env=None, timeout=120, cwd=None, **extra_env):
        """Runs ``python <args>`` (already under vantelo when args start with
        -m vantelo); returns the completed process."""
        e = self.env(**extra_env) if env is None else env
        return subprocess.run(
            [self.python] + list(args), capture_output=True, text=True, env=e, timeout=timeout, cwd=cwd
        )

    def profile(self, script_path, *args, options=(), **extra_env):
        return self.run(["-m", "vantelo", "run"] + list(options) + [str(script_path)] + list(args), **extra_env)


@pytest.fixture(autouse=True)
def _in_test_directory(tmp_path, monkeypatch):
    # Programs run from the test's own directory, so the reports the launcher
    # writes by default land there and not in the checkout.
    monkeypatch.chdir(tmp_path)


@pytest.fixture(params=sorted(INTERPRETERS))
def interp(request):
    return Interpreter(request.param)


@pytest.fixture
def write_script(tmp_path):
    def write(text, name="prog.py"):
        p = tmp_path / name
        p.write_text(textwrap.dedent(text))
        return p

    return write
