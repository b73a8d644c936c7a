"""The notebook magic: ``%load_ext vantelo`` in a kernel that runs under the
profiler (``vantelo kernel install``) registers

- ``%%vantelo [--job-id ID] [-o DIR] [--inline]``: runs the cell as one job,
  writes its report (by default into a new directory under
  ``./vantelo-reports/``) and shows below the cell what the job's
  ``summary.json`` says: the peak, the top lines by memory and by CPU time,
  each with its source line, and a link to the full report; ``--inline``
  also shows the report page itself, with its graphs inside it, so it needs
  neither the report's files nor the network;
- ``%vantelo_status``: the running job's ``job_status()``.

A cell that raises still ends its job and shows its summary before the
error; so does one stopped by the kernel's interrupt button. A cell started
while another job runs (one started through ``vantelo.api``) runs as part of
that job, and says so in one line. In a kernel without the profiler the
magics run their cell as it is and say in one line how to get the profiled
kernel.

Frames of cells read ``cell [3]:12 function``: the cell's execution count in
brackets, as the notebook shows it, and the line within the cell, the
``%%vantelo`` line being line 1.
"""

import ast
import contextlib
import html
import linecache
import os
import re
import signal
import sys
import threading

from IPython.core import magic_arguments
from IPython.core.error import UsageError
from IPython.core.magic import Magics, cell_magic, line_magic, magics_class
from IPython.display import display

from . import _cli, _kernel, _summary, api

TOP_LINES = 5
# The number of each profiled cell -> the file name its code was compiled
# under (the shell's own entry for that number is the cell's transformed
# text, a call of this magic).
_CELL_FILES = {}


def why_inactive():
    """None when cells can run as jobs; else the one line that says why not."""
    if "__VANTELO_LOADED_LIBRARY" not in os.environ:
        return ("vantelo: this kernel does not run under the profiler, so %%vantelo runs cells unprofiled; "
                "install the profiled kernel with 'vantelo kernel install --user' and choose \"" +
                _kernel.default_display_name() + "\" as the notebook's kernel (Kernel > Change Kernel)")
    try:
        parent = api._jobs().is_parent_process()
    except api.ProfilerNotRunning as e:
        return "vantelo: %s" % e
    if not parent:
        return "vantelo: this kernel runs in a child process of a profiled job, which cannot run jobs of its own"
    if api._PROGRAM.get("mode") == "single":
        return ("vantelo: this kernel runs as one job ('vantelo run' without --multiple-jobs), so %%vantelo runs "
                "cells unprofiled; install the kernel with 'vantelo kernel install --user' instead")
    return None


def load(shell):
    why = why_inactive()
    shell.register_magics(VanteloMagics(shell, why))
    if why is not None:
        print(why, file=sys.stderr)


@magics_class
class VanteloMagics(Magics):
    def __init__(self, shell, why_inactive):
        super().__init__(shell)
        self.why_inactive = why_inactive

    @magic_arguments.magic_arguments()
    @magic_arguments.argument("--job-id", metavar="ID", help="the job's name (default: the cell's, 'cell [3]')")
    @magic_arguments.argument("-o", "--output", metavar="DIR",
                              help="directory to write the report into (default: a new one under ./%s)"
                              % _cli.DEFAULT_REPORTS_DIRECTORY)
    @magic_arguments.argument("--inline", action="store_true",
                              help="show the report page itself below the cell, not only its summary")
    @cell_magic
    def vantelo(self, line, cell):
        """Run the cell as one profiling job and show its summary."""
        __tracebackhide__ = True  # noqa: F841 (the cell's traceback shows the cell, not the magic)
        args = magic_arguments.parse_argstring(self.vantelo, line)
        return profile_cell(self.shell, cell, args, self.why_inactive)

    @line_magic
    def vantelo_status(self, line):
        """The running profiling job's status (vantelo.api.job_status())."""
        if self.why_inactive is not None:
            print(self.why_inactive, file=sys.stderr)
            return None
        return api.job_status()


# ---- Running a cell --------------------------------------------------------


def __magic_vantelo_profile(function, *args):
    # Where the magic hands control to the cell's code: the profiler cuts
    # the stacks it records at this frame, itself included, so a cell's
    # stacks start with the cell, not with the kernel and this magic.
    __tracebackhide__ = True  # noqa: F841
    return function(*args)


