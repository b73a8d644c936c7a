"""The profiler's Python side.

Names used by the library itself: ``_log_result``, ``_LOGGER``,
``_finish_job`` and ``_load_module``. The public API (``start_job``,
``finish_job``, ``job_status``, ``profile_job``) runs several profiling jobs
in one process started with ``python -m vantelo run --multiple-jobs``.
"""

import contextlib
import importlib.machinery
import importlib.util
import os
import sys
import time

__all__ = ["start_job", "finish_job", "job_status", "profile_job", "ProfilerNotRunning"]


# What the end of a job tells the user (_log_result, _LOGGER) runs on the
# library's own thread, which has a descriptor table of its own: only the
# standard streams' descriptors are the program's there. A stream that opens
# a descriptor for each thread that writes to it (a notebook kernel's, which
# sends what a thread writes through a socket of that thread) would get one
# the program's threads cannot use, and a kernel died of it. So while a job
# ends, its lines are kept here and written by the thread that ended it,
# once the library returns. None: not ending a job; write at once.
_PENDING = {"lines": None}


def _write_lines(lines):
    for line in lines:
        sys.stderr.write("=Vantelo= %s\n" % line)
    sys.stderr.flush()


def _say(lines):
    pending = _PENDING["lines"]
    if pending is not None:
        pending.extend(lines)
    else:
        _write_lines(lines)


def _finish_and_tell(jobs):
    """``jobs.finish_job()``, then what the end of the job said."""
    _PENDING["lines"] = []
    try:
        return jobs.finish_job()
    finally:
        lines, _PENDING["lines"] = _PENDING["lines"], None
        _write_lines(lines)


def _make_logger():
    import logging

    class _Handler(logging.Handler):
        def emit(self, record):
            try:
                _say([self.format(record)])
            except Exception:
                self.handleError(record)

    logger = logging.getLogger("vantelo")
    if not logger.handlers:
        handler = _Handler()
        handler.setFormatter(logging.Formatter("%(message)s"))
        logger.addHandler(handler)
        logger.propagate = False
    return logger


def __getattr__(name):
    # ``_LOGGER`` is made on first use: every profiled run imports this
    # module, few ever log through it, and importing logging costs several
    # milliseconds of start-up.
    if name == "_LOGGER":
        global _LOGGER
        _LOGGER = _make_logger()
        return _LOGGER
    raise AttributeError("module %r has no attribute %r" % (__name__, name))

_MODULES = {}


class ProfilerNotRunning(RuntimeError):
    """The program was not started under the profiler."""


def _preloaded_library():
    for entry in os.environ.get("LD_PRELOAD", "").split():
        if os.path.basename(entry).startswith("libvantelo"):
            return entry
    return None


def _load_module(name):
    """Return the library's extension module ``name`` (loaded once).

    The modules live in the preloaded library itself; loading them from the
    same file reuses the already loaded copy.
    """
    module = _MODULES.get(name)
    if module is not None:
        return module
    path = os.environ.get("__VANTELO_LOADED_LIBRARY") or _preloaded_library()
    if not path:
        from . import _library

        path = _library.library_path()
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    _MODULES[name] = module
    return module


def _jobs():
    if "__VANTELO_LOADED_LIBRARY" not in os.environ:
        raise ProfilerNotRunning("this program is not running under the profiler; start it with 'python -m vantelo run'")
    try:
        return _load_module("_vantelo_jobs")
    except (ImportError, AttributeError) as e:
        raise ProfilerNotRunning("the profiler library has no job API: %s" % e) from None


def _format_mib(kb):
    # Memory is sampled about once per MiB allocated: below that, a figure
    # such as "0.0 MiB" would say more than is known.
    if kb < 1024:
        return "under 1 MiB (memory is sampled about once per MiB allocated)"
    return "%.1f MiB" % (kb / 1024.0)


# The job's clocks: wall time and the CPU time of the process and of the
# children it waited for, at the job's start and when its end began (before
# the report is written, so the report's own cost is not counted).
_CLOCKS = {"start": None, "end": None}
# The container's memory limit, read when the job starts.
_LIMIT = {"bytes": None}
# The program's name (set by the launcher), which names a job given no id,
# and the launcher's mode ("single" or "multiple" jobs).
_PROGRAM = {"name": None, "mode": None}


