#!/usr/bin/env python3
"""Runs CPython's own regression suites with and without the profiler and
prints how the per-test outcomes compare.

    compare.py [--python PY]... [--library SO] [--timeout S] [--match PAT]... [TEST...]

Each suite runs in-process (``python -m test -v --junit-xml F NAME``, no -j)
once plainly and once under ``python -m vantelo run --no-report -m test ...``.
Outcomes come from the JUnit file; a run that dies before writing it is
read from its ``-v`` output instead. The exit status is 1 when any test case
has a different outcome, when a run times out or crashes under the profiler
but not without it, when the test runner's overall result differs, or when a
run ran no test case at all.

It runs on whatever interpreter CI has, so it uses the standard library
alone.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

DEFAULT_TESTS = [
    "test_multiprocessing_fork",
    "test_multiprocessing_spawn",
    "test_multiprocessing_forkserver",
    "test_concurrent_futures",
    "test_subprocess",
    "test_os",
]
DEFAULT_VERSIONS = ["3.8.18", "3.11.7"]
PACKAGE_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python"))
OUTCOMES = ("ok", "FAIL", "ERROR", "skipped", "xfail", "xpass")


def default_pythons():
    found = []
    for version in DEFAULT_VERSIONS:
        try:
            prefix = subprocess.run(["pyenv", "prefix", version], capture_output=True, text=True, check=True)
        except (OSError, subprocess.CalledProcessError):
            sys.exit("compare.py: pyenv has no Python %s; name the interpreters with --python" % version)
        found.append(os.path.join(prefix.stdout.strip(), "bin", "python3"))
    return found


def present_tests(python, names, testdir=None):
    """The suites this interpreter ships (or testdir holds), as module or package."""
    if testdir:
        path = lambda n, *rest: os.path.join(testdir, n, *rest)
        return {
            n: "package" if os.path.isfile(path(n, "__init__.py")) else "module" if os.path.isfile(path(n + ".py")) else "absent"
            for n in names
        }
    code = (
        "import importlib.util,sys\nfor n in sys.argv[1:]:\n    s=importlib.util.find_spec('test.'+n)\n"
        "    print(n, 'absent' if s is None else ('package' if s.submodule_search_locations else 'module'))"
    )
    out = subprocess.run([python, "-c", code] + names, capture_output=True, text=True, check=True, env=clean_env())
    return dict(line.split() for line in out.stdout.splitlines())


def clean_env():
    """The caller's environment without anything that would profile the run
    or make the plain run import the launcher."""
    env = {k: v for k, v in os.environ.items() if "VANTELO" not in k.upper() and k not in ("PYTHONPATH", "LD_PRELOAD")}
    env.pop("PYENV_VERSION", None)
    return env


def run_suite(python, name, profiled, library, timeout, logdir, match=(), testdir=None):
    tag = "%s-%s-%s" % (os.path.basename(os.path.dirname(os.path.dirname(python))), name, "prof" if profiled else "plain")
    xml_path = os.path.join(logdir, tag + ".xml")
    log_path = os.path.join(logdir, tag + ".log")
    for stale in (xml_path, log_path):
        if os.path.exists(stale):
            os.remove(stale)
    test_args = ["-m", "test", "-v", "--junit-xml", xml_path, name]
    for pattern in match:
        test_args[-1:-1] = ["-m", pattern]
    if testdir:
        test_args[-1:-1] = ["--testdir", testdir]
    env = clean_env()
    if profiled:
        command = [python, "-m", "vantelo", "run", "--no-report"] + test_args
        env["PYTHONPATH"] = PACKAGE_ROOT
        if library:
            env["VANTELO_LIBRARY"] = library
    else:
        command = [python] + test_args
    workdir = tempfile.mkdtemp(prefix="suite-", dir=logdir)
    start = time.monotonic()
    status = None
    with open(log_path, "wb") as log:
        # A session of its own, so a timeout takes the suite's children too.
        proc = subprocess.Popen(command, cwd=workdir, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            status = proc.wait(timeout)
        except subprocess.TimeoutExpired:
            # The test runner's faulthandler writes every thread's stack to
            # the log on SIGABRT: where a hang sits, before the group goes.
            os.kill(proc.pid, signal.SIGABRT)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:  # the whole group went with the abort
                pass
            proc.wait()
    wall = time.monotonic() - start
    shutil.rmtree(workdir, ignore_errors=True)
    with open(log_path, "rb") as f:
        output = f.read().decode("utf-8", "replace")
    if os.path.exists(xml_path):
        cases, source = parse_junit(xml_path), "junit"
    else:
        cases, source = parse_verbose(output), "-v output"
    result = re.findall(r"^(?:Tests result|Result): (.*?)(?: ==)?$", output, re.M)
    return {
        "status": "timeout" if status is None else status,
        "crashed": status is not None and status < 0,
        "wall": wall,
        "cases": cases,
        "source": source,
        "result": result[-1] if result else "none",
        "log": log_path,
    }


def parse_junit(path):
    cases = {}
    for case in ET.parse(path).getroot().iter("testcase"):
        outcome = "ok"
        for child, word in (("error", "ERROR"), ("failure", "FAIL"), ("skipped", "skipped"), ("output", "xfail")):
            if case.find(child) is not None:
                outcome = word
                break
        if case.get("outcome") == "UNEXPECTED_SUCCESS":
            outcome = "xpass"
        cases[case.get("name")] = outcome
    return cases


# "test_x (test.test_os.C) ... ok" (3.8) or "test_x (test.test_os.C.test_x) ... ok"
# (3.11); output a child process writes to the shared stderr can come between
# the dots and the word, which then starts a line of its own.
VERBOSE_LINE = re.compile(
    r"^(\w+) \(([\w.]+)\)\n?.*? \.\.\. (?:.*\n){0,20}?(ok|FAIL|ERROR|skipped|expected failure|unexpected success)\b", re.M
)
VERBOSE_WORDS = {"expected failure": "xfail", "unexpected success": "xpass"}


def parse_verbose(output):
    cases = {}
    for method, where, word in VERBOSE_LINE.findall(output):
        name = where if where.endswith("." + method) else where + "." + method
        cases[name] = VERBOSE_WORDS.get(word, word)
    return cases


def counts(cases):
    return " ".join("%s=%d" % (o, n) for o in OUTCOMES for n in [sum(1 for v in cases.values() if v == o)] if n)


def compare(plain, prof):
    """Test cases whose outcome differs; a case missing from one run (it
    never ran, or the run died before it) counts as 'missing'."""
    names = sorted(set(plain["cases"]) | set(prof["cases"]))
    return [
        (n, plain["cases"].get(n, "missing"), prof["cases"].get(n, "missing"))
        for n in names
        if plain["cases"].get(n, "missing") != prof["cases"].get(n, "missing")
    ]


def broke(plain, prof):
    """The profiled run timed out or crashed where the plain one did not."""
    bad = lambda r: r["status"] == "timeout" or r["crashed"]
    return bad(prof) and not bad(plain)


def problems(plain, prof):
    """What makes the two runs differ beyond single test cases."""
    found = []
    if broke(plain, prof):
        found.append("PROFILED RUN %s (log: %s)" % ("TIMED OUT" if prof["status"] == "timeout" else "CRASHED", prof["log"]))
    for label, r in (("plain", plain), ("profiled", prof)):
        if not r["cases"]:  # nothing to compare: the suite did not run
            found.append("no test case ran in the %s run (log: %s)" % (label, r["log"]))
    # The runner's verdict also covers what it checks around the test cases
    # (threads, files, environment and signal handlers left behind).
    if plain["result"] != prof["result"]:
        found.append("test runner's result differs: plain %s, profiled %s" % (plain["result"], prof["result"]))
    return found


def save(report, path):
    """Written after every suite, so a long run cut short keeps what it has."""
    if path:
        with open(path, "w") as f:
            json.dump(report, f, indent=1)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("tests", nargs="*", default=DEFAULT_TESTS)
    p.add_argument("--python", action="append", help="interpreter to use (repeat; default: pyenv's %s)" % " and ".join(DEFAULT_VERSIONS))
    p.add_argument(
        "--library",
        help="library the profiled runs preload (VANTELO_LIBRARY); {tag} stands for the interpreter's cpXY",
    )
    p.add_argument("--timeout", type=float, default=1800, help="seconds per run (default 1800)")
    p.add_argument("--logdir", help="where logs and JUnit files go (default: a new temporary directory)")
    p.add_argument("--json", help="also write the results to this file")
    p.add_argument("--testdir", help="take the suites from this directory instead of Lib/test")
    p.add_argument("--match", action="append", default=[], help="run only the test cases matching this (regrtest's -m)")
    args = p.parse_args()
    pythons = args.python or default_pythons()
    # Some suites send themselves SIGINT and expect KeyboardInterrupt. A
    # shell starts background jobs with SIGINT ignored, which exec passes on
    # to the suites; a handler of our own is reset to the default instead.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    logdir = os.path.abspath(args.logdir or tempfile.mkdtemp(prefix="cpython-suites-"))
    os.makedirs(logdir, exist_ok=True)
    print("logs in", logdir, flush=True)

    failed = False
    report = []
    for python in pythons:
        version = subprocess.run([python, "-c", "import sys; print(sys.version.split()[0])"], capture_output=True, text=True).stdout.strip()
        print("\n=== Python %s (%s)" % (version, python), flush=True)
        kinds = present_tests(python, args.tests, args.testdir)
        major, minor = version.split(".")[:2]
        library = args.library.format(tag="cp" + major + minor) if args.library else None
        for name in args.tests:
            if kinds.get(name) == "absent":
                print("%-34s absent from this interpreter's Lib/test" % name, flush=True)
                report.append({"python": version, "test": name, "absent": True})
                save(report, args.json)
                continue
            plain = run_suite(python, name, False, library, args.timeout, logdir, args.match, args.testdir)
            prof = run_suite(python, name, True, library, args.timeout, logdir, args.match, args.testdir)
            diffs = compare(plain, prof)
            trouble = problems(plain, prof)
            failed = failed or bool(diffs) or bool(trouble)
            print("%-34s (%s)" % (name, kinds.get(name)))
            for label, r in (("plain", plain), ("profiled", prof)):
                print(
                    "  %-9s %7.1fs  exit=%-7s result=%-22s %4d cases: %s  [%s]"
                    % (label, r["wall"], r["status"], r["result"], len(r["cases"]), counts(r["cases"]), r["source"])
                )
            for problem in trouble:
                print("  " + problem)
            for case, a, b in diffs:
                print("  differs: %-70s plain=%-8s profiled=%s" % (case, a, b))
            if not diffs and not trouble:
                print("  same outcomes")
            sys.stdout.flush()
            report.append({"python": version, "test": name, "plain": plain, "profiled": prof, "differs": diffs, "problems": trouble, "broke": broke(plain, prof)})
            save(report, args.json)
    if not failed and not args.logdir:
        shutil.rmtree(logdir)  # the logs only matter when something differs
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