# Holds the value of the cell's last expression while the cell runs.
_RESULT_NAME = "_vantelo_cell_result"


class _Cell:
    """A cell's code, compiled as the shell compiles cells. The cell is one
    code object, so its lines have one line table: the profiler names a
    code object by its file, name and first line, which every top-level code
    object of a cell shares. So the value of a last expression, the cell's
    result, is kept by an assignment rather than by code of its own."""

    def __init__(self, shell, text):
        self.number = shell.execution_count
        transformed = shell.transform_cell(text)
        # Line 1 of the cell is the magic's own. The shell's transforms drop
        # the body's leading blank lines; put them back, so each line of
        # the code is the line of the cell the notebook shows.
        dropped = _leading_blank_lines(text) - _leading_blank_lines(transformed)
        source = "\n" * (1 + max(0, dropped)) + transformed
        self.filename = shell.compile.cache(source, self.number, raw_code=source)
        _CELL_FILES[self.number] = self.filename
        tree = shell.compile.ast_parse(source, filename=self.filename)
        self.has_result = bool(tree.body) and isinstance(tree.body[-1], ast.Expr) and not _ends_with_semicolon(source)
        if self.has_result:
            last = tree.body[-1]
            keep = ast.Assign(targets=[ast.Name(id=_RESULT_NAME, ctx=ast.Store())], value=last.value)
            tree.body[-1] = ast.fix_missing_locations(ast.copy_location(keep, last))
        self.code = shell.compile(tree, self.filename, "exec")

    def run(self, shell):
        __tracebackhide__ = True  # noqa: F841
        return _run(self, shell)


def _run(cell, shell):
    # Outside the class, where the entry point's name is not mangled.
    __tracebackhide__ = True  # noqa: F841
    try:
        __magic_vantelo_profile(exec, cell.code, shell.user_global_ns, shell.user_ns)
        return shell.user_ns.get(_RESULT_NAME) if cell.has_result else None
    finally:
        shell.user_ns.pop(_RESULT_NAME, None)


def _ends_with_semicolon(source):
    """Whether the cell's last statement ends with ';', which keeps the
    shell from showing the cell's value."""
    import io
    import tokenize

    try:
        tokens = list(tokenize.generate_tokens(io.StringIO(source).readline))
    except (tokenize.TokenError, SyntaxError):
        return False
    ignored = (tokenize.ENDMARKER, tokenize.NL, tokenize.NEWLINE, tokenize.COMMENT)
    last = next((t for t in reversed(tokens) if t.type not in ignored), None)
    return last is not None and last.type == tokenize.OP and last.string == ";"


def _leading_blank_lines(text):
    count = 0
    for line in text.splitlines():
        if line.strip():
            break
        count += 1
    return count


def _directory_name(job_id):
    return re.sub(r"[^\w.\-]+", "-", job_id).strip("-") or "cell"


def profile_cell(shell, text, args, why_inactive):
    __tracebackhide__ = True  # noqa: F841
    cell = _Cell(shell, text)  # a cell that does not compile fails here, before any job
    if why_inactive is not None:
        print(why_inactive, file=sys.stderr)
        return cell.run(shell)
    status = api.job_status()
    if status.get("in_job"):
        print(_running_elsewhere(status), file=sys.stderr)
        return cell.run(shell)
    job_id = args.job_id or "cell [%d]" % cell.number
    try:
        output = os.path.abspath(args.output) if args.output else _cli.new_report_directory(_directory_name(job_id))
    except _cli.ReportDirectoryError as e:
        raise UsageError("vantelo: %s" % e) from None
    told = {}
    api._RESULT_SINK["sink"] = lambda path, peak_kb, error: told.update(path=path, peak_kb=peak_kb, error=error)
    try:
        api.start_job(job_id, output_path=output)
    except RuntimeError as e:
        api._RESULT_SINK["sink"] = None
        if api.job_status().get("in_job"):  # started by another thread meanwhile
            print(_running_elsewhere(api.job_status()), file=sys.stderr)
            return cell.run(shell)
        raise UsageError("vantelo: cannot start a job: %s" % e) from None
    ending = None
    try:
        return cell.run(shell)
    except BaseException as e:
        ending = e
        raise
    finally:
        with _interrupts_held():
            try:
                api.finish_job()
            finally:
                api._RESULT_SINK["sink"] = None
            summary = CellSummary(shell, job_id, told, ending)
            display(summary.mimebundle(args.inline), raw=True)


