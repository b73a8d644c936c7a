"""Start-up hook of Python programs that a profiled job starts with exec.

The profiler puts this directory (and the vantelo package's) in front of the
child's Python path. At interpreter start-up it initialises the profiler in
this process as a child of the job, then gives the program back the Python
path and environment it was started with and runs the sitecustomize the
program would have had without us.
"""

import os
import sys


def _restore_environment():
    saved = os.environ.pop("__VANTELO_ORIG_PYTHONPATH", None)
    if saved is None:
        return
    here = os.path.dirname(os.path.abspath(__file__))
    package_root = os.path.dirname(os.path.dirname(here))
    if saved.startswith("1:"):
        os.environ["PYTHONPATH"] = saved[2:]
    else:
        os.environ.pop("PYTHONPATH", None)
    kept = saved[2:].split(os.pathsep) if saved.startswith("1:") else []
    for entry in (here, package_root):
        if entry not in kept:
            while entry in sys.path:
                sys.path.remove(entry)


# Variables that exist only for the profiler of this process and of its own
# children; the program never set them and must not see them.
_PRIVATE_VARIABLES = (
    "__VANTELO_IPC_DIRECTORY",
    "__VANTELO_LOADED_LIBRARY",
    "__VANTELO_CHILD_SITE",
    "__VANTELO_ORIG_LD_PRELOAD",
)


def _hide_private_variables():
    """Gives the program the environment it was started with: os.environ
    loses the profiler's variables and shows the program's own LD_PRELOAD.
    Only the mapping changes; the C library's environment keeps them, since
    this process's own children are profiled through them."""
    data = getattr(os.environ, "_data", None)
    if not isinstance(data, dict):
        return
    key = os.environ.encodekey
    saved = data.get(key("__VANTELO_ORIG_LD_PRELOAD"))
    if saved is not None:
        saved = os.fsdecode(saved) if isinstance(saved, bytes) else saved
        data.pop(key("LD_PRELOAD"), None)
        if saved.startswith("1:"):
            data[key("LD_PRELOAD")] = os.environ.encodevalue(saved[2:])
    for name in _PRIVATE_VARIABLES:
        data.pop(key(name), None)


def _start_child():
    if "__VANTELO_ORIG_PYTHONPATH" not in os.environ or "__VANTELO_IPC_DIRECTORY" not in os.environ:
        return
    try:
        from vantelo.api import _load_module

        setup = _load_module("_vantelo_setup")
        # The environment makes this process a child: it starts no job.
        setup.vantelo_initialize(setup.InitializationMode.ParentProcessMultipleJobs)
    except Exception as e:  # the program runs on, unprofiled
        sys.stderr.write("=Vantelo= Could not profile this child process: %s\n" % e)


def _chain():
    this = sys.modules.pop("sitecustomize", None)
    try:
        import sitecustomize  # noqa: F401  (the program's own, if any)
    except ImportError:
        # The import machinery looks this module up again when it is done.
        sys.modules["sitecustomize"] = this


_start_child()
_restore_environment()
_hide_private_variables()
_chain()
