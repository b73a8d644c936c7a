"""pytest plugin: each test as a profiling job, with memory and time limits.

Active when pytest runs under the profiler in multiple-jobs mode
(``vantelo run --multiple-jobs -m pytest ...``, or ``pytest --vantelo``,
which re-executes pytest so). Then each test's call (not its fixtures'
set-up and tear-down) runs as a job:

- ``@pytest.mark.vantelo_limit(memory="100 MiB", time="2 s")`` fails a test
  whose peak memory (allocated during the test, its child processes
  included) or wall time passed the bound, with the top three lines by
  memory or CPU time in the failure; the test runs to its end either way;
- ``--vantelo-reports DIR`` keeps one report directory per test in DIR,
  named after its node id (without it the reports are written to a
  temporary directory, read for the limits and the summary, and removed);
- the terminal summary lists the ten tests with the highest peak and the
  ten slowest, each with its top line.

Outside the profiler the markers are accepted and do nothing; when a test
carries one, a line of the terminal summary says why.

Loaded through the ``pytest11`` entry point of the installed package, or
with ``-p vantelo.pytest_plugin`` from a checkout; the entry point has the
module's name, so that both together load it once. Importing it costs
nothing more than this module: every pytest run of an environment with the
package installed loads it.
"""

import os
import re
import shutil
import sys

import pytest

MARKER = "vantelo_limit"
TOP_TESTS = 10
TOP_LINES_IN_FAILURE = 3


def pytest_addoption(parser):
    group = parser.getgroup("vantelo", "profiling with vantelo")
    group.addoption(
        "--vantelo",
        action="store_true",
        help="run each test as a profiling job (re-executes pytest under 'vantelo run --multiple-jobs')",
    )
    group.addoption("--vantelo-reports", metavar="DIR", help="write one report directory per test into DIR")


def _why_inactive():
    """None when tests can run as jobs; else why they cannot."""
    if "__VANTELO_LOADED_LIBRARY" not in os.environ:
        return "pytest is not running under the profiler (use --vantelo, or 'vantelo run --multiple-jobs -m pytest')"
    from vantelo import api

    try:
        status = api.job_status()
        parent = api._jobs().is_parent_process()
    except api.ProfilerNotRunning as e:
        return str(e)
    if not parent:
        return "pytest runs in a child process of a profiled job"
    if status.get("in_job"):
        return "pytest runs as one job ('vantelo run' without --multiple-jobs)"
    return None


def _reexec_under_profiler(config):
    args = [a for a in config.invocation_params.args if a != "--vantelo"]
    command = [sys.executable, "-m", "vantelo", "run", "--multiple-jobs", "-m", "pytest"] + args
    capture = config.pluginmanager.getplugin("capturemanager")
    if capture is not None:
        capture.stop_global_capturing()  # the new pytest writes to the real terminal
    sys.stdout.flush()
    sys.stderr.flush()
    os.chdir(str(config.invocation_params.dir))
    os.execv(sys.executable, command)


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "%s(memory=None, time=None): under the profiler, fail the test when its peak memory "
        '(memory="100 MiB") or wall time (time="2 s") passes the bound' % MARKER,
    )
    why = _why_inactive()
    if why is not None and config.getoption("vantelo"):
        _reexec_under_profiler(config)
    config.pluginmanager.register(_Plugin(config, why), "vantelo-jobs")


def _directory_name(nodeid):
    return re.sub(r"[^\w.\-]+", "_", nodeid).strip("_") or "test"


class _Limits:
    def __init__(self, marker):
        from vantelo import _compare

        self.memory = self.time = None
        memory, time = marker.kwargs.get("memory"), marker.kwargs.get("time")
        unknown = set(marker.kwargs) - {"memory", "time"}
        if marker.args or unknown:
            raise pytest.UsageError("%s takes only memory= and time=" % MARKER)
        if memory is not None:
            self.memory = memory if isinstance(memory, (int, float)) else _compare.parse_size(memory)
            if self.memory is None:
                raise pytest.UsageError('%s: memory=%r is not a size, such as "100 MiB"' % (MARKER, memory))
            self.memory_text = memory if isinstance(memory, str) else "%d bytes" % memory
        if time is not None:
            self.time = time if isinstance(time, (int, float)) else _compare.parse_seconds(time)
            if self.time is None:
                raise pytest.UsageError('%s: time=%r is not a time, such as "2 s"' % (MARKER, time))
            self.time_text = time if isinstance(time, str) else "%g s" % time


