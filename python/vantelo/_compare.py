"""``vantelo compare BASE NEW``: what changed between two reports.

Each side is a report directory, its ``summary.json``, or one of its
collapsed-stack files (``peak-memory.prof``: bytes at the peak,
``cpu-time.prof``: microseconds of CPU). The peak memory and the times come
from ``summary.json`` (a ``.prof`` file alone gives its total); the lines
from the ``.prof`` files, where every stack is (``summary.json`` alone has
its ten-row tables). Each stack counts at its innermost frame, its line;
a function's figure is the sum of its lines.

Lines are matched by ``file:line function`` with the file made relative: to
the report's own path roots (the program's directory, the standard library,
site-packages, which ``summary.json`` names), else to the standard library
or site-packages directory in the path, else to the directory all the
side's remaining files share. So a checkout moved elsewhere, or a run on
another machine, compares equal.

``--fail-memory`` and ``--fail-time`` take a share of the base (``10%``) or
an amount (``50MiB``, ``2s``) and make the command exit with status 1 when the
peak, or the wall time (the CPU time when a side has no wall time), grew by
more. Bad input is one line on standard error and status 2.
"""

import argparse
import json
import os
import re
import sys

EXIT_FAILED_BOUND = 1
EXIT_BAD_INPUT = 2
SUMMARY_JSON = "summary.json"
MEMORY_PROF = "peak-memory.prof"
TIME_PROF = "cpu-time.prof"
KNOWN_FORMAT = 1

MIB = 1 << 20
# Differences smaller than these are noise, not change. Memory is sampled
# about once per MiB allocated per thread, with a random start, so a line's
# figure moves by up to a MiB from run to run and the peak by a few; time is
# sampled every 47 ms and the kernel counts CPU in 10 ms ticks, and a shared
# machine adds its own jitter to a program's times.
# A line's or function's noise: an amount, or a share of its base figure
# when that is more (a loop's CPU time splits between its lines by chance:
# each 47 ms sample credits one of them).
LINE_NOISE = {"memory": (1 * MIB, 0.02), "time": (100_000, 0.10)}
PEAK_NOISE_BYTES, PEAK_NOISE_SHARE = 2 * MIB, 0.02
TIME_NOISE_SECONDS, TIME_NOISE_SHARE = 0.2, 0.10
ROWS = 10


class CompareError(Exception):
    """Input that cannot be compared; the message is the one line shown."""


_FRAME = re.compile(r"^(.*):(\d+) \((.*)\)$")
# The standard library's and installed packages' directories, wherever the
# interpreter lives.
_LIBRARY_ROOT = re.compile(r"^.*?/lib(?:64)?/python3\.\d+t?/(?:(?:site|dist)-packages/)?")


class Side:
    """One report, as far as the input tells it."""

    def __init__(self, label, path=None):
        self.label = label
        self.path = path
        self.summary = None
        self.stacks = {"memory": None, "time": None}  # [(frames, amount)]
        self.peak_bytes = None
        self.wall_seconds = None
        self.cpu_seconds = None

    def roots(self):
        return [r for r in (self.summary or {}).get("path_roots", []) if isinstance(r, str)]


def _read_prof(path):
    stacks = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                stack, space, count = line.rstrip("\n").rpartition(" ")
                if not space or not count.isdigit():
                    raise CompareError("%s: not a collapsed-stack file (line without a count: %r)" % (path, line[:80]))
                # A sample whose every frame was the profiler's own is a
                # line with no frames: its time still counts.
                stacks.append((stack.split(";") if stack else [], int(count)))
    except OSError as e:
        raise CompareError("cannot read %s: %s" % (path, e.strerror or e)) from None
    # A profile with no data holds one line saying so, with a count of 1.
    if len(stacks) == 1 and stacks[0][0][-1].startswith("No data available"):
        return []
    return stacks


def _read_summary(path):
    try:
        with open(path, encoding="utf-8") as f:
            summary = json.load(f)
    except OSError as e:
        raise CompareError("cannot read %s: %s" % (path, e.strerror or e)) from None
    except ValueError as e:
        raise CompareError("%s: not JSON (%s)" % (path, e)) from None
    if not isinstance(summary, dict) or "format" not in summary:
        raise CompareError("%s: not a report's summary.json (no \"format\")" % path)
    if summary["format"] != KNOWN_FORMAT:
        raise CompareError(
            "%s: summary format %r, this vantelo reads format %d (a newer vantelo wrote it?)"
            % (path, summary["format"], KNOWN_FORMAT)
        )
    return summary


def _prof_kind(path):
    name = os.path.basename(path)
    if name.startswith("peak-memory"):
        return "memory"
    if name.startswith("cpu-time"):
        return "time"
    raise CompareError(
        "%s: cannot tell memory from time by its name (expected peak-memory*.prof or cpu-time*.prof)" % path
    )


