"""The launcher behaves like ``python``: each program runs once under plain
``python`` and once under ``python -m vantelo run``, the same way, and what
it prints, its exit status and the way it ends must be the same (apart from
the profiler's own "=Vantelo= " lines)."""

import json
import os
import re
import signal
import subprocess
import textwrap

import pytest
from conftest import ROOT

# What the program sees of its interpreter and of its __main__ module.
PROBE = """
import json, sys
g = globals()
print(json.dumps({
    "argv": sys.argv,
    "path": sys.path,
    "name": __name__,
    "file": g.get("__file__"),
    "names": sorted(g),
    "builtins": type(g["__builtins__"]).__name__,
    "loader": type(g["__loader__"]).__name__ if not isinstance(g["__loader__"], type) else g["__loader__"].__name__,
    "spec": None if g["__spec__"] is None else [g["__spec__"].name, g["__spec__"].origin],
    "package": g.get("__package__"),
    "flags": repr(sys.flags),
    "warnoptions": sys.warnoptions,
    "xoptions": sys._xoptions,
    "write_through": sys.stdout.write_through,
    "debug": __debug__,
    "stdin": sys.stdin.read() if "--stdin" in sys.argv else None,
}, sort_keys=True))
"""

EXCEPTHOOK = """
import sys, traceback
def hook(kind, value, tb):
    print("hook:", kind.__name__, value, [f.name for f in traceback.extract_tb(tb)])
    print("via __traceback__:", [f.name for f in traceback.extract_tb(value.__traceback__)])
sys.excepthook = hook
def fail():
    raise LookupError("custom")
fail()
"""

RAISES = """
import sys
def inner(kind):
    if kind == "keyboard":
        raise KeyboardInterrupt
    if kind == "error":
        {}["missing"]
    if kind == "syntax":
        compile("x = (", "<text>", "exec")
    raise SystemExit(eval(kind))
inner(sys.argv[1])
"""

# (Not an unclosed bracket: 3.8 places that error differently when it reads
# from a file and from a string.)
BAD_SYNTAX = "print('never')\nx = = 1\n"

UNBUFFERED_ENV = ("PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE", "PYTHONWARNINGS", "PYTHONDEVMODE")


def _ours(stderr):
    return [line for line in stderr.splitlines() if line.startswith("=Vantelo= ")]


def _theirs(stderr):
    return "\n".join(line for line in stderr.splitlines() if not line.startswith("=Vantelo= "))


def _run_both(interp, interpreter_options, program, tmp_path, cwd=None, stdin=None, env=None, options=None):
    """Runs ``python OPTS program...`` and ``python OPTS -m vantelo run
    [options] program...``; returns both completed processes."""
    env = env or interp.env()
    options = ["-o", str(tmp_path / "report")] if options is None else options
    common = dict(capture_output=True, text=True, env=env, cwd=cwd or tmp_path, input=stdin, timeout=120)
    plain = subprocess.run([interp.python] + interpreter_options + program, **common)
    profiled = subprocess.run(
        [interp.python] + interpreter_options + ["-m", "vantelo", "run"] + options + program, **common
    )
    return plain, profiled


def _assert_same(plain, profiled):
    assert profiled.returncode == plain.returncode, profiled.stderr
    assert profiled.stdout == plain.stdout
    assert _theirs(profiled.stderr) == _theirs(plain.stderr)


@pytest.fixture
def files(tmp_path):
    """The probe and the other programs, a symlink to the probe from another
    directory, and a package with and without __main__."""
    (tmp_path / "probe.py").write_text(PROBE)
    (tmp_path / "excepthook.py").write_text(EXCEPTHOOK)
    (tmp_path / "raises.py").write_text(RAISES)
    (tmp_path / "bad_syntax.py").write_text(BAD_SYNTAX)
    (tmp_path / "links").mkdir()
    (tmp_path / "links" / "probe_link.py").symlink_to(tmp_path / "probe.py")
    for name, main in (("withmain", True), ("nomain", False)):
        (tmp_path / name).mkdir()
        (tmp_path / name / "__init__.py").write_text("")
        if main:
            (tmp_path / name / "__main__.py").write_text(PROBE)
    return tmp_path


