"""Installs the vantelo package and the library built for the installing
interpreter:

    pip install --no-build-isolation .

The library is built with CMake (only the optimised build, for this
interpreter) and placed in the package as vantelo/_libs/cpXY/libvantelo.so,
where the launcher looks first. The build needs what scripts/setup.sh
installs; nothing is downloaded. VANTELO_CMAKE_BUILD_DIR chooses the CMake
build directory (default: build/python-package/cmake-cpXY in the checkout,
so that a second install only rebuilds what changed); VANTELO_JOBS the
number of parallel compile jobs.
"""

import os
import re
import shutil
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

ROOT = os.path.dirname(os.path.abspath(__file__))
TAG = "cp%d%d" % sys.version_info[:2]


def _version():
    # The one place the version is written (CMake reads it from there too).
    with open(os.path.join(ROOT, "python", "vantelo", "__init__.py")) as f:
        return re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)


class BuildWithLibrary(build_py):
    """Copies the Python sources, then builds the library and adds it."""

    def run(self):
        super().run()
        build_dir = os.environ.get("VANTELO_CMAKE_BUILD_DIR") or os.path.join(
            ROOT, "build", "python-package", "cmake-" + TAG
        )
        configure = [
            "cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            "-DVANTELO_PYTHONS=" + sys.executable,
            "-DVANTELO_BUILD_BENCH=OFF",
        ]  # fmt: skip
        jobs = os.environ.get("VANTELO_JOBS", str(min(2, os.cpu_count() or 1)))
        target = "vantelo_" + TAG
        self.announce("building the library for %s in %s" % (TAG, build_dir), level=2)
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build_dir, "--target", target, "-j", jobs], check=True)
        built = os.path.join(build_dir, "lib", TAG, "libvantelo.so")
        destination = os.path.join(self.build_lib, "vantelo", "_libs", TAG)
        os.makedirs(destination, exist_ok=True)
        shutil.copy2(built, os.path.join(destination, "libvantelo.so"))


class BinaryDistribution(Distribution):
    # The wheel holds a library built for one interpreter and platform.
    def has_ext_modules(self):
        return True


# setuptools' own build directories stay out of the CMake build tree
# (build/lib/cpXY holds the libraries) and out of the sources.
PACKAGE_BUILD = os.path.join("build", "python-package")
os.makedirs(os.path.join(ROOT, PACKAGE_BUILD), exist_ok=True)

setup(
    name="vantelo",
    version=_version(),
    description="Low-overhead memory and run-time profiler for Python batch jobs",
    python_requires=">=3.8",
    package_dir={"": "python"},
    packages=["vantelo"],
    package_data={"vantelo": ["_child_site/*.py"]},
    entry_points={"console_scripts": ["vantelo = vantelo._cli:main"]},
    cmdclass={"build_py": BuildWithLibrary},
    distclass=BinaryDistribution,
    zip_safe=False,
    options={
        "build": {"build_base": os.path.join(PACKAGE_BUILD, "setuptools")},
        "egg_info": {"egg_base": PACKAGE_BUILD},
    },
)
