"""Installs the vantelo package and the library built for the installing
interpreter:

    pip install --no-build-isolation .
    pip wheel --no-build-isolation --no-deps -w DIR .    # build once, install anywhere alike

The library is built with CMake (only the optimised build, for this
interpreter, and the vantelo-unpack tool that `vantelo fetch` runs) and
placed in the package as vantelo/_libs/cpXY/libvantelo.so, where the launcher
looks first. The build needs what `scripts/setup.sh --library` installs;
nothing is downloaded.

Nothing is written into the source tree, so a read-only checkout installs.
CMake builds in VANTELO_CMAKE_BUILD_DIR, by default in the user's cache
(~/.cache/vantelo/build/cpXY-<checkout hash>), kept so that a second install
of the same checkout only rebuilds what changed; setuptools' own files go to
a temporary directory. VANTELO_JOBS sets the number of parallel compile jobs
(default: the processors this process may run on). With `pip install -v`
each stage prints a line ("vantelo: ...") and the compiler's progress shows.
"""

import atexit
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

ROOT = os.path.dirname(os.path.abspath(__file__))
TAG = "cp%d%d" % sys.version_info[:2]


def _version():
    # The one place the version is written (CMake reads it from there too).
    with open(os.path.join(ROOT, "python", "vantelo", "__init__.py")) as f:
        return re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)


def _stage(text):
    # pip shows a build's output only when verbose; flushed, so that each
    # line appears when its stage starts, not when the build ends.
    print("vantelo: " + text, flush=True)


def _cmake_build_dir():
    explicit = os.environ.get("VANTELO_CMAKE_BUILD_DIR")
    if explicit:
        return explicit
    name = "%s-%s" % (TAG, hashlib.sha256(ROOT.encode()).hexdigest()[:12])
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    for base in (os.path.join(cache, "vantelo", "build"), os.path.join(tempfile.gettempdir(), "vantelo-build")):
        try:
            os.makedirs(os.path.join(base, name), exist_ok=True)
            return os.path.join(base, name)
        except OSError:
            continue  # a read-only home: the temporary directory then
    raise RuntimeError("no writable directory for the CMake build; set VANTELO_CMAKE_BUILD_DIR")


class BuildWithLibrary(build_py):
    """Copies the Python sources, then builds the library and adds it."""

    def run(self):
        super().run()
        build_dir = _cmake_build_dir()
        configure = [
            "cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            "-DVANTELO_PYTHONS=" + sys.executable,
            "-DVANTELO_BUILD_TESTS=OFF",
            "-DVANTELO_BUILD_BENCH=OFF",
        ]  # fmt: skip
        jobs = os.environ.get("VANTELO_JOBS") or str(len(os.sched_getaffinity(0)))
        _stage("configuring the build of the library for %s in %s (CMake)" % (TAG, build_dir))
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
        _stage("compiling the library for %s and vantelo-unpack, %s jobs (a few minutes the first time)" % (TAG, jobs))
        started = time.monotonic()
        targets = ["vantelo_" + TAG, "vantelo_unpack"]
        subprocess.run(["cmake", "--build", build_dir, "--target", *targets, "-j", jobs], check=True)
        _stage("compiled in %.0f s" % (time.monotonic() - started))
        libs = os.path.join(self.build_lib, "vantelo", "_libs")
        for built, destination in (
            (os.path.join(build_dir, "lib", TAG, "libvantelo.so"), os.path.join(libs, TAG, "libvantelo.so")),
            (os.path.join(build_dir, "bin", "vantelo-unpack"), os.path.join(libs, "bin", "vantelo-unpack")),
        ):
            os.makedirs(os.path.dirname(destination), exist_ok=True)
            shutil.copy2(built, destination)
        _stage("added libvantelo.so and vantelo-unpack to the package")


class BinaryDistribution(Distribution):
    # The wheel holds a library built for one interpreter and platform.
    def has_ext_modules(self):
        return True


# setuptools' own files (build/, egg-info) go to a directory of this run,
# outside the source tree, which may be read-only.
SETUPTOOLS_DIR = tempfile.mkdtemp(prefix="vantelo-setuptools-")
atexit.register(shutil.rmtree, SETUPTOOLS_DIR, True)

setup(
    name="vantelo",
    version=_version(),
    description="Low-overhead memory and run-time profiler for Python batch jobs",
    python_requires=">=3.8",
    package_dir={"": "python"},
    packages=["vantelo"],
    package_data={"vantelo": ["_child_site/*.py"]},
    entry_points={
        "console_scripts": ["vantelo = vantelo._cli:main"],
        "pytest11": ["vantelo.pytest_plugin = vantelo.pytest_plugin"],
    },
    cmdclass={"build_py": BuildWithLibrary},
    distclass=BinaryDistribution,
    zip_safe=False,
    options={
        "build": {"build_base": os.path.join(SETUPTOOLS_DIR, "build")},
        "egg_info": {"egg_base": SETUPTOOLS_DIR},
    },
)
