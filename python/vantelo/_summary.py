"""The short summary printed under the report's location when a job ends:
wall and CPU time, and the lines that held the most memory at the peak and
that took the most time.

The lines come from the report's collapsed-stack files, which the library
writes before it announces the job's end: ``peak-memory.prof`` (bytes held
at the peak per call stack) and ``cpu-time.prof`` (microseconds of CPU the
Python threads used per call stack); a report from before ``cpu-time.prof``
existed has ``performance.prof`` instead (47 ms samples per call stack, the
thread's state as the innermost entry). Each stack is
``frame;frame;... count`` from the outermost frame in, and a Python frame
reads ``file:line (function)``.
"""

import os
import re

TOP = 5
SAMPLE_SECONDS = 0.047

_FRAME = re.compile(r"^(?P<file>.*):(?P<line>\d+) \((?P<function>.*)\)$")
# The sampler's innermost entries (thread states) that count as time spent;
# "⧗ Waiting ⧗" (blocked on a lock, a pipe, a sleep) does not.
_BUSY_STATES = ("➤ CPU ➤", "⧗ Uninterruptible wait ⧗", "? Other ?")


def frame_text(frame):
    """``file:line function`` for a Python frame; other entries as they are."""
    m = _FRAME.match(frame)
    if not m:
        return frame
    return "%s:%s %s" % (m.group("file"), m.group("line"), m.group("function"))


# The single line a profile holds when it has no data.
_NO_DATA = (
    "No data available, perhaps the job used too little memory",
    "No runtime data available, perhaps the job was too short-lived",
)


def _read_stacks(path):
    """(frames, count) of each line of a collapsed-stack file."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return []
    stacks = []
    for line in text.splitlines():
        stack, _, count = line.rpartition(" ")
        if stack and count.isdigit() and stack not in _NO_DATA:
            stacks.append((stack.split(";"), int(count)))
    return stacks


# The memory graph's title names what the graph leaves out of the peak, if
# anything: "Peak tracked memory usage (258.0 MiB; 41 small stacks, 2.6 MiB,
# not drawn)".
_LEFT_OUT = re.compile(r"Peak tracked memory usage \([\d.]+ MiB; (\d+ small stacks?, [\d.]+ MiB, not drawn)\)")


def peak_left_out(report_dir):
    """What the memory graphs leave out of the peak ("41 small stacks,
    2.6 MiB, not drawn"), read from the title of ``peak-memory.svg``; None
    when they leave nothing out or the graph cannot be read."""
    if report_dir is None:
        return None
    try:
        with open(os.path.join(str(report_dir), "peak-memory.svg"), encoding="utf-8", errors="replace") as f:
            m = _LEFT_OUT.search(f.read())
    except OSError:
        return None
    return m.group(1) if m else None


def peak_line(peak_text, report_dir):
    """The "Peak memory: ..." line, with what the memory graphs leave out."""
    left_out = peak_left_out(report_dir)
    return "Peak memory: %s%s" % (peak_text, "; %s in the memory graphs" % left_out if left_out else "")


def top_memory_lines(report_dir, n=TOP):
    """[(bytes, "file:line function")] of the allocating lines that held the
    most memory at the peak, largest first."""
    totals = {}
    for frames, size in _read_stacks(os.path.join(report_dir, "peak-memory.prof")):
        key = frame_text(frames[-1])
        totals[key] = totals.get(key, 0) + size
    return sorted(((v, k) for k, v in totals.items() if v > 0), key=lambda t: (-t[0], t[1]))[:n]


def top_time_lines(report_dir, n=TOP):
    """([(seconds, "file:line function")], total seconds): the lines where
    the Python threads used the most CPU time, most first. From a report
    without ``cpu-time.prof``: the lines where threads were most often
    running (or in uninterruptible I/O) when sampled, 47 ms a sample."""
    totals = {}
    busy = 0
    cpu_time = os.path.join(report_dir, "cpu-time.prof")
    if os.path.exists(cpu_time):
        stacks, scale = _read_stacks(cpu_time), 1e-6
    else:
        samples = _read_stacks(os.path.join(report_dir, "performance.prof"))
        stacks = [(f[:-1], c) for f, c in samples if len(f) >= 2 and f[-1] in _BUSY_STATES]
        scale = SAMPLE_SECONDS
    for frames, count in stacks:
        busy += count
        key = frame_text(frames[-1])
        totals[key] = totals.get(key, 0) + count
    rows = sorted(((v, k) for k, v in totals.items()), key=lambda t: (-t[0], t[1]))[:n]
    return [(v * scale, k) for v, k in rows], busy * scale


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


def summary_lines(start, end, peak_memory_kb, report_dir, memory_limit=None):
    """The summary's lines (without the "=Vantelo= " prefix). ``start`` and
    ``end`` are (monotonic seconds, user CPU seconds, system CPU seconds);
    CPU figures may be None when unknown. ``memory_limit``: the cgroup's
    memory limit in bytes, when there is one."""
    wall = max(0.0, end[0] - start[0])
    times = "Wall time: %s" % format_seconds(wall)
    if start[1] is not None:
        user, system = end[1] - start[1], end[2] - start[2]
        times += "; CPU time: %s (user %s, system %s)" % (
            format_seconds(user + system),
            format_seconds(user),
            format_seconds(system),
        )
    lines = [times]
    limit = limit_line(peak_memory_kb, memory_limit)
    if limit:
        lines.append(limit)
    if report_dir is None:
        return lines
    memory = top_memory_lines(str(report_dir))
    if memory:
        peak_bytes = (peak_memory_kb or 0) * 1024
        lines.append("Top lines by memory at the peak:")
        for size, where in memory:
            lines.append("  %10s %s  %s" % ("%.1f MiB" % (size / 1048576.0), _share(size, peak_bytes), where))
    timed, busy = top_time_lines(str(report_dir))
    if timed:
        if os.path.exists(os.path.join(str(report_dir), "cpu-time.prof")):
            lines.append("CPU time by line (CPU the Python threads used; waiting, also for a CPU, not counted):")
        else:
            lines.append("Top lines by time (threads running or in disk I/O, sampled every 47 ms):")
        for seconds, where in timed:
            lines.append("  %10s %s  %s" % (format_seconds(seconds), _share(seconds, busy), where))
    return lines
