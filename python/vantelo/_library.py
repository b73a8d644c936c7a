"""Finding the preloaded library built for the running interpreter."""

import os
import sys
from pathlib import Path

LIBRARY_ENV = "VANTELO_LIBRARY"
CHECKED_ENV = "VANTELO_CHECKED_BUILD"


class LibraryNotFound(Exception):
    pass


def _tag():
    return "cp%d%d" % sys.version_info[:2]


def _candidates(name):
    here = Path(__file__).resolve().parent
    yield here / "_libs" / _tag() / name
    # A source checkout: python/vantelo -> <repo>/build/lib/<tag>
    yield here.parent.parent / "build" / "lib" / _tag() / name


def library_path():
    """Absolute path of the library for this interpreter.

    ``VANTELO_LIBRARY`` names a library explicitly; ``VANTELO_CHECKED_BUILD=1``
    picks the checked build (internal assertions on) instead of the optimised
    one.
    """
    explicit = os.environ.get(LIBRARY_ENV)
    if explicit:
        path = Path(explicit).resolve()
        if not path.is_file():
            raise LibraryNotFound("%s=%s does not name a file" % (LIBRARY_ENV, explicit))
        return path
    name = "libvantelo_checked.so" if os.environ.get(CHECKED_ENV) == "1" else "libvantelo.so"
    for candidate in _candidates(name):
        if candidate.is_file():
            return candidate.resolve()
    raise LibraryNotFound(
        "no %s built for Python %d.%d (looked in %s)"
        % (name, sys.version_info[0], sys.version_info[1], ", ".join(str(c.parent) for c in _candidates(name)))
    )


UNPACK_TOOL_ENV = "VANTELO_UNPACK_TOOL"


def unpack_tool_path():
    """Absolute path of the ``vantelo-unpack`` tool (the same for every
    interpreter); ``VANTELO_UNPACK_TOOL`` names one explicitly."""
    explicit = os.environ.get(UNPACK_TOOL_ENV)
    here = Path(__file__).resolve().parent
    candidates = [Path(explicit)] if explicit else [here / "_libs" / "bin" / "vantelo-unpack",
                                                     here.parent.parent / "build" / "bin" / "vantelo-unpack"]
    for candidate in candidates:
        if candidate.is_file() and os.access(str(candidate), os.X_OK):
            return candidate.resolve()
    raise LibraryNotFound("no vantelo-unpack tool (looked for %s)" % ", ".join(str(c) for c in candidates))