class _Result:
    def __init__(self, nodeid, summary, peak_kb, report_dir):
        self.nodeid = nodeid
        self.summary = summary or {}
        self.peak_bytes = (self.summary.get("peak_memory") or {}).get("bytes", (peak_kb or 0) * 1024)
        self.peak_text = "%.1f MiB" % (self.peak_bytes // 1024 / 1024.0)  # as the report rounds it
        self.wall_seconds = self.summary.get("wall_seconds") or 0.0
        self.report_dir = report_dir

    def top_lines(self, kind, n):
        """The program's rows of a table (its own code: the tests), else the
        rows anywhere."""
        table = (self.summary.get("top_lines") or {}).get(kind) or {}
        return (table.get("program") or table.get("anywhere") or [])[:n]


class _Plugin:
    def __init__(self, config, why_inactive):
        self.config = config
        self.why_inactive = why_inactive
        self.reports = config.getoption("vantelo_reports")
        if self.reports:
            self.reports = os.path.abspath(self.reports)
        self.results = []
        self.marked = False

    def pytest_collection_modifyitems(self, items):
        self.marked = any(item.get_closest_marker(MARKER) is not None for item in items)

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_call(self, item):
        if self.why_inactive is not None:
            yield
            return
        from vantelo import _summary, api

        marker = item.get_closest_marker(MARKER)
        limits = _Limits(marker) if marker is not None else None
        if self.reports:
            directory = os.path.join(self.reports, _directory_name(item.nodeid))
            os.makedirs(self.reports, exist_ok=True)
            keep = True
        else:
            import tempfile

            directory = os.path.join(tempfile.mkdtemp(prefix="vantelo-test-"), "report")
            keep = False
        told = {}
        api._RESULT_SINK["sink"] = lambda path, peak_kb, error: told.update(path=path, peak_kb=peak_kb, error=error)
        api.start_job(item.nodeid, output_path=directory)
        try:
            yield
        finally:
            api.finish_job()
            api._RESULT_SINK["sink"] = None
            summary = _summary.read_summary(directory)
            result = _Result(item.nodeid, summary, told.get("peak_kb"), directory if keep else None)
            if not keep:
                shutil.rmtree(os.path.dirname(directory), ignore_errors=True)
            self.results.append(result)
            item._vantelo = (result, limits, told.get("error"))

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_makereport(self, item, call):
        outcome = yield
        report = outcome.get_result()
        found = getattr(item, "_vantelo", None)
        if call.when != "call" or found is None:
            return
        result, limits, error = found
        report.user_properties.append(("vantelo_peak_bytes", result.peak_bytes))
        report.user_properties.append(("vantelo_wall_seconds", result.wall_seconds))
        if result.report_dir:
            report.user_properties.append(("vantelo_report", result.report_dir))
        if error:
            report.sections.append(("vantelo", "no report was written: %s" % error))
        over = self._over_limits(result, limits) if limits is not None else []
        if not over:
            return
        message = "\n".join(over)
        if report.passed:
            report.outcome = "failed"
            report.longrepr = message
        else:
            report.sections.append(("vantelo limits", message))

    @staticmethod
    def _over_limits(result, limits):
        from vantelo import _compare

        over = []
        if limits.memory is not None and result.peak_bytes > limits.memory:
            over.append(
                "%s: peak memory %s is over the limit of %s; top lines by memory at the peak:"
                % (MARKER, result.peak_text, limits.memory_text)
            )
            over.extend(_row_text(r) for r in result.top_lines("memory", TOP_LINES_IN_FAILURE))
        if limits.time is not None and result.wall_seconds > limits.time:
            over.append(
                "%s: wall time %s is over the limit of %s; top lines by CPU time:"
                % (MARKER, _compare.format_amount("time", result.wall_seconds * 1e6), limits.time_text)
            )
            over.extend(_row_text(r) for r in result.top_lines("time", TOP_LINES_IN_FAILURE))
        return over

    def pytest_terminal_summary(self, terminalreporter):
        write = terminalreporter.write_line
        if self.why_inactive is not None:
            if self.marked:
                write("vantelo: %s markers not checked: %s" % (MARKER, self.why_inactive))
            return
        if not self.results:
            return
        terminalreporter.section("vantelo")
        for title, key, figure in (
            ("Highest peak memory", lambda r: r.peak_bytes, lambda r: r.peak_text if r.peak_bytes >= 1 << 20 else "<1 MiB"),
            ("Slowest (wall time)", lambda r: r.wall_seconds, lambda r: "%.2f s" % r.wall_seconds),
        ):
            kind = "memory" if title.startswith("Highest") else "time"
            write("%s:" % title)
            for result in sorted(self.results, key=key, reverse=True)[:TOP_TESTS]:
                top = result.top_lines(kind, 1)
                write("  %12s  %s%s" % (figure(result), result.nodeid, "  (%s)" % top[0]["where"] if top else ""))
        if self.reports:
            write("Reports: %s" % self.reports)


def _row_text(row):
    return "  %10s %4s  %s" % (row["amount_text"], row["share_text"], row["where"])