def _running_elsewhere(status):
    return ("vantelo: job %s is running (started outside this cell), so this cell runs as part of it rather than "
            "as a job of its own" % status.get("id", "?"))


@contextlib.contextmanager
def _interrupts_held():
    """Holds back the kernel's interrupt (SIGINT) while the job ends and its
    summary is shown, so a second press of the button cannot cut the
    summary short; the interrupt comes afterwards."""
    previous = signal.getsignal(signal.SIGINT)
    if threading.current_thread() is not threading.main_thread() or previous is None:
        yield
        return
    held = []
    signal.signal(signal.SIGINT, lambda signum, frame: held.append(signum))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if held:
        raise KeyboardInterrupt


# ---- The summary below the cell --------------------------------------------

_TABLES = (("memory", "Top lines by memory at the peak", "Memory"), ("time", "Top lines by CPU time", "CPU time"))


def _cell_files(shell, number):
    """The file names a cell's code was compiled under, this magic's first."""
    if number in _CELL_FILES:
        return [_CELL_FILES[number]]
    cells = getattr(shell.compile, "_filename_map", {})
    return [name for name, n in cells.items() if n == number]


def source_line(shell, file, line):
    """The text of a line of the report's tables (``file`` as the report
    names it: "cell [3]" for a cell), stripped; "" when unknown."""
    if not file or not line:
        return ""
    m = re.match(r"cell \[(\d+)\]$", file)
    for name in _cell_files(shell, int(m.group(1))) if m else [file]:
        text = linecache.getline(name, line).strip()
        if text:
            return text
    return ""


def _href(directory, file):
    """A link to a report's file from the notebook: relative to the kernel's
    directory (the notebook's, where Jupyter serves it) when inside it, else
    a file: address."""
    path = os.path.join(directory, file)
    relative = os.path.relpath(path)
    if not relative.startswith(os.pardir + os.sep):
        return relative.replace(os.sep, "/")
    from pathlib import Path

    return Path(path).as_uri()