def _note_limit():
    from vantelo import _summary

    _LIMIT["bytes"] = _summary.memory_limit_bytes()


def _clocks():
    import resource

    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return time.monotonic(), own.ru_utime + children.ru_utime, own.ru_stime + children.ru_stime


def _note_job_start():
    _CLOCKS["start"], _CLOCKS["end"] = _clocks(), None
    _note_limit()


def _note_job_end():
    if _CLOCKS["start"] is not None and _CLOCKS["end"] is None:
        _CLOCKS["end"] = _clocks()


# Set by a caller that takes the job's result itself rather than printing
# it (the pytest plugin, which sums up every test at the end): called with
# the report's directory (or None), the peak in KiB and the local error.
_RESULT_SINK = {"sink": None}


def _log_result(job_secs_since_epoch, job_id, download_key, decryption_key, report_path, peak_memory_kb,
                local_error=None):
    """Tell the user where the report of a finished job is, and sum it up.
    ``local_error``: why the report could not be written to the output
    directory (``report_path`` is then None)."""
    sink = _RESULT_SINK["sink"]
    if sink is not None:
        _CLOCKS["start"] = _CLOCKS["end"] = None
        # Where the storage service keeps the report, for a sink that
        # passes it on (a cluster worker's report goes to the client).
        _RESULT_SINK["stored"] = (download_key, decryption_key)
        sink(report_path, peak_memory_kb, local_error)
        return
    lines = ["Profiling finished%s." % (" for job %s" % job_id if job_id else "")]
    if report_path is not None:
        lines.append("Report: %s" % (os.path.join(str(report_path), "index.html")))
    elif local_error is not None:
        lines.append("No local report was written: %s" % local_error)
    else:
        lines.append("No local report was written (no output directory configured).")
    if peak_memory_kb is not None:
        try:
            from vantelo import _summary

            lines.append(_summary.peak_line(_format_mib(peak_memory_kb), report_path))
        except Exception:  # the summary is a convenience; the report is written
            lines.append("Peak memory: %s" % _format_mib(peak_memory_kb))
    if download_key:
        lines.append("Download key: %s" % download_key)
    if decryption_key:
        lines.append("Decryption key: %s" % decryption_key)
    try:
        from vantelo import _summary

        start, end = _CLOCKS["start"], _CLOCKS["end"] or _clocks()
        if start is None:  # a job not started through this package
            start = (end[0] - max(0.0, time.time() - job_secs_since_epoch), None, None)
        lines.extend(_summary.summary_lines(start, end, peak_memory_kb, report_path, _LIMIT["bytes"]))
    except Exception as e:  # the summary is a convenience; the report is written
        lines.append("(no summary: %s)" % e)
    finally:
        _CLOCKS["start"] = _CLOCKS["end"] = None
    _say(lines)


def _finish_job():
    """Ends the single job at interpreter exit (registered with atexit)."""
    try:
        jobs = _load_module("_vantelo_jobs")
    except (ImportError, AttributeError):
        return
    _note_job_end()
    _finish_and_tell(jobs)


def start_job(job_id=None, output_path=None):
    """Start a profiling job; its report goes to ``output_path`` when given.
    A job without ``job_id`` is named after the program."""
    jobs = _jobs()
    if job_id is None:
        job_id = _PROGRAM["name"]
    clocks = _clocks()
    if output_path is None:
        jobs.start_job(job_id)
    else:
        jobs.start_job(job_id, output_path=str(output_path))
    _CLOCKS["start"], _CLOCKS["end"] = clocks, None
    _note_limit()


def finish_job():
    """Finish the running job and write its report."""
    jobs = _jobs()
    _note_job_end()
    return _finish_and_tell(jobs)


def job_status():
    """A dict describing the current job."""
    return _jobs().job_status()


@contextlib.contextmanager
def profile_job(job_id=None, output_path=None):
    """Profile the body of a ``with`` block as one job::

        with vantelo.api.profile_job("nightly-etl", output_path="reports/etl"):
            run_pipeline()
    """
    start_job(job_id, output_path)
    try:
        yield
    finally:
        finish_job()