def load(path, label):
    """The side a path names; CompareError when it names nothing comparable."""
    side = Side(label, path)
    if not os.path.exists(path):
        raise CompareError("%s: no such file or directory" % path)
    directory = None
    if os.path.isdir(path):
        directory = path
    elif os.path.basename(path) == SUMMARY_JSON or path.endswith(".json"):
        side.summary = _read_summary(path)
        directory = os.path.dirname(path) or "."
        if os.path.basename(path) != SUMMARY_JSON:
            directory = None  # a copy renamed: its directory is not its report
    elif path.endswith(".prof"):
        kind = _prof_kind(path)
        side.stacks[kind] = _read_prof(path)
    else:
        raise CompareError("%s: expected a report directory, a summary.json or a .prof file" % path)
    if directory is not None:
        summary_path = os.path.join(directory, SUMMARY_JSON)
        if side.summary is None and os.path.isfile(summary_path):
            side.summary = _read_summary(summary_path)
        for kind, name in (("memory", MEMORY_PROF), ("time", TIME_PROF)):
            if os.path.isfile(os.path.join(directory, name)):
                side.stacks[kind] = _read_prof(os.path.join(directory, name))
        if side.summary is None and all(s is None for s in side.stacks.values()):
            raise CompareError("%s: not a report (no %s, %s or %s in it)" % (path, SUMMARY_JSON, MEMORY_PROF, TIME_PROF))
    summary = side.summary
    if summary is not None:
        side.peak_bytes = (summary.get("peak_memory") or {}).get("bytes")
        side.wall_seconds = summary.get("wall_seconds")
        side.cpu_seconds = (summary.get("cpu_seconds") or {}).get("total")
        for kind in ("memory", "time"):
            if side.stacks[kind] is None:
                side.stacks[kind] = _stacks_of_table(summary, kind)
    if side.peak_bytes is None and side.stacks["memory"] is not None:
        side.peak_bytes = sum(amount for _, amount in side.stacks["memory"])
    if side.cpu_seconds is None and side.stacks["time"] is not None:
        side.cpu_seconds = sum(amount for _, amount in side.stacks["time"]) / 1e6
    return side


def _stacks_of_table(summary, kind):
    """One-frame stacks of summary.json's "anywhere" table of ``kind``."""
    rows = ((summary.get("top_lines") or {}).get(kind) or {}).get("anywhere")
    if rows is None:
        return None
    return [
        (["%s:%d (%s)" % (r["file"], r["line"], r["function"])], r["amount"])
        for r in rows
        if r.get("file") is not None
    ]


def relative_names(files, roots):
    """{file: the name it is compared by}; see the module's docstring."""
    roots = sorted((r for r in roots if r.endswith("/")), key=len, reverse=True)
    names, loose = {}, []
    for f in files:
        if not f.startswith("/"):
            names[f] = f  # "<frozen ...>", "<string>", a relative name
            continue
        root = next((r for r in roots if f.startswith(r)), None)
        if root is None:
            m = _LIBRARY_ROOT.match(f)
            root = m.group(0) if m else None
        if root is not None:
            names[f] = f[len(root) :]
        else:
            loose.append(f)
    if loose:
        common = os.path.commonpath([os.path.dirname(f) for f in loose])
        for f in loose:
            names[f] = os.path.relpath(f, common)
    return names


def named_stacks(side, kind):
    """The side's stacks of ``kind`` with each frame as it is compared:
    [([(key_line, key_function), ...], amount)], outermost frame first;
    "file:line function" and "file function", the file made relative, or
    the frame as it is when it is no Python line (a thread's state, a
    native library)."""
    stacks = side.stacks[kind] or []
    parsed = [([_FRAME.match(frame) for frame in frames], amount) for frames, amount in stacks]
    files = {m.group(1) for matches, _ in parsed for m in matches if m}
    names = relative_names(files, side.roots())
    out = []
    for (frames, amount), (matches, _) in zip(stacks, parsed):
        keys = []
        for frame, m in zip(frames, matches):
            if m is None:
                keys.append((frame, frame))
            else:
                f, line, function = m.groups()
                keys.append(("%s:%s %s" % (names[f], line, function), "%s %s" % (names[f], function)))
        out.append((keys, amount))
    return out


def by_line(side, kind):
    """{"file:line function": amount} and {"file function": amount}, each
    stack counted at its innermost frame."""
    lines, functions = {}, {}
    for keys, amount in named_stacks(side, kind):
        key_line, key_function = keys[-1] if keys else ("?", "?")
        lines[key_line] = lines.get(key_line, 0) + amount
        functions[key_function] = functions.get(key_function, 0) + amount
    return lines, functions