@pytest.mark.parametrize(
    "interpreter_options, program, stdin",
    [
        ([], ["probe.py", "a", "--output", "-c"], None),
        ([], ["-c", PROBE, "x", "-o", "y"], None),
        ([], ["-m", "withmain", "arg"], None),
        ([], ["links/probe_link.py"], None),  # sys.path[0] is the real file's directory
        ([], ["probe.py", "--stdin"], "line one\nline two\n"),
        (["-W", "error::UserWarning", "-W", "ignore::DeprecationWarning", "-O", "-B", "-u"], ["probe.py"], None),
        (["-X", "dev", "-X", "utf8", "-X", "importtime", "-b", "-s", "-OO"], ["probe.py"], None),
        ([], ["excepthook.py"], None),
        ([], ["raises.py", "keyboard"], None),
        ([], ["raises.py", "error"], None),
        ([], ["raises.py", "syntax"], None),
        ([], ["raises.py", "'message'"], None),
        ([], ["raises.py", "3"], None),
        ([], ["raises.py", "None"], None),
        ([], ["raises.py", "[1, 2]"], None),
        ([], ["bad_syntax.py"], None),
    ],
    ids=[
        "script-args",
        "dash-c-args",
        "dash-m-package",
        "symlinked-script",
        "stdin",
        "flags-W-O-B-u",
        "flags-X-b-s-OO",
        "custom-excepthook",
        "keyboard-interrupt",
        "uncaught-exception",
        "exception-from-compile",
        "systemexit-message",
        "systemexit-3",
        "systemexit-none",
        "systemexit-list",
        "script-syntax-error",
    ],
)
def test_program_sees_and_ends_as_under_python(interp, files, interpreter_options, program, stdin):
    env = {k: v for k, v in interp.env().items() if k not in UNBUFFERED_ENV}
    plain, profiled = _run_both(interp, interpreter_options, program, files, stdin=stdin, env=env)
    if "importtime" in interpreter_options:
        # Import timings differ run to run (and the launcher imports more).
        plain.stderr = profiled.stderr = ""
    _assert_same(plain, profiled)
    if program[0] == "raises.py" and program[1] == "keyboard":
        assert plain.returncode == -signal.SIGINT
    if plain.returncode == 0 and plain.stdout:
        # The flags rows must show their flags (a probe that printed nothing
        # would compare equal too).
        seen = json.loads(plain.stdout)
        if "-O" in interpreter_options:
            assert seen["debug"] is False and seen["warnoptions"] == ["error::UserWarning", "ignore::DeprecationWarning"]
        if "dev" in interpreter_options:
            assert seen["xoptions"]["dev"] is True and "utf8" in seen["xoptions"]
    # The report was written in every case but the syntax error (the program never ran).
    assert (files / "report" / "index.html").exists() == (program[0] != "bad_syntax.py"), profiled.stderr


def test_ignore_environment_flag_is_kept(interp, files):
    # With -E, PYTHONPATH is ignored: the package is found from the current
    # directory, for both passes of the launcher.
    env = {k: v for k, v in interp.env().items() if k not in UNBUFFERED_ENV}
    env["PYTHONWARNINGS"] = "error::ResourceWarning"
    plain, profiled = _run_both(interp, ["-E"], [str(files / "probe.py")], files, cwd=ROOT / "python", env=env)
    _assert_same(plain, profiled)
    seen = json.loads(plain.stdout)
    assert "ignore_environment=1" in seen["flags"] and seen["warnoptions"] == []


def test_package_root_is_on_the_path_once(interp, files, tmp_path):
    # Given as a relative PYTHONPATH entry, it must not come back absolute.
    env = interp.env(PYTHONPATH="python")
    plain, profiled = _run_both(interp, [], [str(files / "probe.py")], files, cwd=ROOT, env=env)
    _assert_same(plain, profiled)
    path = json.loads(profiled.stdout)["path"]
    assert [os.path.realpath(p) for p in path].count(str(ROOT / "python")) == 1


