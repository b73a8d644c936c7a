"""The report shows the program, not the profiler: the program's first frame
is the root of its stacks, and the profiler's own Python code (the launcher,
the end of the job at exit, the exception hand-over) is in no graph, profile
file, speedscope file or timeline."""

import html
import re
import signal

import pytest

# Work in the module, in an exit handler and, with --interrupt, in the
# program's own exception hook reached by a KeyboardInterrupt at the end.
PROGRAM = """\
import atexit, sys, time

def spin(seconds):
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass

def at_exit_work():
    global kept_at_exit
    kept_at_exit = bytearray(24 * 1024 * 1024)
    spin(0.5)

def hook(exc_type, value, tb):
    spin(0.5)
    sys.__excepthook__(exc_type, value, tb)

atexit.register(at_exit_work)
data = bytearray(16 * 1024 * 1024)
spin(0.5)
if "--interrupt" in sys.argv:
    sys.excepthook = hook
    raise KeyboardInterrupt
"""

PROFILER_FRAME = re.compile(
    r"vantelo/(_bootstrap|api|_watcher|_cli|_summary|_child_site/sitecustomize)\.py|__magic_vantelo_profile|"
    r"exec\(code, namespace\)"
)


def report_texts(out):
    """name -> text of every profile, graph, speedscope file and timeline."""
    texts = {}
    for path in out.rglob("*"):
        if path.suffix in (".prof", ".svg", ".json") and path.is_file():
            texts[str(path.relative_to(out))] = path.read_text()
    return texts


def root_functions(prof_text):
    """The function of the outermost frame of each stack of a .prof file."""
    roots = set()
    for line in prof_text.splitlines():
        if line.startswith("No "):
            continue
        first = line.rsplit(" ", 1)[0].split(";", 1)[0]
        match = re.fullmatch(r".*:\d+ \((.*)\)", first)
        assert match, line
        roots.add(match.group(1))
    return roots


@pytest.mark.parametrize(
    "form, interrupt",
    [("script", False), ("script", True), ("module", False), ("code", True)],
)
def test_the_program_is_the_root_of_its_stacks_and_the_profiler_is_nowhere(interp, write_script, tmp_path, form,
                                                                           interrupt):
    out = tmp_path / "report"
    if form == "script":
        target = [str(write_script(PROGRAM))]
    elif form == "module":
        write_script(PROGRAM, name="progmod.py")
        target = ["-m", "progmod"]
    else:
        target = ["-c", PROGRAM]
    args = ["--interrupt"] if interrupt else []
    r = interp.run(["-m", "vantelo", "run", "-o", str(out)] + target + args)
    assert r.returncode == (-signal.SIGINT if interrupt else 0), r.stderr
    if interrupt:
        assert "KeyboardInterrupt" in r.stderr

    texts = report_texts(out)
    assert "peak-memory.prof" in texts and "performance.prof" in texts
    assert any(name.endswith(".speedscope.json") for name in texts)
    assert any(name.startswith("performance/") and name.endswith(".svg") for name in texts), sorted(texts)
    # The program's one thread is the only one with a timeline.
    assert len(list((out / "performance").glob("thread-*.svg"))) == 1
    for name, text in texts.items():
        found = PROFILER_FRAME.search(text)
        assert found is None, (name, text[max(0, found.start() - 300) : found.end() + 100])

    # The module's stacks start at the module; the exit handler and the
    # exception hook, called by the interpreter, are roots of their own and
    # are still shown: they are the program's work.
    expected = {"<module>", "at_exit_work"} | ({"hook"} if interrupt else set())
    for prof in ("performance.prof", "peak-memory.prof"):
        roots = root_functions(texts[prof])
        assert roots <= expected, (prof, roots)
    assert root_functions(texts["performance.prof"]) == expected
    # The peak's blocks were made by the module and the exit handler; from
    # 3.13 on the interpreter prints a traceback through Python code, so the
    # hook's call of it imports modules whose code stays live at the peak.
    assert root_functions(texts["peak-memory.prof"]) >= {"<module>", "at_exit_work"}
    # The program's own lines, whatever form it was given in, lead its table.
    own = {"script": "prog.py:", "module": "progmod.py:", "code": "<string>:"}[form]
    rows = [where for where, _ in table_rows((out / "index.html").read_text(), "topTime")]
    assert rows and all(where.startswith(own) for where in rows), rows


