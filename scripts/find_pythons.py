"""The interpreters the library is built and tested for: one per minor version
of CPython from 3.8 to 3.13, the first found of

  1. $VANTELO_PY3<minor> (a path to a python3 executable),
  2. /usr/bin/python3.<minor> (the distribution's; Debian's 3.11 carries the
     numpy the real-workload tests use),
  3. pyenv's newest 3.<minor>.* (`pyenv prefix 3.<minor>`).

A candidate counts only if it runs, reports that minor version and has its
C headers. One library per minor version serves every patch release of it,
so one interpreter per minor version is enough.

    python3 scripts/find_pythons.py            # one path per line; a line
                                               # on stderr per skipped version
    python3 scripts/find_pythons.py --cmake    # the paths joined by ';'

Standard library only; runs on any of the interpreters it looks for. The
end-to-end tests import it (tests/e2e/conftest.py).
"""

import os
import subprocess
import sys

MINORS = tuple(range(8, 14))

_PROBE = (
    "import os, sys, sysconfig; inc = sysconfig.get_paths()['include']; "
    "print('%d.%d' % sys.version_info[:2]); print(os.path.isfile(os.path.join(inc, 'Python.h')))"
)


def _pyenv_candidate(minor):
    try:
        out = subprocess.run(
            ["pyenv", "prefix", "3.%d" % minor], capture_output=True, text=True, timeout=30
        )
    except (OSError, subprocess.SubprocessError):
        return None
    prefix = out.stdout.strip().splitlines()[0] if out.returncode == 0 and out.stdout.strip() else ""
    return os.path.join(prefix, "bin", "python3") if prefix else None


def candidates(minor):
    explicit = os.environ.get("VANTELO_PY3%d" % minor)
    if explicit:
        # An explicit choice is the only candidate: falling back would test
        # another interpreter than the one asked for.
        return [explicit]
    found = ["/usr/bin/python3.%d" % minor]
    pyenv = _pyenv_candidate(minor)
    if pyenv:
        found.append(pyenv)
    return found


def check(python, minor):
    """None if `python` is a usable CPython 3.<minor>, else why not."""
    if not os.path.isfile(python) or not os.access(python, os.X_OK):
        return "%s does not exist" % python
    try:
        out = subprocess.run([python, "-c", _PROBE], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.SubprocessError) as e:
        return "%s does not run: %s" % (python, e)
    lines = out.stdout.split()
    if out.returncode != 0 or len(lines) != 2:
        return "%s does not run" % python
    if lines[0] != "3.%d" % minor:
        return "%s is Python %s" % (python, lines[0])
    if lines[1] != "True":
        return "%s has no C headers (Python.h)" % python
    return None


def find(minor):
    """(path, None) for the interpreter of 3.<minor>, or (None, reasons)."""
    reasons = []
    for python in candidates(minor):
        reason = check(python, minor)
        if reason is None:
            return python, None
        reasons.append(reason)
    return None, "; ".join(reasons)


def find_all(report=None):
    """{minor: path} of every minor version found; `report(minor, reasons)`
    is called for each one that is not."""
    found = {}
    for minor in MINORS:
        python, reasons = find(minor)
        if python:
            found[minor] = python
        elif report:
            report(minor, reasons)
    return found


def main():
    def report(minor, reasons):
        sys.stderr.write("skipping CPython 3.%d: no usable interpreter (%s)\n" % (minor, reasons))

    found = find_all(report)
    if "--cmake" in sys.argv[1:]:
        print(";".join(found.values()))
    else:
        for python in found.values():
            print(python)


if __name__ == "__main__":
    main()
