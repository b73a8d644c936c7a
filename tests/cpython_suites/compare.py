#!/usr/bin/env python3
"""Runs CPython's own regression suites with and without the profiler and
prints how the per-test outcomes compare.

    compare.py [--python PY]... [--jobs N] [--library SO] [--timeout S]
               [--known FILE] [--reruns N] [--match PAT]... [--stacks hook|frames]
               [TEST...]

Each suite runs in-process (``python -m test -v --junit-xml F NAME``, no -j)
once plainly and once under ``python -m vantelo run --no-report -m test ...``.
Outcomes come from the JUnit file; a run that dies before writing it is
read from its ``-v`` output instead. The exit status is 1 when any test case
has a different outcome, when a run times out or crashes under the profiler
but not without it, when the test runner's overall result differs, or when a
run ran no test case at all.

Three things keep that verdict about the profiler and nothing else:

- Known differences (known_differences.json beside this script) are
  differences that are understood and owned by an open issue: a differing
  case that one of them covers, with the same two outcomes, is printed with
  its reason but does not fail the comparison. A listed difference that no
  longer shows while its cases ran fails it instead, so the list only holds
  what is still true (the change that removes a difference removes its
  entry).
- A case that differs is run again plainly (--reruns times, alone): when
  the plain interpreter gives the profiled outcome too, the case is flaky
  by itself and is printed as such, not counted. The profiled side is never
  run again: a fault the profiler causes one run in three must not be
  voted away.
- With --jobs 2 each interpreter's suites run beside the other's: the suites
  mostly wait (on timers, children and sockets), so two at a time on two
  cores give the same outcomes in about half the time.

It runs on whatever interpreter CI has, so it uses the standard library
alone.
"""

import argparse
import fnmatch
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
# The suites where a program most easily notices a profiler: signal delivery
# and handlers, threads, descriptors and children, forked pools, and the
# tracing and monitoring interfaces that other tools use.
DEFAULT_TESTS = [
    "test_threadsignals",
    "test_signal",
    "test_threading",
    "test_os",
    "test_subprocess",
    "test_multiprocessing_fork",
    "test_sys_settrace",
    "test_monitoring",
]
# The oldest and the newest supported version.
DEFAULT_VERSIONS = ["3.8", "3.13"]
PACKAGE_ROOT = os.path.abspath(os.path.join(HERE, "..", "..", "python"))
KNOWN_DIFFERENCES = os.path.join(HERE, "known_differences.json")
OUTCOMES = ("ok", "FAIL", "ERROR", "skipped", "xfail", "xpass")

# Suite runs in progress, so that an interrupted comparison takes them along.
RUNNING = set()
RUNNING_LOCK = threading.Lock()


