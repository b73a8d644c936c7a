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
_chain()
