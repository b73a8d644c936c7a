"""Command line: ``vantelo run [options] (script.py | -m module | -c code) [args...]``.

The launcher runs twice. The first pass (this module, in the interpreter the
user started) checks the command line and starts the same interpreter, with
the same interpreter options, with the library preloaded: as a watched child
(``_watcher``: a job killed before its end still gets a report from its last
checkpoint), or, when there is nothing to rescue, in its own place. The second
pass, recognised by ``__VANTELO_BOOTSTRAP`` in the environment, hands over
to ``_bootstrap``, which initialises the profiler and runs the program as
``python`` would. The first pass tells the second what it decided in that
variable, so the second needs no argument parser: every profiled run pays
for its imports.
"""

import os
import sys
import time

from . import __version__, _library

EXIT_USAGE = 2
BOOTSTRAP_ENV = "__VANTELO_BOOTSTRAP"
DEFAULT_REPORTS_DIRECTORY = "vantelo-reports"
# VANTELO_STACKS's values; the library checks which the interpreter offers.
_STACK_SOURCES = ("hook", "frames")

USAGE = "vantelo run [options] (script.py | -m module | -c code | -- script.py) [args...]"


def _fail(message):
    sys.stderr.write("vantelo: error: %s\n" % message)
    sys.exit(EXIT_USAGE)


def _parser():
    import argparse

    class _Parser(argparse.ArgumentParser):
        def error(self, message):  # one line, no usage dump
            _fail(message)

    p = _Parser(
        prog="vantelo",
        description="Profile the memory and run time of a Python program.",
        allow_abbrev=False,
    )
    p.add_argument("--version", action="version", version="vantelo " + __version__)
    sub = p.add_subparsers(
        dest="command", metavar="{run,library-path,compare,merge,fetch,serve-storage,kernel}", parser_class=_Parser
    )
    run = sub.add_parser(
        "run",
        usage=USAGE,
        help="run a program under the profiler",
        description="Run a program under the profiler, as python would run it, and write a report when it ends.",
        allow_abbrev=False,
    )
    run.add_argument(
        "-o",
        "--output",
        metavar="DIR",
        help="directory to write the report into (default: a new directory under ./%s)" % DEFAULT_REPORTS_DIRECTORY,
    )
    run.add_argument("--job-id", metavar="ID", help="name of the job, shown in the report")
    run.add_argument(
        "--stacks",
        choices=_STACK_SOURCES,
        help="where Python call stacks come from: hook (a frame evaluation hook; the default up to 3.11) or "
        "frames (3.11 on: the interpreter's own frames, read when needed, with no hook; the default on 3.12 on)",
    )
    run.add_argument("--open-browser", action="store_true", help="open the report in a browser when done")
    run.add_argument("--no-report", action="store_true", help="profile, but write no report")
    run.add_argument(
        "--multiple-jobs",
        action="store_true",
        help="start no job; the program runs jobs itself through vantelo.api",
    )
    sub.add_parser("library-path", help="print the library built for this interpreter")
    # Listed for --help only: main() hands these to their own modules, which
    # parse their own arguments.
    sub.add_parser("compare", help="compare two reports; fail when memory or time grew past a bound")
    sub.add_parser("merge", help="build one cluster report from the reports of a job's workers")
    sub.add_parser("fetch", help="download a stored report, decrypt it and unpack it")
    sub.add_parser("serve-storage", help="run the reference storage service")
    sub.add_parser("kernel", help="install or remove a Jupyter kernel that runs under the profiler")
    return p


# Our options that take a value: the value is never the program.
_VALUE_OPTIONS = ("-o", "--output", "--job-id", "--stacks")
# The options of ``run`` by the attribute argparse gives them.
_RUN_VALUES = {"-o": "output", "--output": "output", "--job-id": "job_id", "--stacks": "stacks"}
_RUN_FLAGS = {"--open-browser": "open_browser", "--no-report": "no_report", "--multiple-jobs": "multiple_jobs"}


class _RunOptions:
    command = "run"
    output = None
    job_id = None
    stacks = None
    open_browser = False
    no_report = False
    multiple_jobs = False