# A pool's forked workers, a thread of the program's own, and nothing of
# the native libraries': every heading and chart title says what it is.
POOL = """\
import multiprocessing, threading, time

def work(n):
    end = time.perf_counter() + 0.3
    while time.perf_counter() < end:
        pass
    return n

def helper():
    time.sleep(0.3)

if __name__ == "__main__":
    t = threading.Thread(target=helper)
    t.start()
    with multiprocessing.get_context("fork").Pool(2) as pool:
        print(sum(pool.map(work, range(4))))
    t.join()
"""


def test_processes_and_jobs_are_named_for_a_reader(interp, write_script, tmp_path):
    out = tmp_path / "report"
    script = write_script(POOL, name="pool_job.py")
    r = interp.profile(script, options=["-o", str(out)])
    assert r.returncode == 0, r.stderr
    # A job given no id is named after its program.
    assert "=Vantelo= Profiling finished for job pool_job.py." in r.stderr
    page = (out / "index.html").read_text()
    assert "<dt>Job ID</dt><dd><code>pool_job.py</code></dd>" in page
    headings = re.findall(r'<h4 class="timeline-headline">(Process \d+[^<]*)</h4>', page)
    assert len(headings) >= 3, headings
    # (3.8 re-executes itself with the options the tests' interpreter got.)
    job_heading = r"Process \d+ — python[\d.]*( -\w)* pool_job\.py"
    assert re.fullmatch(job_heading, headings[0]), headings
    workers = [h for h in headings if re.fullmatch(r"Process \d+ — multiprocessing worker \(pool\)", h)]
    assert len(workers) == 2, headings
    # The main thread and the pool's threads outside Python code are not
    # native threads of an unknown or of the interpreter's library.
    charts = re.findall(r"([^<>]*) threads</h", page)
    assert not [c for c in charts if "UNKNOWN" in c or "python" in c.lower()], charts


@pytest.mark.parametrize(
    "args, job",
    [(["-m", "tiny"], "tiny"), (["-c", "print('done')"], "command")],
)
def test_a_small_job_says_its_peak_is_under_one_mib_and_shows_no_empty_rows(interp, write_script, tmp_path, args,
                                                                             job):
    write_script("print('done')\n", name="tiny.py")
    out = tmp_path / "report"
    r = interp.run(["-m", "vantelo", "run", "-o", str(out)] + args)
    assert r.returncode == 0, r.stderr
    under = "under 1 MiB (memory is sampled about once per MiB allocated)"
    assert "=Vantelo= Profiling finished for job %s." % job in r.stderr
    assert "=Vantelo= Peak memory: %s\n" % under in r.stderr
    page = (out / "index.html").read_text()
    assert '<dd id="peakMemory">%s' % under in page
    for text in (r.stderr, page, (out / "summary.txt").read_text()):
        assert " 0.0 MiB" not in text and "non-python-thread" not in text


# Most of the memory is held by a library's import (a module in a
# site-packages directory of the program's own) and most of the time is
# spent in that library; the program's own line that allocates holds less.
HEAVY_LIBRARY = """\
import time
DATA = bytearray(48 * 1024 * 1024)

def crunch(seconds):
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass
"""

IMPORTING_PROGRAM = """\
import os, sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "vendor", "site-packages"))
import heavy
mine = bytearray(16 * 1024 * 1024)
heavy.crunch(0.8)
"""


