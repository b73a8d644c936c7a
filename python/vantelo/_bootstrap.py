"""Runs inside the re-executed, preloaded interpreter: initialises the
profiler, then runs the user's program as ``__main__``.

The launcher re-executes ``python -m vantelo run ...`` with the same
arguments (so the process's command line, shown in the report, is the one the
user typed) and ``__VANTELO_BOOTSTRAP=1`` in the environment, which sends it
here instead of starting yet another interpreter. The first pass has already
parsed and checked the command line; it hands the result over in
``__VANTELO_RUN`` (see ``handover``), so this pass imports neither the
command-line parser nor anything else it does not need: every module imported
here is start-up time that every profiled run pays.
"""

import os
import sys
import types

BOOTSTRAP_ENV = "__VANTELO_BOOTSTRAP"
RUN_ENV = "__VANTELO_RUN"


def handover(mode_name, kind, name, user_args):
    """The environment value that carries ``run``'s arguments to the second
    pass: each text as its length, ":" and the text itself."""
    return "".join("%d:%s" % (len(text), text) for text in [mode_name, kind, name] + list(user_args))


def _taken_over(value):
    texts = []
    at = 0
    while at < len(value):
        colon = value.index(":", at)
        size = int(value[at:colon])
        texts.append(value[colon + 1 : colon + 1 + size])
        at = colon + 1 + size
    return texts


def run_handed_over():
    """The second pass, from the environment the first pass left. Both
    variables go before the program runs, so its own children start from
    scratch."""
    os.environ.pop(BOOTSTRAP_ENV, None)
    texts = _taken_over(os.environ.pop(RUN_ENV))
    run(texts[0], texts[1], texts[2], texts[3:])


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
        import traceback

        traceback.print_exception(type(e), e, _user_traceback(e.__traceback__))
        sys.stderr.flush()
        sys.exit(1)


def main():
    run(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:])


if __name__ == "__main__":
    main()
