"""Finding the preloaded library built for the running interpreter.

Plain os.path rather than pathlib: the launcher imports this on every run,
and pathlib's import alone costs several milliseconds."""

import os
import sys

LIBRARY_ENV = "VANTELO_LIBRARY"
CHECKED_ENV = "VANTELO_CHECKED_BUILD"


class LibraryNotFound(Exception):
    pass


def _tag():
    return "cp%d%d" % sys.version_info[:2]


def _candidates(name):
    here = os.path.dirname(os.path.realpath(__file__))
    yield os.path.join(here, "_libs", _tag(), name)
    # A source checkout: python/vantelo -> <repo>/build/lib/<tag>
    yield os.path.join(os.path.dirname(os.path.dirname(here)), "build", "lib", _tag(), name)


def library_path():
    """Absolute path of the library for this interpreter.

    ``VANTELO_LIBRARY`` names a library explicitly; ``VANTELO_CHECKED_BUILD=1``
    picks the checked build (internal assertions on) instead of the optimised
    one.
    """
    explicit = os.environ.get(LIBRARY_ENV)
    if explicit:
        path = os.path.realpath(explicit)
        if not os.path.isfile(path):
            raise LibraryNotFound("%s=%s does not name a file" % (LIBRARY_ENV, explicit))
        return path
    name = "libvantelo_checked.so" if os.environ.get(CHECKED_ENV) == "1" else "libvantelo.so"
    for candidate in _candidates(name):
        if os.path.isfile(candidate):
            return os.path.realpath(candidate)
    raise LibraryNotFound(
        "no %s built for Python %d.%d (looked in %s)"
        % (name, sys.version_info[0], sys.version_info[1], ", ".join(os.path.dirname(c) for c in _candidates(name)))
    )


UNPACK_TOOL_ENV = "VANTELO_UNPACK_TOOL"


def unpack_tool_path():
    """Absolute path of the ``vantelo-unpack`` tool (the same for every
    interpreter); ``VANTELO_UNPACK_TOOL`` names one explicitly."""
    from pathlib import Path  # only `fetch` needs this

    explicit = os.environ.get(UNPACK_TOOL_ENV)
    here = Path(__file__).resolve().parent
    candidates = [Path(explicit)] if explicit else [here / "_libs" / "bin" / "vantelo-unpack",
                                                     here.parent.parent / "build" / "bin" / "vantelo-unpack"]
    for candidate in candidates:
        if candidate.is_file() and os.access(str(candidate), os.X_OK):
            return candidate.resolve()
    raise LibraryNotFound("no vantelo-unpack tool (looked for %s)" % ", ".join(str(c) for c in candidates))
