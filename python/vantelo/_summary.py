"""The short summary printed under the report's location when a job ends:
wall and CPU time, and the lines that held the most memory at the peak and
that took the most time.

The tables of lines are the report's own: the library works them out from
the call stacks it writes (``peak-memory.prof``, ``cpu-time.prof``) and
writes them, as the page shows them and as they are printed here, into the
report's ``summary.txt``, which the library writes before it announces the
job's end. Each table comes in two views: the program's own lines (each
sample counted at its innermost frame in the program's code, so work inside
libraries and imports counts at the line that asked for it), then lines
anywhere.
"""

import os

SUMMARY_FILE = "summary.txt"


def table_lines(report_dir):
    """The report's tables as ``summary.txt`` holds them, one line each; none
    when the report has no such file."""
    try:
        with open(os.path.join(report_dir, SUMMARY_FILE), encoding="utf-8", errors="replace") as f:
            return [line for line in f.read().splitlines() if line]
    except OSError:
        return []


# The memory graph's title names what the graph leaves out of the peak, if
# anything: "Peak tracked memory usage (258.0 MiB; 41 small stacks, 2.6 MiB,
# not drawn)".
# Compiled on first use: the launcher imports this module on every run for
# the memory limit alone, and re is a few milliseconds of its start-up.
_LEFT_OUT = r"Peak tracked memory usage \([\d.]+ MiB; (\d+ small stacks?, [\d.]+ MiB, not drawn)\)"


def peak_left_out(report_dir):
    """What the memory graphs leave out of the peak ("41 small stacks,
    2.6 MiB, not drawn"), read from the title of ``peak-memory.svg``; None
    when they leave nothing out or the graph cannot be read."""
    if report_dir is None:
        return None
    try:
        with open(os.path.join(str(report_dir), "peak-memory.svg"), encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    import re

    m = re.search(_LEFT_OUT, text)
    return m.group(1) if m else None


def peak_line(peak_text, report_dir):
    """The "Peak memory: ..." line, with what the memory graphs leave out."""
    left_out = peak_left_out(report_dir)
    return "Peak memory: %s%s" % (peak_text, "; %s in the memory graphs" % left_out if left_out else "")


# v1 reports "no limit" as the largest page-aligned number that fits.
_V1_UNLIMITED = 1 << 62


def _read_limit(path):
    try:
        with open(path) as f:
            text = f.read().strip()
    except OSError:
        return None
    if not text.isdigit():
        return None  # "max"
    value = int(text)
    return value if value < _V1_UNLIMITED else None


def memory_limit_bytes(proc_cgroup="/proc/self/cgroup", root="/sys/fs/cgroup"):
    """The memory limit of the container (cgroup) this process runs in, in
    bytes: the smallest limit of its memory cgroup and the cgroups above it,
    from cgroup v1's memory controller or else from v2. None when there is
    none or it cannot be read."""
    try:
        with open(proc_cgroup) as f:
            entries = [line.split(":", 2) for line in f.read().splitlines() if line.count(":") >= 2]
    except OSError:
        return None
    places = []
    for _, controllers, path in entries:
        if "memory" in controllers.split(","):
            places.append((os.path.join(root, "memory"), path, "memory.limit_in_bytes"))
    for hierarchy, controllers, path in entries:
        if hierarchy == "0" and controllers == "":
            for mount in (root, os.path.join(root, "unified")):
                places.append((mount, path, "memory.max"))
    for mount, path, name in places:
        if not os.path.isdir(mount):
            continue
        limits = []
        parts = [p for p in path.split("/") if p]
        for depth in range(len(parts), -1, -1):
            limit = _read_limit(os.path.join(mount, *parts[:depth], name))
            if limit is not None:
                limits.append(limit)
        if limits:
            return min(limits)
    return None


def limit_line(peak_memory_kb, limit_bytes):
    """How close the peak came to the container's memory limit."""
    if not limit_bytes:
        return None
    return "Memory limit (cgroup): %.1f MiB; the peak was %s of it" % (
        limit_bytes / 1048576.0,
        _share((peak_memory_kb or 0) * 1024, limit_bytes).strip(),
    )


def format_seconds(seconds):
    if seconds < 60:
        return "%.2f s" % seconds
    minutes, secs = divmod(int(round(seconds)), 60)
    hours, minutes = divmod(minutes, 60)
    return "%d:%02d:%02d (%.0f s)" % (hours, minutes, secs, seconds)


def _share(part, whole):
    return "%3.0f%%" % (100.0 * part / whole) if whole else "   -"


SUMMARY_JSON = "summary.json"


def read_summary(report_dir):
    """The report's ``summary.json`` as a dict; None when the report has none
    or it cannot be read."""
    import json

    try:
        with open(os.path.join(str(report_dir), SUMMARY_JSON), encoding="utf-8") as f:
            summary = json.load(f)
    except (OSError, ValueError):
        return None
    return summary if isinstance(summary, dict) else None


def summary_lines(start, end, peak_memory_kb, report_dir, memory_limit=None, report_figures=True):
    """The summary's lines (without the "=Vantelo= " prefix). ``start`` and
    ``end`` are (monotonic seconds, user CPU seconds, system CPU seconds);
    CPU figures may be None when unknown. ``memory_limit``: the cgroup's
    memory limit in bytes, when there is one. With ``report_figures``, the
    times and the limit are the report's own (its ``summary.json``) when it
    has them, so the terminal, the page and the file agree; the clocks given
    serve a job without a local report."""
    wall = max(0.0, end[0] - start[0])
    user = system = None
    if start[1] is not None:
        user, system = end[1] - start[1], end[2] - start[2]
    limit = limit_line(peak_memory_kb, memory_limit)
    summary = read_summary(report_dir) if report_figures and report_dir is not None else None
    if summary is not None and summary.get("wall_seconds") is not None:
        wall = summary["wall_seconds"]
        cpu = summary.get("cpu_seconds")
        user, system = (cpu["user"], cpu["system"]) if cpu else (None, None)
        limit = "Memory limit (cgroup): %s" % summary["memory_limit"]["text"] if summary.get("memory_limit") else None
    times = "Wall time: %s" % format_seconds(wall)
    if user is not None:
        times += "; CPU time: %s (user %s, system %s)" % (
            format_seconds(user + system),
            format_seconds(user),
            format_seconds(system),
        )
    lines = [times]
    if limit:
        lines.append(limit)
    if report_dir is None:
        return lines
    lines.extend(table_lines(str(report_dir)))
    return lines