class CellSummary:
    def __init__(self, shell, job_id, told, ending):
        self.job_id = job_id
        self.directory = told.get("path")
        self.error = told.get("error")
        self.summary = _summary.read_summary(self.directory) if self.directory else None
        self.ending = ending
        peak_kb = told.get("peak_kb")
        self.peak = ("%.1f MiB" % (peak_kb / 1024.0)) if peak_kb is not None else "unknown"
        self.tables = []
        s = self.summary or {}
        if s.get("peak_memory"):
            self.peak = s["peak_memory"]["text"]
        for kind, title, measure in _TABLES:
            table = (s.get("top_lines") or {}).get(kind) or {}
            rows = (table.get("program") or table.get("anywhere") or [])[:TOP_LINES]
            self.tables.append((kind, title, measure, [
                (r["where"], r["amount_text"], r["share_text"], source_line(shell, r.get("file"), r.get("line")))
                for r in rows]))
        self.wall = _summary.format_seconds(s["wall_seconds"]) if s.get("wall_seconds") is not None else None
        self.cpu = _summary.format_seconds(s["cpu_seconds"]["total"]) if s.get("cpu_seconds") else None

    def _headline(self):
        figures = ["peak memory %s" % self.peak]
        if self.wall:
            figures.append("wall time %s" % self.wall)
        if self.cpu:
            figures.append("CPU time %s" % self.cpu)
        how = ""
        if isinstance(self.ending, KeyboardInterrupt):
            how = " (interrupted)"
        elif self.ending is not None:
            how = " (the cell raised %s)" % type(self.ending).__name__
        return "vantelo: job %s%s: %s" % (self.job_id, how, ", ".join(figures))

    def _where(self):
        if self.directory is None:
            return "No report was written%s." % (": %s" % self.error if self.error else "")
        return "Report: %s" % os.path.join(self.directory, "index.html")

    def text(self):
        lines = [self._headline()]
        for _, title, _, rows in self.tables:
            if rows:
                lines.append("%s:" % title)
                lines.extend("  %10s %4s  %s%s" % (amount, share, where, "    " + src if src else "")
                             for where, amount, share, src in rows)
        lines.append(self._where())
        return "\n".join(lines)

    def html(self):
        e = html.escape
        out = ['<div class="vantelo-summary">', "<p><b>%s</b>" % e(self._headline())]
        if self.directory is not None:
            out.append(' · <a href="%s" target="_blank">Full report</a> <small><code>%s</code></small>'
                       % (e(_href(self.directory, "index.html")), e(self.directory)))
        else:
            out.append("<br>%s" % e(self._where()))
        out.append("</p>")
        for kind, title, measure, rows in self.tables:
            if not rows:
                continue
            out.append('<table class="vantelo-top-lines" data-kind="%s">' % kind)
            out.append("<caption>%s</caption>" % e(title))
            # Notebooks right-align table cells; a line and its source read
            # from the left.
            left = ' style="text-align: left"'
            out.append("<thead><tr><th%s>Line</th><th>%s</th><th>Share</th><th%s>Source</th></tr></thead><tbody>"
                       % (left, e(measure), left))
            for where, amount, share, src in rows:
                out.append('<tr><td class="where"%s><code>%s</code></td><td class="amount">%s</td>'
                           '<td class="share">%s</td><td class="source"%s><code>%s</code></td></tr>'
                           % (left, e(where), e(amount), e(share), left, e(src)))
            out.append("</tbody></table>")
        out.append("</div>")
        return "\n".join(out)

    def mimebundle(self, inline=False):
        html_text = self.html()
        if inline and self.directory is not None:
            page = inline_page(self.directory, _href(self.directory, "index.html")[: -len("index.html")])
            if page is not None:
                html_text += '\n<iframe class="vantelo-report" srcdoc="%s" style="width: 100%%; height: 900px; ' \
                             'border: 1px solid #ccc"></iframe>' % html.escape(page, quote=True)
        return {"text/plain": self.text(), "text/html": html_text}


# ---- The report page inside the notebook -----------------------------------

# The page's own files (graphs and charts), which the inline copy carries.
_EMBEDDED = re.compile(r'(<(?:object|img)\b[^>]*?\s(?:data|src)=")([^"#:]+)(")')
# Links to the report's other files (the .prof and JSON exports).
_LINKED = re.compile(r'(<a\b[^>]*?\shref=")([^"#:]+)(")')

# An inline page is an iframe's srcdoc, whose address is the notebook's: a
# link to a part of the page would load the notebook into the frame.
_IN_PAGE_LINKS = """<script>
document.addEventListener("click", function (event) {
  var link = event.target.closest ? event.target.closest("a[href^='#']") : null;
  if (!link) {
    return;
  }
  event.preventDefault();
  var target = document.getElementById(link.getAttribute("href").substring(1));
  if (target) {
    if (target.tagName === "DETAILS") {
      target.open = true;
    }
    target.scrollIntoView();
  }
});
</script>
"""


def _data_uri(path):
    import base64

    kind = "image/svg+xml" if path.endswith(".svg") else "application/octet-stream"
    with open(path, "rb") as f:
        return "data:%s;base64,%s" % (kind, base64.b64encode(f.read()).decode("ascii"))


def inline_page(directory, link_base):
    """The report's page as one self-contained document: each graph and
    chart the page embeds inside it as a data: address, links to the
    report's other files relative to ``link_base``. None without a page."""
    try:
        with open(os.path.join(directory, "index.html"), encoding="utf-8") as f:
            page = f.read()
    except OSError:
        return None

    def embed(m):
        path = os.path.join(directory, html.unescape(m.group(2)))
        try:
            return m.group(1) + _data_uri(path) + m.group(3)
        except OSError:
            return m.group(0)

    page = _EMBEDDED.sub(embed, page)
    page = _LINKED.sub(lambda m: m.group(1) + html.escape(link_base) + m.group(2) + m.group(3), page)
    return page.replace("</body>", _IN_PAGE_LINKS + "</body>", 1)
