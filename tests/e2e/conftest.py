"""End-to-end helpers: run real programs under the profiler on the
interpreters the library is built for.

Which interpreters: VANTELO_E2E_INTERPRETERS, a comma-separated list of the
names in INTERPRETERS (default: py38,py311, the two every test runs on).
VANTELO_E2E_STACKS=frames (or hook) runs every profiled program of 3.11 on
with that stack source (VANTELO_STACKS), unless a test sets its own;
without it each interpreter profiles with its default (frames on 3.12 on,
the hook before).
VANTELO_E2E_CORE_ONLY=1 collects only CORE_FILES, the tests that exercise
what differs between interpreter versions (the frame hook, stacks and lines,
peak attribution, runtime states, jobs, the report, start-up checks, deep
recursion); CI runs those on the other versions to keep its time down. The
tests of an interpreter that is not on this machine are skipped, with the
reason."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import find_pythons  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VANTELO_BUILD_DIR", ROOT / "build"))


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: minutes long; runs only with VANTELO_SLOW_TESTS=1 (scripts/test.sh)")


def pytest_collection_modifyitems(config, items):
    if os.environ.get("VANTELO_SLOW_TESTS") == "1":
        return
    skip = pytest.mark.skip(reason="slow; set VANTELO_SLOW_TESTS=1")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


def _pyenv_python(version):
    try:
        out = subprocess.run(["pyenv", "prefix", version], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return None
    prefix = out.stdout.strip()
    return os.path.join(prefix, "bin", "python3") if out.returncode == 0 and prefix else None


# name: (minor version, how to find the interpreter). Each minor version's
# interpreter is the one the build uses (scripts/find_pythons.py); py311-pyenv
# is another patch release of 3.11 than the build's (pyenv's 3.11 beside
# Debian's), running the same library.
INTERPRETERS = {
    "py38": (8, lambda: find_pythons.find(8)[0]),
    "py39": (9, lambda: find_pythons.find(9)[0]),
    "py310": (10, lambda: find_pythons.find(10)[0]),
    "py311": (11, lambda: find_pythons.find(11)[0]),
    "py311-pyenv": (11, lambda: os.environ.get("VANTELO_PY311_OTHER") or _pyenv_python("3.11")),
    "py312": (12, lambda: find_pythons.find(12)[0]),
    "py313": (13, lambda: find_pythons.find(13)[0]),
}
# The minor versions with a checked build (VANTELO_CHECKED_MINORS in CMake).
CHECKED_TAGS = {"cp38", "cp311"}

CORE_FILES = {
    "test_interpreter_limits.py",
    "test_guest_threads.py",
    "test_jobs.py",
    "test_peak_memory.py",
    "test_python_stacks.py",
    "test_report_page.py",
    "test_runtime_profile.py",
    "test_stack_sources.py",
    "test_startup.py",
}


def selected_interpreters():
    names = [n.strip() for n in os.environ.get("VANTELO_E2E_INTERPRETERS", "py38,py311").split(",") if n.strip()]
    unknown = [n for n in names if n not in INTERPRETERS]
    if unknown:
        raise pytest.UsageError("VANTELO_E2E_INTERPRETERS: unknown %s (known: %s)" % (unknown, sorted(INTERPRETERS)))
    return names


_FOUND = {}


def _python_of(name):
    if name not in _FOUND:
        _FOUND[name] = INTERPRETERS[name][1]()
    return _FOUND[name]


def pytest_ignore_collect(collection_path, config):
    if os.environ.get("VANTELO_E2E_CORE_ONLY") != "1":
        return None
    if collection_path.suffix == ".py" and collection_path.name.startswith("test_"):
        return collection_path.name not in CORE_FILES or None
    return None


class Interpreter:
    def __init__(self, name):
        self.name = name
        self.minor = INTERPRETERS[name][0]
        self.version = "3.%d" % self.minor
        self.tag = "cp3%d" % self.minor
        self.python = _python_of(name)
        if self.python is None:
            pytest.skip("no Python %s for %s on this machine" % (self.version, name))

    @property
    def stacks(self):
        """The stack source the profiled runs of this interpreter use."""
        if self.minor < 11:
            return "hook"
        return os.environ.get("VANTELO_E2E_STACKS") or self.default_stacks

    @property
    def default_stacks(self):
        """The library's stack source when VANTELO_STACKS is not set."""
        return "frames" if self.minor >= 12 else "hook"

    def library(self, checked=False):
        if checked and self.tag not in CHECKED_TAGS:
            pytest.skip("no checked build for Python %s" % self.version)
        return BUILD / "lib" / self.tag / ("libvantelo_checked.so" if checked else "libvantelo.so")

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VANTELO_") and not k.startswith("__VANTELO")}
        env["PYTHONPATH"] = str(ROOT / "python")
        if self.minor >= 11 and os.environ.get("VANTELO_E2E_STACKS"):
            env["VANTELO_STACKS"] = self.stacks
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


@pytest.fixture(params=selected_interpreters())
def interp(request):
    return Interpreter(request.param)


@pytest.fixture
def write_script(tmp_path):
    def write(text, name="prog.py"):
        p = tmp_path / name
        p.write_text(textwrap.dedent(text))
        return p

    return write
