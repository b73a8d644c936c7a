"""Runs inside the re-executed, preloaded interpreter: initialises the
profiler, then runs the user's program as ``__main__`` the way ``python``
runs it.

The launcher re-executes the interpreter with the same options and arguments
(so the process's command line, shown in the report, is the one the user
typed) and ``__VANTELO_BOOTSTRAP`` in the environment, which sends it here
instead of starting yet another interpreter.

What the program can see is kept as under ``python``: the ``__main__``
module's names, ``sys.argv``, ``sys.path[0]``, and what happens to an
exception it does not catch. Such an exception leaves this module as it
came (so the interpreter itself prints it, exits 1, or for
``KeyboardInterrupt`` ends the process with SIGINT after the exit hooks
have written the report); only the launcher's frames are dropped from the
traceback that ``sys.excepthook`` receives.
"""

import _thread
import builtins
import os
import signal
import sys
import types

# Imported before sys.path[0] becomes the program's: the library's snippets
# and its source-line look-ups import from them at the end of the job, which
# may come while the interpreter is shutting down. An import as late as that
# loses the interpreter's note of an uncaught KeyboardInterrupt whenever the
# module runs exec or eval on a string (tokenize, under linecache, builds a
# namedtuple), so the process would exit with 1 instead of by SIGINT.
import linecache  # noqa: F401
import sysconfig  # noqa: F401
import vantelo._summary  # noqa: F401
import vantelo.api  # noqa: F401


def _fail(message):
    sys.stderr.write("vantelo: error: %s\n" % message)
    sys.exit(2)


def _initialize(mode_name):
    from vantelo.api import _load_module, _note_job_start

    setup = _load_module("_vantelo_setup")
    library_version = getattr(setup, "__version__", "unknown")
    if library_version != vantelo.__version__:
        _fail(
            "the library %s is version %s, this package is version %s; rebuild or reinstall"
            % (os.environ.get("__VANTELO_LOADED_LIBRARY", "?"), library_version, vantelo.__version__)
        )
    mode = (
        setup.InitializationMode.ParentProcessMultipleJobs
        if mode_name == "multiple"
        else setup.InitializationMode.ParentProcessSingleJob
    )
    if mode_name != "multiple":
        _note_job_start()
    try:
        setup.vantelo_initialize(mode)
    except RuntimeError as e:
        _fail(str(e).splitlines()[0] if str(e) else type(e).__name__)


def _script(path):
    """Code and ``__main__`` names of a script file, as ``python path`` sets
    them (the file name is made absolute from 3.9 on, as there)."""
    from importlib.machinery import SourceFileLoader

    filename = path if sys.version_info < (3, 9) else os.path.abspath(path)
    try:
        with open(path, "rb") as f:
            source = f.read()
    except OSError as e:
        _fail("cannot open script %s: %s" % (path, e.strerror or e))
    code = compile(source, filename, "exec", dont_inherit=True)
    return code, {"__file__": filename, "__cached__": None, "__loader__": SourceFileLoader("__main__", filename)}


def _module(name):
    """Code and ``__main__`` names of ``-m name``, found as ``python -m``
    finds it (a package runs its ``__main__``)."""
    import runpy

    try:
        mod_name, spec, code = runpy._get_module_details(name, runpy._Error)
    except runpy._Error as e:  # the reason python -m gives, in one line
        _fail(str(e))
    names = {
        "__file__": spec.origin,
        "__cached__": spec.cached,
        "__loader__": spec.loader,
        "__package__": spec.parent,
        "__spec__": spec,
    }
    return code, names


def _command(text):
    return compile(text, "<string>", "exec", dont_inherit=True), {"__loader__": _command_loader()}


def _command_loader():
    # What python gives __main__ before it runs -c code.
    import importlib.machinery

    return importlib.machinery.BuiltinImporter


def _program_name(kind, target):
    """What names a job that was given no id: the script's file name, the
    module's name, or "command" for -c."""
    if kind == "script":
        return os.path.basename(os.path.normpath(target)) or target
    return target if kind == "module" else "command"


def _main_module(names):
    main = types.ModuleType("__main__")
    main.__dict__.update({"__annotations__": {}, "__builtins__": builtins, "__spec__": None})
    main.__dict__.update(names)
    return main


def __magic_vantelo_profile(function, *args):
    # Where the launcher hands control to the program (its code, run by the
    # builtin exec, and its exception hook): the profiler cuts the stacks it
    # records at this frame, itself included, so they start with the
    # program's own first frame.
    return function(*args)


def _program_traceback(tb):
    """``tb`` from the program's own first frame on; nothing when the program
    never ran (its source did not compile)."""
    entry = tb
    while entry is not None:
        if entry.tb_frame.f_code is __magic_vantelo_profile.__code__:
            return entry.tb_next
        entry = entry.tb_next
    return None


