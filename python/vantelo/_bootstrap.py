"""Runs inside the re-executed, preloaded interpreter: initialises the
profiler, then runs the user's program as ``__main__``.

The launcher re-executes ``python -m vantelo run ...`` with the same
arguments (so the process's command line, shown in the report, is the one the
user typed) and ``__VANTELO_BOOTSTRAP=1`` in the environment, which sends it
here instead of starting yet another interpreter.
"""

import os
import sys
import traceback
import types


def _fail(message):
    sys.stderr.write("vantelo: error: %s\n" % message)
    sys.exit(2)


def _initialize(mode_name):
    from vantelo.api import _load_module

    setup = _load_module("_vantelo_setup")
    mode = (
        setup.InitializationMode.ParentProcessMultipleJobs
        if mode_name == "multiple"
        else setup.InitializationMode.ParentProcessSingleJob
    )
    try:
        setup.vantelo_initialize(mode)
    except RuntimeError as e:
        _fail(str(e).splitlines()[0] if str(e) else type(e).__name__)


def _script_code(path):
    with open(path, "rb") as f:
        source = f.read()
    return compile(source, path, "exec", dont_inherit=True), {"__file__": path, "__cached__": None, "__spec__": None}


def _module_code(name):
    import runpy

    try:
        mod_name, spec, code = runpy._get_module_details(name)
    except runpy._Error as e:  # the same message python -m gives
        _fail(str(e))
    return code, {
        "__file__": spec.origin,
        "__cached__": spec.cached,
        "__spec__": spec,
        "__loader__": spec.loader,
        "__package__": spec.parent,
    }


def __magic_vantelo_profile(code, namespace):
    # Reports start at the frame below this one: the user's module.
    exec(code, namespace)


def _user_traceback(tb):
    # Drop the launcher's own frames from the front of the traceback.
    while tb is not None and tb.tb_frame.f_code.co_filename == __file__:
        tb = tb.tb_next
    return tb


def run(mode_name, kind, name, user_args):
    """Initialises the profiler ("single" or "multiple" jobs) and runs the
    script or module ``name`` with ``user_args``."""
    if kind == "script":
        sys.argv = [name] + user_args
        sys.path[0] = os.path.dirname(name)
        code, extra = _script_code(name)
    else:
        sys.argv = [name] + user_args
        sys.path[0] = os.getcwd()
        code, extra = _module_code(name)
        sys.argv[0] = extra["__file__"]
    main_module = types.ModuleType("__main__")
    main_module.__dict__.update(extra)
    main_module.__dict__["__builtins__"] = __builtins__
    if "__loader__" not in extra:
        main_module.__loader__ = None
    sys.modules["__main__"] = main_module

    _initialize(mode_name)
    try:
        __magic_vantelo_profile(code, main_module.__dict__)
    except SystemExit:
        raise
    except BaseException as e:  # report like the interpreter would, without our frames
        traceback.print_exception(type(e), e, _user_traceback(e.__traceback__))
        sys.stderr.flush()
        sys.exit(1)


def main():
    run(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:])


if __name__ == "__main__":
    main()
