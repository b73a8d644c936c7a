"""Command line: ``python -m vantelo run [options] script.py [args...]``."""

import argparse
import importlib
import importlib.util
import os
import sys

from . import __version__, _library

EXIT_USAGE = 2


def _fail(message):
    sys.stderr.write("vantelo: error: %s\n" % message)
    sys.exit(EXIT_USAGE)


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # one line, no usage dump
        _fail(message)


def _parser():
    p = _Parser(prog="python -m vantelo", description="Profile the memory and run time of a Python program.")
    p.add_argument("--version", action="version", version="vantelo " + __version__)
    sub = p.add_subparsers(dest="command", metavar="{run,library-path}", parser_class=_Parser)
    run = sub.add_parser("run", help="run a program under the profiler")
    run.add_argument("--output", metavar="DIR", help="directory to write the report into")
    run.add_argument("--job-id", metavar="ID", help="name of the job, shown in the report")
    run.add_argument("--open-browser", action="store_true", help="open the report in a browser when done")
    run.add_argument("--no-report", action="store_true", help="profile, but write no report")
    run.add_argument(
        "--multiple-jobs",
        action="store_true",
        help="start no job; the program runs jobs itself through vantelo.api",
    )
    run.add_argument("-m", dest="module", metavar="MODULE", help="run a library module as a script")
    run.add_argument("target", nargs="*", help="script.py [args...] (or the module's args with -m)")
    sub.add_parser("library-path", help="print the library built for this interpreter")
    return p


def _resolve_target(args):
    """Returns (kind, name, argv) of the program to run."""
    if args.module:
        try:
            found = importlib.util.find_spec(args.module)
        except (ImportError, ValueError) as e:
            found = None
            _fail("cannot find module %s: %s" % (args.module, e))
        if found is None:
            _fail("no module named %s" % args.module)
        return "module", args.module, list(args.target)
    if not args.target:
        _fail("nothing to run: give a script or -m MODULE")
    script = args.target[0]
    if not os.path.isfile(script):
        _fail("cannot open script %s: no such file" % script)
    return "script", os.path.abspath(script), list(args.target)


BOOTSTRAP_ENV = "__VANTELO_BOOTSTRAP"


def _run(args, original_argv):
    kind, name, argv = _resolve_target(args)
    mode = "multiple" if args.multiple_jobs else "single"
    program_args = argv[1 if kind == "script" else 0 :]
    if os.environ.pop(BOOTSTRAP_ENV, None) == "1":
        # Second pass, in the re-executed and preloaded interpreter. The
        # variable is gone before the program runs, so the program's own
        # children start from scratch.
        from . import _bootstrap

        _bootstrap.run(mode, kind, name, program_args)
        return
    try:
        library = str(_library.library_path())
    except _library.LibraryNotFound as e:
        _fail(str(e))
    env = dict(os.environ)
    # A launcher started inside a profiled job runs a job of its own, with
    # its own report, rather than joining the outer one.
    for inherited in ("__VANTELO_IPC_DIRECTORY", "__VANTELO_ORIG_PYTHONPATH"):
        env.pop(inherited, None)
    preload = env.get("LD_PRELOAD", "")
    env["LD_PRELOAD"] = library + (" " + preload if preload else "")
    env["__VANTELO_LOADED_LIBRARY"] = library
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    # The program's own Python path, with the package in front unless the
    # path already finds it there.
    python_path = env.get("PYTHONPATH", "")
    entries = [os.path.realpath(e) for e in python_path.split(os.pathsep) if e]
    if os.path.realpath(package_root) not in entries:
        env["PYTHONPATH"] = package_root + (os.pathsep + python_path if python_path else "")
    # Python programs the job starts with exec are profiled as its children
    # through this start-up hook (see libc_overrides/exec_overrides.h).
    env["__VANTELO_CHILD_SITE"] = os.path.join(package_root, "vantelo", "_child_site")
    if args.output:
        env["VANTELO_OUTPUT_PATH"] = os.path.abspath(args.output)
    if args.job_id is not None:
        env["VANTELO_JOB_ID"] = args.job_id
    if args.open_browser:
        env["VANTELO_OPEN_BROWSER"] = "yes"
    if args.no_report:
        env["VANTELO_NO_REPORT"] = "1"
    env[BOOTSTRAP_ENV] = "1"
    # Re-execute the interpreter with the same command line, so that the
    # library is loaded before anything else.
    command = [sys.executable, "-m", "vantelo"] + original_argv
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(sys.executable, command, env)


def _split_program(argv):
    """Splits ``run`` arguments into ours and the program's: everything after
    the script name, or after ``-m MODULE``, belongs to the program."""
    if not argv or argv[0] != "run":
        return argv, None
    for i in range(1, len(argv)):
        arg = argv[i]
        if arg == "-m":
            return argv[: i + 2], argv[i + 2 :]
        if arg.startswith("-m") and len(arg) > 2:
            return argv[: i + 1], argv[i + 1 :]
        if arg == "--":
            return argv[:i], argv[i + 1 :]
        if not arg.startswith("-"):
            return argv[:i], argv[i:]
        if arg in ("--output", "--job-id") and i + 1 < len(argv):
            argv = list(argv)  # the option's value is not the script
            argv[i] = arg + "=" + argv[i + 1]
            del argv[i + 1]
            return _split_program(argv)
    return argv, []


# Subcommands with a command line of their own, each in its own module.
_OWN_COMMANDS = {"serve-storage": "_storage_service", "fetch": "_fetch"}


def main(argv=None):
    original = list(sys.argv[1:] if argv is None else argv)
    if original and original[0] in _OWN_COMMANDS:
        module = importlib.import_module("vantelo." + _OWN_COMMANDS[original[0]])
        return module.main(original[1:])
    ours, program = _split_program(original)
    args = _parser().parse_args(ours)
    if program is not None:
        args.target = program
    if args.command == "run":
        _run(args, original)
    elif args.command == "library-path":
        try:
            print(_library.library_path())
        except _library.LibraryNotFound as e:
            _fail(str(e))
    else:
        _parser().print_help(sys.stderr)
        sys.exit(EXIT_USAGE)