def test_sigterm_ends_it_as_under_python_and_leaves_a_report(interp, write_script, tmp_path):
    script = write_script(
        "import sys, time\nbuf = bytearray(30 * 1024 * 1024)\nprint('ready', flush=True)\n"
        "try:\n    time.sleep(60)\nfinally:\n    print('finally ran', flush=True)\n"
    )
    statuses = []
    for command in ([str(script)], ["-m", "vantelo", "run", "-o", str(tmp_path / "report"), str(script)]):
        p = subprocess.Popen(
            [interp.python] + command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=interp.env()
        )
        assert p.stdout.readline() == "ready\n"
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=120)
        statuses.append((p.returncode, out))
    assert statuses[0] == statuses[1] == (-signal.SIGTERM, "")
    assert (tmp_path / "report" / "index.html").exists(), err
    assert "=Vantelo= Report: %s" % (tmp_path / "report" / "index.html") in err


@pytest.mark.parametrize(
    "args, message",
    [
        (["run", "-m", "nomain"], "No module named nomain.__main__; 'nomain' is a package and cannot be directly executed"),
        (["run", "-m", "no_such_module_xyz"], "No module named no_such_module_xyz"),
        (["run", "withmain"], "withmain is a directory; give a script file, or -m PACKAGE to run a package's __main__"),
        (["run", "-o"], "argument -o/--output: expected one argument"),
        (["run", "-c"], "argument -c: expected one argument"),
        (["run", "--"], "nothing to run: give a script, -m MODULE or -c CODE"),
        (["run", "--outp", "x", "probe.py"], "unrecognized arguments: --outp"),
    ],
)
def test_usage_errors_are_one_line(interp, files, args, message):
    r = interp.run(["-m", "vantelo"] + args, cwd=files)
    assert r.returncode == 2
    assert r.stderr.splitlines() == ["vantelo: error: " + message], r.stderr
    assert not (files / "vantelo-reports").exists()


def test_help_lists_every_command(interp):
    r = interp.run(["-m", "vantelo", "--help"])
    assert r.returncode == 0, r.stderr
    listed = re.findall(r"^    (\S+) ", r.stdout, re.M)
    assert listed == ["run", "library-path", "compare", "merge", "fetch", "serve-storage", "kernel"], r.stdout


def test_default_report_directory_is_new_for_each_run(interp, files):
    reports = []
    for _ in range(2):  # twice in the same second: two directories
        r = interp.run(["-m", "vantelo", "run", "probe.py"], cwd=files)
        assert r.returncode == 0, r.stderr
        shown = re.search(r"^=Vantelo= Report: (.*)/index.html$", r.stderr, re.M)
        assert shown, r.stderr
        reports.append(shown.group(1))
    made = sorted(str(p) for p in (files / "vantelo-reports").iterdir())
    assert sorted(reports) == made and len(set(made)) == 2
    for path in made:
        assert re.fullmatch(r"probe-\d{8}T\d{6}Z(-2)?", os.path.basename(path))
        assert os.path.exists(os.path.join(path, "index.html"))
    # --no-report and --multiple-jobs choose no directory.
    for option in ("--no-report", "--multiple-jobs"):
        r = interp.run(["-m", "vantelo", "run", option, "probe.py"], cwd=files)
        assert r.returncode == 0, r.stderr
    assert len(list((files / "vantelo-reports").iterdir())) == 2