def changes(base, new, noise):
    """[(delta, base, new, key)] of the keys that changed by ``noise`` or
    more, largest growth first."""
    absolute, share = noise
    out = []
    for key in set(base) | set(new):
        b, n = base.get(key, 0), new.get(key, 0)
        if abs(n - b) >= max(absolute, share * b):
            out.append((n - b, b, n, key))
    out.sort(key=lambda c: (-c[0], c[3]))
    return out


def format_amount(kind, amount, signed=False):
    sign = ("+" if amount >= 0 else "-") if signed else ""
    if kind == "memory":
        return "%s%.1f MiB" % (sign, abs(amount) / MIB)
    return "%s%.2f s" % (sign, abs(amount) / 1e6)


def format_share(delta, base):
    if not base:
        return "new" if delta else "0%"
    share = round(100.0 * delta / base)
    return "%+d%%" % share if share else "0%"


# "10%", "50MiB", "2s", "1.5 GiB", "500ms".
_BOUND = re.compile(r"^\s*(\d+(?:\.\d*)?|\.\d+)\s*([A-Za-z%]*)\s*$")
_SIZE_UNITS = {"b": 1, "kib": 1 << 10, "kb": 1000, "mib": MIB, "mb": 10 ** 6, "gib": 1 << 30, "gb": 10 ** 9}
_TIME_UNITS = {"s": 1.0, "ms": 1e-3, "min": 60.0}


def _number_and_unit(text):
    m = _BOUND.match(str(text))
    return (float(m.group(1)), m.group(2).lower()) if m else (None, None)


def parse_size(text):
    """Bytes of "100 MiB", "1.5GiB", "500MB"; None if it is no size."""
    value, unit = _number_and_unit(text)
    return value * _SIZE_UNITS[unit] if unit in _SIZE_UNITS else None


def parse_seconds(text):
    """Seconds of "2 s", "500ms", "1.5min"; None if it is no time."""
    value, unit = _number_and_unit(text)
    return value * _TIME_UNITS[unit] if unit in _TIME_UNITS else None


def parse_bound(text, kind):
    """("share", 0.1) or ("amount", bytes or seconds)."""
    value, unit = _number_and_unit(text)
    amount = parse_size(text) if kind == "memory" else parse_seconds(text)
    if unit == "%":
        return ("share", value / 100.0)
    if amount is not None:
        return ("amount", amount)
    example = "10% or 50MiB" if kind == "memory" else "20% or 2s"
    raise CompareError("--fail-%s %s: expected a share of the base or an amount, such as %s" % (kind, text, example))


def exceeds(bound, base, new):
    if bound is None or base is None or new is None:
        return False
    how, value = bound
    return new - base > (base * value if how == "share" else value)


def within_noise(base, new, absolute, share):
    return abs(new - base) <= max(absolute, share * abs(base))


def _figure_row(name, base, new, fmt):
    if base is None or new is None:
        return "%-14s %14s %14s" % (name, fmt(base) if base is not None else "-", fmt(new) if new is not None else "-")
    delta = new - base
    return "%-14s %14s %14s   %s (%s)" % (name, fmt(base), fmt(new), fmt(delta, True), format_share(delta, base))