def _plain_run_options(options):
    """The options of ``run`` as argparse parses them, when each is spelled
    out in full and each value is an argument of its own that does not look
    like an option; None for anything else (``--output=DIR``, ``-h``, a
    mistake), which argparse then parses, with its own messages. Importing
    argparse and building the parser costs about half of what starting the
    interpreter costs, on every run."""
    args = _RunOptions()
    i = 0
    while i < len(options):
        arg = options[i]
        if arg in _RUN_FLAGS:
            setattr(args, _RUN_FLAGS[arg], True)
            i += 1
        elif arg in _RUN_VALUES and i + 1 < len(options) and not options[i + 1].startswith("-"):
            if arg == "--stacks" and options[i + 1] not in _STACK_SOURCES:
                return None
            setattr(args, _RUN_VALUES[arg], options[i + 1])
            i += 2
        else:
            return None
    return args


def _split_run(argv):
    """Splits the arguments after ``run`` into our options and the program.

    Returns ``(options, target)``; ``target`` is ``(kind, name, args)`` with
    kind "script", "module" or "code", or None when no program was given.
    As with ``python``, the first argument that is not one of our options
    (or what follows ``-m``, ``-c`` or ``--``) starts the program, and
    everything after it is the program's own.
    """
    options = []
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg == "--":
            rest = argv[i + 1 :]
            return options, (("script", rest[0], rest[1:]) if rest else None)
        if arg in ("-m", "-c"):
            if i + 1 >= len(argv):
                _fail("argument %s: expected one argument" % arg)
            return options, ("module" if arg == "-m" else "code", argv[i + 1], argv[i + 2 :])
        if arg[:2] in ("-m", "-c") and len(arg) > 2:  # -mpackage, -cCODE
            return options, ("module" if arg[1] == "m" else "code", arg[2:], argv[i + 1 :])
        if arg in _VALUE_OPTIONS:
            options.extend(argv[i : i + 2])
            i += 2
            continue
        if arg.startswith("-") and arg != "-":
            options.append(arg)
            i += 1
            continue
        return options, ("script", arg, argv[i + 1 :])
    return options, None


def _check_target(target):
    """Fails with one line when the program cannot be run. Modules are looked
    up only in the profiled interpreter: finding a submodule imports its
    parent packages, which must happen once, as under ``python -m``."""
    if target is None:
        _fail("nothing to run: give a script, -m MODULE or -c CODE")
    kind, name, _ = target
    if kind == "script":
        if os.path.isdir(name):
            _fail("%s is a directory; give a script file, or -m PACKAGE to run a package's __main__" % name)
        if not os.path.isfile(name):
            _fail("cannot open script %s: no such file" % name)