def resolve_python(spec):
    """A path is used as it is; a version (3.13, 3.8.18) is pyenv's."""
    if os.sep in spec:
        return spec
    try:
        prefix = subprocess.run(["pyenv", "prefix", spec], capture_output=True, text=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        sys.exit("compare.py: pyenv has no Python %s; name the interpreter's path with --python" % spec)
    return os.path.join(prefix.stdout.strip().splitlines()[0], "bin", "python3")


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


# The profiled runs' stack source (--stacks); None: the library's default.
STACKS = None


def run_suite(python, name, profiled, library, timeout, logdir, match=(), testdir=None, label=None):
    tag = "%s-%s-%s" % (os.path.basename(os.path.dirname(os.path.dirname(python))), name, label or ("prof" if profiled else "plain"))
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
        if STACKS:
            env["VANTELO_STACKS"] = STACKS
    else:
        command = [python] + test_args
    workdir = tempfile.mkdtemp(prefix="suite-", dir=logdir)
    start = time.monotonic()
    status = None
    with open(log_path, "wb") as log:
        # A session of its own, so a timeout takes the suite's children too.
        proc = subprocess.Popen(command, cwd=workdir, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        with RUNNING_LOCK:
            RUNNING.add(proc)
        try:
            status = proc.wait(timeout)
        except subprocess.TimeoutExpired:
            dump_stacks(proc, log)
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:  # the whole group went with the abort
                pass
            proc.wait()
        finally:
            with RUNNING_LOCK:
                RUNNING.discard(proc)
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


def group_members(pgid):
    """The processes of a process group, oldest first."""
    members = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue  # not a process, or gone meanwhile
        if fields[0] != "Z" and int(fields[2]) == pgid:
            members.append((int(fields[19]), int(entry)))  # (start time, pid)
    return [pid for _, pid in sorted(members)]


def signal_state(pid):
    """Which signals a process catches and has pending, and what each of its
    threads blocks and has pending (hexadecimal masks, bit n-1 for signal n):
    a signal that a thread takes instead of the one waiting for it, or that
    no thread will take, shows here."""
    def fields(path, names):
        try:
            with open(path) as f:
                found = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            return None
        return " ".join("%s %s" % (n, found.get(n, "?").strip()) for n in names)

    lines = ["--- process %d: %s" % (pid, fields("/proc/%d/status" % pid, ("SigCgt", "SigIgn", "ShdPnd")))]
    try:
        tasks = sorted(os.listdir("/proc/%d/task" % pid), key=int)
    except OSError:
        tasks = []
    for tid in tasks:
        state = fields("/proc/%d/task/%s/status" % (pid, tid), ("Name", "SigBlk", "SigPnd"))
        if state:
            lines.append("---   thread %s: %s" % (tid, state))
    return "\n".join(lines) + "\n"


def dump_stacks(proc, log, most=20, wait=2.0):
    """Where a hang sits: the test runner's faulthandler writes every
    thread's stack to the log on SIGABRT, in the runner and in the children
    it forked (they keep the handler and the log). One process at a time,
    each under a line that names it, so the dumps do not interleave."""
    for pid in group_members(proc.pid)[:most]:
        log.write(b"\n--- stacks of process %d, still running at the timeout:\n" % pid)
        log.write(signal_state(pid).encode())
        log.flush()
        try:
            os.kill(pid, signal.SIGABRT)
        except ProcessLookupError:
            continue
        deadline = time.monotonic() + wait
        while pid in group_members(proc.pid) and time.monotonic() < deadline:
            if pid == proc.pid and proc.poll() is not None:
                break
            time.sleep(0.05)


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


def run_stacks(minor):
    """The profiled runs' stack source: --stacks, or the library's default
    for that version (frames on 3.12 on, the hook before)."""
    if STACKS:
        return STACKS
    return "frames" if tuple(int(x) for x in minor.split(".")) >= (3, 12) else "hook"


def load_known(path):
    """The known differences: a JSON list of {versions, case (a glob over
    the full test id), plain, profiled (the two outcomes), issue, reason},
    with "stacks" when the difference shows with one stack source only."""
    with open(path) as f:
        entries = json.load(f)
    for e in entries:
        missing = {"versions", "case", "plain", "profiled", "issue", "reason"} - set(e)
        if missing:
            sys.exit("compare.py: %s: entry %r lacks %s" % (path, e.get("case"), ", ".join(sorted(missing))))
        for side in ("plain", "profiled"):
            if e[side] not in OUTCOMES:
                sys.exit("compare.py: %s: entry %r: %s outcome %r is not one of %s" % (path, e["case"], side, e[side], ", ".join(OUTCOMES)))
        if e.get("stacks", "hook") not in ("hook", "frames"):
            sys.exit("compare.py: %s: entry %r: stacks %r is not hook or frames" % (path, e["case"], e["stacks"]))
    return entries


def sort_known(version, diffs, ran, known):
    """Splits the differing cases into those no known difference explains
    and, per entry that applies to this version, the cases it explains;
    an entry is stale when some case it names ran in both runs and none of
    them differed as it says."""
    minor = ".".join(version.split(".")[:2])
    entries = [e for e in known if minor in e["versions"] and e.get("stacks", run_stacks(minor)) == run_stacks(minor)]
    unexplained, explained = [], {}
    for case, plain, prof in diffs:
        entry = next(
            (e for e in entries if fnmatch.fnmatchcase(case, e["case"]) and (e["plain"], e["profiled"]) == (plain, prof)),
            None,
        )
        if entry is None:
            unexplained.append((case, plain, prof))
        else:
            explained.setdefault(id(entry), (entry, []))[1].append(case)
    stale = [
        e for e in entries if id(e) not in explained and any(fnmatch.fnmatchcase(case, e["case"]) for case in ran)
    ]
    return unexplained, list(explained.values()), stale


def flaky_cases(diffs, rerun, times):
    """The differing cases whose profiled outcome the plain interpreter
    gives too when they run again (alone, up to `times` times); `rerun(cases)`
    runs the cases plainly and returns their outcomes. A case one run lacks
    is never flaky: a run that died is the profiler's fault until shown
    otherwise."""
    waiting = {case: prof for case, plain, prof in diffs if "missing" not in (plain, prof)}
    flaky = set()
    for _ in range(times):
        if not waiting:
            break
        outcomes = rerun(sorted(waiting))
        for case, prof in list(waiting.items()):
            if outcomes.get(case) == prof:
                flaky.add(case)
                del waiting[case]
    return flaky


def broke(plain, prof):
    """The profiled run timed out or crashed where the plain one did not."""
    bad = lambda r: r["status"] == "timeout" or r["crashed"]
    return bad(prof) and not bad(plain)


def problems(plain, prof, cases_explained):
    """What makes the two runs differ beyond single test cases."""
    found = []
    if broke(plain, prof):
        found.append("PROFILED RUN %s (log: %s)" % ("TIMED OUT" if prof["status"] == "timeout" else "CRASHED", prof["log"]))
    for label, r in (("plain", plain), ("profiled", prof)):
        if not r["cases"]:  # nothing to compare: the suite did not run
            found.append("no test case ran in the %s run (log: %s)" % (label, r["log"]))
    # The runner's verdict also covers what it checks around the test cases
    # (threads, files, environment and signal handlers left behind); when
    # every differing case is explained, the verdict follows from them.
    if plain["result"] != prof["result"] and not cases_explained:
        found.append("test runner's result differs: plain %s, profiled %s" % (plain["result"], prof["result"]))
    return found


def compare_suite(python, version, name, kind, library, known, args, logdir):
    """Runs one suite both ways; returns its report entry and the lines that
    describe it."""
    run = lambda profiled, match=args.match, label=None: run_suite(
        python, name, profiled, library, args.timeout, logdir, match, args.testdir, label
    )
    plain, prof = run(False), run(True)
    diffs = compare(plain, prof)
    ran = set(plain["cases"]) & set(prof["cases"])
    unexplained, explained, stale = sort_known(version, diffs, ran, known)
    reruns = iter(range(1, args.reruns + 1))
    flaky = flaky_cases(unexplained, lambda cases: run(False, cases, "plain-rerun%d" % next(reruns))["cases"], args.reruns)
    differs = [d for d in unexplained if d[0] not in flaky]
    trouble = problems(plain, prof, cases_explained=bool(diffs) and not differs)

    lines = ["%s %-30s (%s)" % (version, name, kind)]
    for label, r in (("plain", plain), ("profiled", prof)):
        lines.append(
            "  %-9s %7.1fs  exit=%-7s result=%-22s %4d cases: %s  [%s]"
            % (label, r["wall"], r["status"], r["result"], len(r["cases"]), counts(r["cases"]), r["source"])
        )
    lines += ["  " + problem for problem in trouble]
    for entry, cases in explained:
        lines.append(
            "  known difference, issue %s: %d case(s) %s plain=%s profiled=%s: %s"
            % (entry["issue"], len(cases), entry["case"], entry["plain"], entry["profiled"], entry["reason"])
        )
    for case, a, b in unexplained:
        if case in flaky:
            lines.append("  flaky:   %-70s plain=%-8s profiled=%s (the plain interpreter gave %s too when run again)" % (case, a, b, b))
    for entry in stale:
        lines.append(
            "  KNOWN DIFFERENCE NO LONGER SEEN: %s plain=%s profiled=%s (issue %s); remove it from %s"
            % (entry["case"], entry["plain"], entry["profiled"], entry["issue"], os.path.basename(args.known))
        )
    # A run that died leaves every later case missing: a count says as much.
    missing = [d for d in differs if "missing" in d[1:]]
    listed = differs if len(missing) <= 5 else [d for d in differs if d not in missing]
    for case, a, b in listed:
        lines.append("  differs: %-70s plain=%-8s profiled=%s" % (case, a, b))
    if listed is not differs:
        lines.append("  differs: %d cases ran in one run only, %s among them" % (len(missing), missing[0][0]))
    if not differs and not trouble and not stale:
        lines.append("  same outcomes" + (" apart from the cases above" if diffs else ""))
    entry = {
        "python": version,
        "test": name,
        "plain": plain,
        "profiled": prof,
        "differs": differs,
        "known": [{"case": e["case"], "issue": e["issue"], "cases": cases} for e, cases in explained],
        "flaky": sorted(flaky),
        "stale": [e["case"] for e in stale],
        "problems": trouble,
        "broke": broke(plain, prof),
    }
    return entry, lines, bool(differs or trouble or stale)


class Comparison:
    """The suites of each interpreter in order, up to `jobs` interpreters
    at a time; each suite's lines are printed together when it ends."""

    def __init__(self, args, known, logdir):
        self.args, self.known, self.logdir = args, known, logdir
        self.lock = threading.Lock()
        self.report, self.failed = [], []

    def emit(self, lines, entry=None, failed=False):
        with self.lock:
            print("\n".join(lines), flush=True)
            if entry is not None:
                self.report.append(entry)
                self.save()
                if failed:
                    self.failed.append("%s %s" % (entry["python"], entry["test"]))

    def save(self):
        """Written after every suite, so a long run cut short keeps what it has."""
        if self.args.json:
            with open(self.args.json, "w") as f:
                json.dump(self.report, f, indent=1)

    def run_interpreter(self, python):
        args = self.args
        version = subprocess.run(
            [python, "-c", "import sys; print(sys.version.split()[0])"], capture_output=True, text=True, env=clean_env()
        ).stdout.strip()
        if not version:
            self.emit(["%s does not run" % python], {"python": python, "test": "*", "broke": True}, failed=True)
            return
        self.emit(["=== Python %s (%s)" % (version, python)])
        kinds = present_tests(python, args.tests, args.testdir)
        major, minor = version.split(".")[:2]
        library = args.library.format(tag="cp" + major + minor) if args.library else None
        for name in args.tests:
            if kinds.get(name) == "absent":
                self.emit(["%s %-30s absent from this interpreter's Lib/test" % (version, name)], {"python": version, "test": name, "absent": True})
                continue
            entry, lines, failed = compare_suite(python, version, name, kinds.get(name), library, self.known, args, self.logdir)
            self.emit(lines, entry, failed)

    def run(self, pythons):
        todo = list(pythons)
        todo_lock = threading.Lock()

        def worker():
            while True:
                with todo_lock:
                    if not todo:
                        return
                    python = todo.pop(0)
                try:
                    self.run_interpreter(python)
                except Exception as e:  # one interpreter's failure must not hide the others' results
                    self.emit(["%s: comparison failed: %r" % (python, e)], {"python": python, "test": "*", "broke": True}, failed=True)

        workers = [threading.Thread(target=worker, daemon=True) for _ in range(max(1, min(self.args.jobs, len(todo))))]
        for w in workers:
            w.start()
        try:
            for w in workers:
                while w.is_alive():
                    w.join(1)
        except KeyboardInterrupt:
            with RUNNING_LOCK:
                for proc in RUNNING:
                    try:
                        os.killpg(proc.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            raise


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("tests", nargs="*", default=DEFAULT_TESTS, help="suites (default: %s)" % " ".join(DEFAULT_TESTS))
    p.add_argument(
        "--python",
        action="append",
        help="interpreter: a path, or a version pyenv knows (repeat; default: pyenv's %s)" % " and ".join(DEFAULT_VERSIONS),
    )
    p.add_argument("--jobs", type=int, default=1, help="interpreters compared at the same time (default 1)")
    p.add_argument(
        "--library",
        help="library the profiled runs preload (VANTELO_LIBRARY); {tag} stands for the interpreter's cpXY",
    )
    p.add_argument("--timeout", type=float, default=1800, help="seconds per run (default 1800)")
    p.add_argument("--known", default=KNOWN_DIFFERENCES, help="the known differences (default: %(default)s)")
    p.add_argument("--reruns", type=int, default=2, help="plain re-runs of a differing case (default 2)")
    p.add_argument("--logdir", help="where logs and JUnit files go (default: a new temporary directory)")
    p.add_argument("--json", help="also write the results to this file")
    p.add_argument("--testdir", help="take the suites from this directory instead of Lib/test")
    p.add_argument("--stacks", choices=("hook", "frames"), help="the profiled runs' stack source (VANTELO_STACKS)")
    p.add_argument("--match", action="append", default=[], help="run only the test cases matching this (regrtest's -m)")
    args = p.parse_args()
    global STACKS
    STACKS = args.stacks
    pythons = [resolve_python(spec) for spec in (args.python or DEFAULT_VERSIONS)]
    known = load_known(args.known)
    # Some suites send themselves SIGINT and expect KeyboardInterrupt. A
    # shell starts background jobs with SIGINT ignored, which exec passes on
    # to the suites; a handler of our own is reset to the default instead.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    logdir = os.path.abspath(args.logdir or tempfile.mkdtemp(prefix="cpython-suites-"))
    os.makedirs(logdir, exist_ok=True)
    print("logs in", logdir, flush=True)

    start = time.monotonic()
    comparison = Comparison(args, known, logdir)
    comparison.run(pythons)
    print("\n=== %d suite runs compared in %.0fs" % (sum(1 for e in comparison.report if not e.get("absent")), time.monotonic() - start))
    for what in comparison.failed:
        print("DIFFERS: " + what)
    if not comparison.failed and not args.logdir:
        shutil.rmtree(logdir)  # the logs only matter when something differs
    return 1 if comparison.failed else 0


if __name__ == "__main__":
    sys.exit(main())