@pytest.mark.parametrize(
    "by_hand, option, where",
    [
        ("by-hand", [], "by-hand"),
        ("by-hand", ["-o", "option"], "option"),
        ("", [], "default"),
        ("/proc/not-writable", [], "refused"),
    ],
)
def test_an_output_path_set_by_hand_wins_over_the_default(interp, files, by_hand, option, where):
    env = interp.env(VANTELO_OUTPUT_PATH=by_hand)
    r = interp.run(["-m", "vantelo", "run"] + option + ["probe.py"], cwd=files, env=env)
    if where == "refused":
        assert r.returncode == 1 and r.stderr.startswith("Vantelo configuration error, exiting!"), r.stderr
        assert not (files / "vantelo-reports").exists()
        return
    assert r.returncode == 0, r.stderr
    written = sorted(p.parent.relative_to(files).parts[0] for p in files.rglob("index.html"))
    assert written == [{"default": "vantelo-reports"}.get(where, where)], r.stderr


# Modules that cost a run of the launcher more than they give it: neither
# pass needs them to start a program (argparse only for --help and
# mistakes, tarfile only for a killed job's checkpoint; IPython and Jupyter's
# packages only for the notebook magic and `vantelo kernel`).
HEAVY_MODULES = ("argparse", "datetime", "tempfile", "shutil", "random", "pathlib", "tarfile", "IPython",
                 "jupyter_client", "ipykernel", "vantelo._notebook", "vantelo._kernel")
# The first pass only starts the program and waits: not even re and enum.
HEAVY_FOR_THE_FIRST_PASS = set(HEAVY_MODULES) | {"re", "enum", "signal"}


def test_second_pass_leaves_the_argument_parser_out(interp, files):
    # Every profiled run pays for what the re-executed launcher imports; the
    # first pass hands its decisions over in the environment instead.
    code = "import sys; print([m for m in %r if m in sys.modules])" % (HEAVY_MODULES,)
    for options in (["-o", str(files / "report")], [], ["--no-report"], ["--multiple-jobs"]):
        plain, profiled = _run_both(interp, [], ["-c", code], files, options=options)
        _assert_same(plain, profiled)
        assert profiled.stdout == "[]\n"


# Option lists the launcher reads without argparse, which must read them
# exactly as argparse does, and lists it must leave to argparse (its forms
# of a value and its messages).
PLAIN_OPTIONS = [[], ["--no-report", "--no-report"], ["-o", ""], ["--output", "x", "-o", "y"], ["--job-id", "a b"],
                 ["--open-browser", "--multiple-jobs", "--no-report", "--job-id", "j", "--output", "d"]]
LEFT_TO_ARGPARSE = [["-o"], ["-o", "-x"], ["--output=x"], ["-ox"], ["--no-rep"], ["-h"], ["--job-id", "-1"]]
COMPARE_OPTIONS = """
import json, sys
from vantelo import _cli
plain, left = json.loads(sys.argv[1])
names = ("command", "output", "job_id", "open_browser", "no_report", "multiple_jobs")
for options in plain:
    ours = _cli._plain_run_options(options)
    theirs = _cli._parser().parse_args(["run"] + options)
    if ours is None or any(getattr(ours, n) != getattr(theirs, n) for n in names):
        print("differs:", options)
for options in left:
    if _cli._plain_run_options(options) is not None:
        print("not left to argparse:", options)
"""


def test_plain_options_are_read_as_argparse_reads_them(interp):
    r = interp.run(["-c", COMPARE_OPTIONS, json.dumps([PLAIN_OPTIONS, LEFT_TO_ARGPARSE])])
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""


def _imported_per_process(stderr):
    """The modules each process imported, in the order the processes began,
    from -X importtime (each process prints its header line first)."""
    processes = []
    for line in stderr.splitlines():
        if not line.startswith("import time:"):
            continue
        if "imported package" in line:
            processes.append(set())
        elif processes:
            processes[-1].add(line.rsplit("|", 1)[1].strip())
    return processes


@pytest.mark.parametrize("options", [["--no-report"], ["-o", "report"]], ids=["replaced", "watching"])
def test_first_pass_imports_only_what_python_m_needs(interp, files, options):
    # The first pass runs for every job, and as the watcher it stays for the
    # whole job: beyond what -m itself imports, nothing heavy.
    r = interp.run(["-X", "importtime", "-m", "vantelo", "run"] + options + ["probe.py"], cwd=files)
    assert r.returncode == 0, r.stderr
    baseline = _imported_per_process(interp.run(["-X", "importtime", "-c", "import runpy"]).stderr)[0]
    first = _imported_per_process(r.stderr)[0]
    assert sorted((first - baseline) & HEAVY_FOR_THE_FIRST_PASS) == []