def _check_output(path):
    """Fails with one line when the report could not be written to ``path``:
    found now rather than when the job ends. The library checks it again, for
    a directory set by hand in the environment."""
    if os.path.exists(path) and not os.path.isdir(path):
        _fail("output directory %s is a file" % path)
    if os.path.isdir(path):
        # A file of a new name, as tempfile.mkstemp would make; importing
        # tempfile (shutil, random) would cost every run several milliseconds.
        probe = os.path.join(path, ".vantelo-write-test-" + os.urandom(8).hex())
        try:
            os.close(os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
            os.unlink(probe)
        except OSError as e:
            _fail("output directory %s is not writable: %s" % (path, e.strerror or e))
        return
    # Created and removed again, as the library will do: its parents stay.
    try:
        os.makedirs(path)
        os.rmdir(path)
    except OSError as e:
        _fail("cannot create output directory %s: %s" % (path, e.strerror or e))


def _default_output(target):
    """A new directory ``vantelo-reports/<program>-<UTC time>`` under the
    current directory; created now, so that two jobs started in the same
    second never share it."""
    kind, name, _ = target
    if kind == "script":
        program = os.path.splitext(os.path.basename(os.path.normpath(name)))[0] or "script"
    elif kind == "module":
        program = name
    else:
        program = "command"
    try:
        return new_report_directory(program)
    except ReportDirectoryError as e:
        _fail(str(e))


class ReportDirectoryError(Exception):
    pass


def new_report_directory(program):
    """Creates and returns ``vantelo-reports/<program>-<UTC time>`` (with
    ``-2``, ``-3``... when taken) under the current directory."""
    stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
    parent = os.path.abspath(DEFAULT_REPORTS_DIRECTORY)
    try:
        os.makedirs(parent, exist_ok=True)
    except OSError as e:
        raise ReportDirectoryError("cannot create the report directory %s: %s" % (parent, e.strerror or e)) from None
    for n in range(1, 1000):
        path = os.path.join(parent, "%s-%s%s" % (program, stamp, "" if n == 1 else "-%d" % n))
        try:
            os.mkdir(path)
            return path
        except FileExistsError:
            continue
        except OSError as e:
            raise ReportDirectoryError("cannot create the report directory %s: %s" % (path, e.strerror or e)) from None
    raise ReportDirectoryError("cannot create a new report directory under %s" % parent)


def _without_pythonwarnings(warnoptions):
    """The -W options given on the command line: sys.warnoptions before 3.10
    also holds PYTHONWARNINGS, which the re-executed interpreter reads again
    from the environment."""
    if sys.flags.ignore_environment:
        return warnoptions
    from_env = [w for w in os.environ.get("PYTHONWARNINGS", "").split(",") if w]
    if from_env and warnoptions[: len(from_env)] == from_env:
        return warnoptions[len(from_env) :]
    return warnoptions


def _interpreter_options():
    """The options the running interpreter was started with, rebuilt from
    sys.flags, sys.warnoptions and sys._xoptions (for interpreters without
    sys.orig_argv). Options that only repeat an environment variable are
    harmless: the environment is passed on too."""
    flags = sys.flags
    options = []
    repeated = (
        ("debug", "d"),
        ("inspect", "i"),
        ("optimize", "O"),
        ("dont_write_bytecode", "B"),
        ("no_site", "S"),
        ("verbose", "v"),
        ("bytes_warning", "b"),
        ("quiet", "q"),
    )
    for name, letter in repeated:
        count = getattr(flags, name, 0)
        if count:
            options.append("-" + letter * int(count))
    if flags.isolated:
        options.append("-I")
    else:
        if flags.ignore_environment:
            options.append("-E")
        if flags.no_user_site:
            options.append("-s")
    if getattr(sys.stdout, "write_through", False) or getattr(sys.stderr, "write_through", False):
        options.append("-u")  # only -u (or PYTHONUNBUFFERED) makes the standard streams write through

    warnoptions = list(sys.warnoptions)
    # Entries the interpreter adds itself: "default" first in development
    # mode, a BytesWarning filter last with -b.
    if getattr(flags, "dev_mode", False) and "default" in warnoptions:
        warnoptions.remove("default")
    if flags.bytes_warning:
        bytes_filter = "error::BytesWarning" if flags.bytes_warning > 1 else "default::BytesWarning"
        if warnoptions and warnoptions[-1] == bytes_filter:
            warnoptions.pop()
    for option in _without_pythonwarnings(warnoptions):
        options.extend(["-W", option])
    for name, value in getattr(sys, "_xoptions", {}).items():
        options.extend(["-X", name if value is True else "%s=%s" % (name, value)])
    return options


def _reexec_command(argv, from_command_line):
    """The command line of the second pass: the interpreter, its options and
    our arguments. Where the interpreter keeps its own command line, that is
    reused as it is, so the process shows what the user typed."""
    orig_argv = getattr(sys, "orig_argv", None)
    if from_command_line and orig_argv:
        return [sys.executable] + list(orig_argv[1:])
    return [sys.executable] + _interpreter_options() + ["-m", "vantelo"] + list(argv)


def _python_path_with(value, package_root):
    """The PYTHONPATH for the program: ``value`` with ``package_root`` in
    front when the program could not import vantelo otherwise. Not when an
    entry of ``value`` names it already (it would be on sys.path twice), nor
    when the interpreter finds it anyway (an installed package: putting
    site-packages ahead of the standard library would let it shadow it).
    sys.path[0] is the launcher's own directory, which the program does not
    get."""
    root = os.path.realpath(package_root)
    entries = [e for e in value.split(os.pathsep) if e] if value else []
    if any(os.path.realpath(e) == root for e in entries + sys.path[1:]):
        return value
    return os.pathsep.join([package_root] + entries)


def _launch(args, target, argv, from_command_line):
    try:
        library = str(_library.library_path())
    except _library.LibraryNotFound as e:
        _fail(str(e))
    env = dict(os.environ)
    # A launcher started inside a profiled job runs a job of its own, with
    # its own report, rather than joining the outer one.
    for inherited in ("__VANTELO_IPC_DIRECTORY", "__VANTELO_ORIG_PYTHONPATH", "__VANTELO_CHECKPOINT",
                      "__VANTELO_WATCHER_PID"):
        env.pop(inherited, None)
    preload = env.get("LD_PRELOAD", "")
    env["LD_PRELOAD"] = library + (" " + preload if preload else "")
    env["__VANTELO_LOADED_LIBRARY"] = library
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    python_path = _python_path_with(env.get("PYTHONPATH", ""), package_root)
    if python_path:
        env["PYTHONPATH"] = python_path
    # Python programs the job starts with exec are profiled as its children
    # through this start-up hook (see libc_overrides/exec_overrides.h).
    env["__VANTELO_CHILD_SITE"] = os.path.join(package_root, "vantelo", "_child_site")
    if args.output:
        env["VANTELO_OUTPUT_PATH"] = os.path.abspath(args.output)
    if args.job_id is not None:
        env["VANTELO_JOB_ID"] = args.job_id
    if args.stacks is not None:
        env["VANTELO_STACKS"] = args.stacks
    if args.open_browser:
        env["VANTELO_OPEN_BROWSER"] = "yes"
    if args.no_report:
        env["VANTELO_NO_REPORT"] = "1"
    if args.multiple_jobs:
        env[BOOTSTRAP_ENV] = _MULTIPLE_JOBS
    elif args.output or args.no_report or env.get("VANTELO_OUTPUT_PATH"):
        # A directory given by hand in the environment is the user's choice
        # as much as -o is (which, given too, wins): no default replaces it,
        # and the library checks it as it checks -o.
        env[BOOTSTRAP_ENV] = _SINGLE_JOB
    else:
        env[BOOTSTRAP_ENV] = _SINGLE_JOB_DEFAULT_OUTPUT
    command = _reexec_command(argv, from_command_line)
    sys.stdout.flush()
    sys.stderr.flush()
    # Several jobs are watched only when asked for (VANTELO_WATCH=1): a
    # cluster's workers want a killed job's checkpoint, other programs the
    # launcher out of the way.
    watch = env.get("VANTELO_WATCH")
    if (args.multiple_jobs and watch != "1") or args.no_report or watch == "0":
        # Nothing a watcher could rescue: replace the launcher.
        os.execve(sys.executable, command, env)
    from . import _watcher

    _watcher.run(sys.executable, command, env)


# What the first pass tells the second in BOOTSTRAP_ENV.
_SINGLE_JOB = "single"
_SINGLE_JOB_DEFAULT_OUTPUT = "single-default-output"
_MULTIPLE_JOBS = "multiple"
_BOOTSTRAP_MODES = (_SINGLE_JOB, _SINGLE_JOB_DEFAULT_OUTPUT, _MULTIPLE_JOBS)


def _second_pass(mode, argv):
    """In the re-executed and preloaded interpreter: runs the program the
    first pass checked. The variable is gone before the program runs, so
    the program's own children start from scratch."""
    from . import _bootstrap

    _, target = _split_run(argv[1:])
    _check_target(target)
    choose_output = None
    if mode == _SINGLE_JOB_DEFAULT_OUTPUT:
        # Chosen once the program is known to run (a module is looked up
        # only now), so a failed start leaves no empty directory.
        def choose_output():
            os.environ["VANTELO_OUTPUT_PATH"] = _default_output(target)

    kind, name, program_args = target
    _bootstrap.run("multiple" if mode == _MULTIPLE_JOBS else "single", kind, name, program_args, choose_output)


# Subcommands with a command line of their own, each in its own module.
_OWN_COMMANDS = {
    "serve-storage": "_storage_service",
    "fetch": "_fetch",
    "compare": "_compare",
    "merge": "_cluster_report",
    "kernel": "_kernel",
}


def main(argv=None):
    """Entry point of ``python -m vantelo`` and of the ``vantelo`` command."""
    from_command_line = argv is None
    argv = list(sys.argv[1:] if argv is None else argv)
    mode = os.environ.pop(BOOTSTRAP_ENV, None)
    if mode in _BOOTSTRAP_MODES and argv and argv[0] == "run":
        return _second_pass(mode, argv)
    if argv and argv[0] in _OWN_COMMANDS:
        import importlib

        module = importlib.import_module("vantelo." + _OWN_COMMANDS[argv[0]])
        return module.main(argv[1:])
    target = args = None
    ours = argv
    if argv and argv[0] == "run":
        options, target = _split_run(argv[1:])
        ours = ["run"] + options
        if target is not None:
            args = _plain_run_options(options)
    if args is None:
        args = _parser().parse_args(ours)
    if args.command == "run":
        _check_target(target)
        if args.output:
            _check_output(os.path.abspath(args.output))
        _launch(args, target, argv, from_command_line)
    elif args.command == "library-path":
        try:
            print(_library.library_path())
        except _library.LibraryNotFound as e:
            _fail(str(e))
    else:
        _parser().print_help(sys.stderr)
        sys.exit(EXIT_USAGE)