def table_rows(page, table_id):
    body = re.search(r'<table id="%s">.*?<tbody>(.*?)</tbody>' % table_id, page, re.S).group(1)
    rows = re.findall(r'<td class="where"><a [^>]*>([^<]*)</a></td><td class="amount">([^<]*)</td>', body)
    return [(html.unescape(where), amount) for where, amount in rows]


def test_the_program_view_counts_library_work_at_the_programs_own_lines(interp, write_script, tmp_path):
    library = tmp_path / "vendor" / "site-packages"
    library.mkdir(parents=True)
    (library / "heavy.py").write_text(HEAVY_LIBRARY)
    out = tmp_path / "report"
    r = interp.profile(write_script(IMPORTING_PROGRAM), options=["-o", str(out)])
    assert r.returncode == 0, r.stderr
    page = (out / "index.html").read_text()

    # Memory: the import line holds the library's module data, ahead of the
    # program's own allocation; anywhere, the library's line leads.
    program = [where for where, _ in table_rows(page, "topMemory")]
    assert program[:2] == ["prog.py:3 <module>", "prog.py:4 <module>"], program
    anywhere = [where for where, _ in table_rows(page, "topMemoryAnywhere")]
    assert anywhere[0].endswith("heavy.py:2 <module>") and "prog.py:4 <module>" in anywhere, anywhere
    # Time: the call into the library is the program's line.
    program_time = [where for where, _ in table_rows(page, "topTime")]
    assert program_time[0] == "prog.py:5 <module>", program_time
    assert not [w for w in program_time if "heavy.py" in w or "<frozen" in w], program_time
    assert re.fullmatch(r".*heavy\.py:[67] crunch", table_rows(page, "topTimeAnywhere")[0][0]), page

    # The terminal prints what the report's summary file holds, and both
    # list the page's rows in the page's order.
    summary = (out / "summary.txt").read_text().splitlines()
    printed = [line[len("=Vantelo= "):] for line in r.stderr.splitlines() if line.startswith("=Vantelo= ")]
    assert printed[-len(summary):] == summary
    heading = summary.index("Top lines in your program by memory at the peak:")
    assert [line.rsplit("  ", 1)[1] for line in summary[heading + 1 : heading + 3]] == [
        str(tmp_path / "prog.py") + ":3 <module>",
        str(tmp_path / "prog.py") + ":4 <module>",
    ], summary


PANDAS_JOB = """\
import pandas as pd
import numpy as np
n = 2_000_000
left = pd.DataFrame({"k": np.arange(n) % 5000, "a": np.random.rand(n)})
right = pd.DataFrame({"k": np.arange(5000), "b": np.random.rand(5000)})
keep = []
for _ in range(2):
    merged = left.merge(right, on="k")
    keep.append(merged)
    out = merged.groupby("k").agg({"a": "sum", "b": "mean"})
print(len(out))
"""


def test_a_pandas_job_sees_its_own_lines_first(interp, write_script, tmp_path):
    if interp.minor != 11:
        pytest.skip("pandas comes from Debian, for its Python 3.11")
    probe = interp.run(["-c", "import pandas"])
    if probe.returncode != 0:
        pytest.skip("no pandas for %s" % interp.python)
    out = tmp_path / "report"
    r = interp.profile(write_script(PANDAS_JOB, name="pandas_job.py"), options=["-o", str(out)])
    assert r.returncode == 0, r.stderr
    page = (out / "index.html").read_text()
    memory = [where for where, _ in table_rows(page, "topMemory")]
    # The library's import counts at the import line, the merge at its line.
    assert "pandas_job.py:1 <module>" in memory and "pandas_job.py:8 <module>" in memory, memory
    for table in ("topMemory", "topTime"):
        rows = [where for where, _ in table_rows(page, table)]
        assert rows and all(w.startswith("pandas_job.py:") for w in rows), (table, rows)
    # Anywhere, the libraries' own lines are there too.
    anywhere = [where for where, _ in table_rows(page, "topMemoryAnywhere")]
    assert [w for w in anywhere if not w.startswith("pandas_job.py:")], anywhere