def test_output_directory_keeps_foreign_files(interp, files):
    out = files / "mine"
    out.mkdir()
    (out / "notes.txt").write_text("keep me")
    r = interp.run(["-m", "vantelo", "run", "--output", str(out), "probe.py"], cwd=files)
    assert r.returncode == 0, r.stderr
    assert (out / "notes.txt").read_text() == "keep me"
    listed = (out / ".vantelo-report-files").read_text().splitlines()
    assert "index.html" in listed and "notes.txt" not in listed
    assert all((out / p).is_file() for p in listed)


def test_one_version_everywhere(interp, write_script, tmp_path):
    shown = interp.run(["-m", "vantelo", "--version"]).stdout.strip()
    version = re.fullmatch(r"vantelo (\S+)", shown).group(1)
    script = write_script("from vantelo.api import _load_module\nprint(_load_module('_vantelo_setup').__version__)\n")
    r = interp.profile(script, options=["-o", str(tmp_path / "report")])
    assert r.stdout.strip() == version, r.stderr
    page = (tmp_path / "report" / "index.html").read_text()
    assert "Vantelo version: %s " % version in page
    init = (ROOT / "python" / "vantelo" / "__init__.py").read_text()
    assert '__version__ = "%s"' % version in init


SUMMARY_PROGRAM = """
import time
def build_table():
    return bytearray(64 * 1024 * 1024)
def crunch(seconds):
    end = time.perf_counter() + seconds
    n = 0
    while time.perf_counter() < end:
        n += 1
    return n
table = build_table()
crunch(2.0)
"""


def test_summary_names_the_allocating_and_the_busy_lines(interp, write_script, tmp_path):
    script = write_script(textwrap.dedent(SUMMARY_PROGRAM))
    r = interp.profile(script, options=["-o", str(tmp_path / "report")])
    assert r.returncode == 0, r.stderr
    ours = _ours(r.stderr)
    peak = next(i for i, line in enumerate(ours) if line.startswith("=Vantelo= Peak memory: "))
    times = re.fullmatch(
        r"=Vantelo= Wall time: ([\d.]+) s; CPU time: ([\d.]+) s \(user [\d.]+ s, system [\d.]+ s\)", ours[peak + 1]
    )
    assert times, ours
    assert 2.0 <= float(times.group(1)) < 60 and 1.0 <= float(times.group(2)) <= float(times.group(1)) + 0.5
    memory = ours.index("=Vantelo= Top lines in your program by memory at the peak:")
    assert re.fullmatch(r"=Vantelo= +6[45]\.\d MiB +\d+%  .*prog\.py:4 build_table", ours[memory + 1]), ours
    assert ours.index("=Vantelo= Top lines anywhere by memory at the peak:") > memory
    # Where the CPU went (zeroing the table costs CPU too): the loop is among
    # the top lines, which are at most five.
    timed = next(i for i, line in enumerate(ours) if line.startswith("=Vantelo= Top lines in your program by CPU time"))
    anywhere = next(i for i, line in enumerate(ours) if line.startswith("=Vantelo= Top lines anywhere by CPU time"))
    assert 1 <= anywhere - timed - 1 <= 5 and 1 <= len(ours) - anywhere - 1 <= 5
    assert any(re.fullmatch(r"=Vantelo= +[\d.]+ s +\d+%  .*prog\.py:(8|9) crunch", l) for l in ours[timed + 1 :]), ours
    # The report's summary file holds the tables as printed.
    summary = (tmp_path / "report" / "summary.txt").read_text().splitlines()
    assert ["=Vantelo= " + line for line in summary] == ours[memory:], (summary, ours)