def report(base, new, bounds, out):
    """Prints the comparison; returns the list of failed bounds' messages."""
    mib = lambda v, signed=False: format_amount("memory", v, signed)  # noqa: E731
    secs = lambda v, signed=False: ("%s%.2f s" % (("+" if v >= 0 else "-") if signed else "", abs(v)))  # noqa: E731
    w = out.write
    w("%-14s %14s %14s\n" % ("", "base", "new"))
    w(_figure_row("Peak memory", base.peak_bytes, new.peak_bytes, mib) + "\n")
    if base.wall_seconds is not None or new.wall_seconds is not None:
        w(_figure_row("Wall time", base.wall_seconds, new.wall_seconds, secs) + "\n")
    w(_figure_row("CPU time", base.cpu_seconds, new.cpu_seconds, secs) + "\n")
    time_base, time_new, time_name = base.wall_seconds, new.wall_seconds, "wall time"
    if time_base is None or time_new is None:
        time_base, time_new, time_name = base.cpu_seconds, new.cpu_seconds, "CPU time"
    quiet = []
    if base.peak_bytes is not None and new.peak_bytes is not None:
        quiet.append(within_noise(base.peak_bytes, new.peak_bytes, PEAK_NOISE_BYTES, PEAK_NOISE_SHARE))
    if time_base is not None and time_new is not None:
        quiet.append(within_noise(time_base, time_new, TIME_NOISE_SECONDS, TIME_NOISE_SHARE))
    if quiet and all(quiet):
        w(
            "Equal within noise: the peak within %.0f MiB or %.0f%%, the %s within %.1f s or %.0f%%.\n"
            % (PEAK_NOISE_BYTES / MIB, 100 * PEAK_NOISE_SHARE, time_name, TIME_NOISE_SECONDS, 100 * TIME_NOISE_SHARE)
        )
    grown = {}
    for kind, subject in (("memory", "memory at the peak"), ("time", "CPU time")):
        if base.stacks[kind] is None or new.stacks[kind] is None:
            w("\nNo %s by line on the %s side.\n" % (subject, base.label if base.stacks[kind] is None else new.label))
            continue
        base_lines, base_functions = by_line(base, kind)
        new_lines, new_functions = by_line(new, kind)
        for what, b, n in (("Lines", base_lines, new_lines), ("Functions", base_functions, new_functions)):
            found = changes(b, n, LINE_NOISE[kind])
            if what == "Lines":
                grown[kind] = [c for c in found if c[0] > 0]
            for direction, rows in (("grew", [c for c in found if c[0] > 0]),
                                    ("shrank", sorted((c for c in found if c[0] < 0), key=lambda c: c[0]))):
                w("\n%s whose %s %s most:\n" % (what, subject, direction))
                if not rows:
                    w("  (none by %s or %.0f%% or more)\n" % (
                        format_amount(kind, LINE_NOISE[kind][0]), 100 * LINE_NOISE[kind][1]))
                for delta, bv, nv, key in rows[:ROWS]:
                    w("  %11s %6s  %10s -> %-10s  %s\n" % (
                        format_amount(kind, delta, True), format_share(delta, bv),
                        format_amount(kind, bv), format_amount(kind, nv), key))
    failed = []
    checks = (
        ("memory", "peak memory", base.peak_bytes, new.peak_bytes, mib),
        ("time", time_name, time_base, time_new, secs),
    )
    for kind, name, b, n, fmt in checks:
        bound = bounds.get(kind)
        if not exceeds(bound, b, n):
            continue
        limit = "%.0f%%" % (bound[1] * 100) if bound[0] == "share" else fmt(bound[1])
        message = "%s grew by %s (%s), more than --fail-%s %s" % (
            name[0].upper() + name[1:], fmt(n - b, True), format_share(n - b, b), kind, limit)
        lines = grown.get(kind) or []
        if lines:
            message += "; lines that grew most: " + ", ".join(
                "%s (%s)" % (key, format_amount(kind, delta, True)) for delta, _, _, key in lines[:3])
        failed.append(message)
    for message in failed:
        w("\nFAILED: %s\n" % message)
    return failed


def _parser():
    class _Parser(argparse.ArgumentParser):
        def error(self, message):
            sys.stderr.write("vantelo compare: error: %s\n" % message)
            sys.exit(EXIT_BAD_INPUT)

    p = _Parser(
        prog="vantelo compare",
        description="Compare two reports: peak memory and time, and the lines that grew or shrank most.",
        allow_abbrev=False,
    )
    p.add_argument("base", metavar="BASE", help="report directory, summary.json or .prof file of the base run")
    p.add_argument("new", metavar="NEW", help="the same of the new run")
    p.add_argument("--fail-memory", metavar="BOUND", help="exit 1 if the peak grew by more (10%%, 50MiB)")
    p.add_argument("--fail-time", metavar="BOUND", help="exit 1 if the wall time grew by more (20%%, 2s)")
    p.add_argument("--html", metavar="OUT", help="write a differential flamegraph page to OUT")
    return p


def main(argv):
    sys.exit(compare(argv))


def compare(argv):
    """The command; returns its exit status."""
    args = _parser().parse_args(argv)
    try:
        bounds = {}
        if args.fail_memory is not None:
            bounds["memory"] = parse_bound(args.fail_memory, "memory")
        if args.fail_time is not None:
            bounds["time"] = parse_bound(args.fail_time, "time")
        base, new = load(args.base, "base"), load(args.new, "new")
        if not any(base.stacks[k] is not None and new.stacks[k] is not None for k in base.stacks) and (
            base.summary is None or new.summary is None
        ):
            raise CompareError("%s and %s have nothing in common to compare (memory against time?)" % (
                args.base, args.new))
    except CompareError as e:
        sys.stderr.write("vantelo compare: error: %s\n" % e)
        return EXIT_BAD_INPUT
    if args.html:
        from . import _compare_html

        try:
            _compare_html.write(base, new, args.html)
        except OSError as e:
            sys.stderr.write("vantelo compare: error: cannot write %s: %s\n" % (args.html, e.strerror or e))
            return EXIT_BAD_INPUT
    failed = report(base, new, bounds, sys.stdout)
    sys.stdout.flush()
    return EXIT_FAILED_BOUND if failed else 0