def _hand_over_to_excepthook():
    """For an exception on its way to the interpreter's top level: the
    interpreter calls sys.excepthook with the full traceback, launcher
    frames included. Put a one-shot hook in front of the program's own hook
    (whatever it is by then) that gives it the traceback the program would
    have had under python."""
    program_hook = sys.excepthook

    def excepthook(exc_type, value, tb):
        sys.excepthook = program_hook
        tb = _program_traceback(tb)
        if value is not None:
            value.__traceback__ = tb
        sys.last_traceback = tb
        __magic_vantelo_profile(program_hook, exc_type, value, tb)

    sys.excepthook = excepthook


def _report_on_termination():
    """SIGTERM (what batch schedulers send at a time limit) would end a job
    without its report. When the program leaves SIGTERM at its default, the
    top-level process writes the report first and then ends by SIGTERM all
    the same: same exit status, no clean-up of the program's run. A program
    that sets its own handler replaces this one."""
    if signal.getsignal(signal.SIGTERM) != signal.SIG_DFL:
        return
    launcher_pid = os.getpid()

    def on_sigterm(signum, frame):
        signal.signal(signum, signal.SIG_DFL)
        if os.getpid() == launcher_pid:
            from vantelo.api import _finish_job

            try:
                _finish_job()
            except BaseException:
                pass
        os.kill(os.getpid(), signum)

    signal.signal(signal.SIGTERM, on_sigterm)

    # A forked child (a pool's worker) is not the job: SIGTERM must end it at
    # once, as it ends a child of the program without the profiler, however
    # busy or blocked its main thread is. Resetting the handler in the child
    # is not enough alone: a SIGTERM that arrives between the fork and the
    # reset (Pool.terminate right after a worker starts) would be caught by
    # the inherited handler and then dropped with the other pending signals
    # by the interpreter's own after-fork clean-up. So the forking thread
    # blocks SIGTERM across the fork; the child resets the handler and then
    # unblocks, and a SIGTERM held meanwhile ends it there.
    blocked = {}  # forking thread -> its mask before the fork

    def block_before_fork():
        if signal.getsignal(signal.SIGTERM) is on_sigterm:
            blocked[_thread.get_ident()] = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})

    def unblock_in_parent():
        mask = blocked.pop(_thread.get_ident(), None)
        if mask is not None:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)

    def forget_in_child():
        try:
            if signal.getsignal(signal.SIGTERM) is on_sigterm:
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
        except ValueError:  # not the main thread: nothing to undo here
            pass
        unblock_in_parent()

    os.register_at_fork(before=block_before_fork, after_in_parent=unblock_in_parent, after_in_child=forget_in_child)


def run(mode_name, kind, target, user_args, before_start=None):
    """Initialises the profiler ("single" or "multiple" jobs) and runs the
    program ``target`` (kind "script", "module" or "code") with
    ``user_args``. ``before_start`` is called once the program's code is
    ready, just before the profiler starts."""
    # python puts the program's directory first on sys.path (the script's
    # real directory, symlinks resolved; the current directory for -m; ""
    # for -c), except in isolated mode or with -P, where sys.path[0] is not
    # the launcher's either.
    if sys.path and not (sys.flags.isolated or getattr(sys.flags, "safe_path", False)):
        if kind == "script":
            sys.path[0] = os.path.dirname(os.path.realpath(target))
        else:
            sys.path[0] = os.getcwd() if kind == "module" else ""
    try:
        if kind == "script":
            (code, names), argv0 = _script(target), target
        elif kind == "module":
            code, names = _module(target)
            argv0 = names["__file__"]
        else:
            (code, names), argv0 = _command(target), "-c"
    except (SyntaxError, ValueError):  # source that does not compile: shown as python shows it
        _hand_over_to_excepthook()
        raise
    sys.argv = [argv0] + list(user_args)
    main_module = _main_module(names)
    sys.modules["__main__"] = main_module

    if before_start is not None:
        before_start()
    vantelo.api._PROGRAM["name"] = _program_name(kind, target)
    vantelo.api._PROGRAM["mode"] = mode_name
    _initialize(mode_name)
    if mode_name != "multiple" and "VANTELO_JOB_ID" not in os.environ:
        vantelo.api._load_module("_vantelo_jobs").set_job_id(vantelo.api._PROGRAM["name"])
    _report_on_termination()
    try:
        __magic_vantelo_profile(exec, code, main_module.__dict__)
    except SystemExit:
        raise  # the interpreter handles it exactly as under python
    except BaseException:
        _hand_over_to_excepthook()
        raise


def main():
    run(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:])


if __name__ == "__main__":
    main()
