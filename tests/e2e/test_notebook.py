"""Notebooks: the kernel ``vantelo kernel install`` writes, run through
nbclient as Jupyter runs it, with ``%%vantelo`` cells (a job each, its
summary below the cell naming cells and their lines, a cell that raises, an
interrupted cell, a cell while another job runs), and the same notebook on
a plain kernel. Only where the kernel's interpreter has IPython: Debian's
3.11."""

import ast
import json
import re
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import notebooks  # noqa: E402
from svg_frames import svg_frames  # noqa: E402
from conftest import Interpreter, selected_interpreters  # noqa: E402

MIB = 1 << 20

DEFINITIONS = """\
import time

def load():
    return bytearray(200 << 20)

def spin(seconds):
    end = time.time() + seconds
    while time.time() < end:
        sum(range(1000))

def fail():
    raise ValueError("no such column")
"""


def line_of(text, source=DEFINITIONS):
    return next(i + 1 for i, line in enumerate(source.splitlines()) if text in line)


LOAD, SPIN, FAIL = line_of("bytearray(200"), line_of("sum(range"), line_of("raise ValueError")

# The notebook; the execution counts are the cells' numbers (1, 2, ...).
CELLS = [
    "%load_ext vantelo",
    DEFINITIONS,  # cell [2]
    "%%vantelo --job-id load-and-spin -o reports/load\ndata = load()\n\nspin(1.0)\nlen(data)",  # [3]
    "del data\n%vantelo_status",  # [4]
    "%%vantelo\nx = 1\nfail()",  # [5]
    "import vantelo.api\nvantelo.api.start_job('outer')\n%vantelo_status",  # [6]
    "%%vantelo\n41 + 1",  # [7]
    "vantelo.api.finish_job()",  # [8]
    # The shell drops a cell's leading blank lines; the lines stay the cell's.
    ("%%vantelo --job-id interrupted -o reports/interrupted\n\n# until interrupted\nspin(60)",
     [notebooks.INTERRUPT_TAG]),  # [9]
    "'still alive'",  # [10]
]


@pytest.fixture
def kernel_python():
    if "py311" not in selected_interpreters():
        pytest.skip("notebooks run on Debian's 3.11 (py311), which this run does not select")
    interp = Interpreter("py311")
    why = notebooks.missing_packages(interp.python)
    if why:
        pytest.skip(why)
    return interp


def run_notebook(interp, tmp_path, kernel_name, install=True):
    data_dir = tmp_path / "jupyter"
    if install:
        r = notebooks.install_kernel(interp.python, interp.env(), data_dir)
        assert r.returncode == 0, r.stdout + r.stderr
        spec = json.loads((data_dir / "kernels" / "vantelo" / "kernel.json").read_text())
        assert spec["argv"] == [interp.python, "-m", "vantelo", "run", "--multiple-jobs", "-m", "ipykernel_launcher",
                                "-f", "{connection_file}"], spec
    work = tmp_path / "work"
    work.mkdir()
    nb = notebooks.execute(CELLS, kernel_name, work, interp.env(), data_dir)
    return [notebooks.Outputs(cell) for cell in nb.cells], work


def summary_row(text, where):
    """The row of a summary's table that names ``where``: (amount, source)."""
    m = re.search(r"^ +(\S+ \S+) +\d+%%  %s {4}(.*)$" % re.escape(where), text, re.M)
    return m and m.groups()


def test_cells_run_as_jobs_on_the_profiled_kernel(kernel_python, tmp_path):
    out, work = run_notebook(kernel_python, tmp_path, "vantelo")
    load, define, job, status, raising, outer, during, finish, interrupted, after = out
    assert (load.stdout, load.stderr, load.error) == ("", "", None), load
    assert define.error is None, define

    # The job's summary below the cell: the peak, and the lines of cell [2]
    # with their source; its result stays the cell's result.
    assert job.error is None and job.results == ["209715200"], job
    assert len(job.displays) == 1, job
    text = job.displays[0]
    assert text.startswith("vantelo: job load-and-spin: peak memory "), text
    assert summary_row(text, "cell [2]:%d load" % LOAD) == ("%s MiB" % re.search(r"peak memory (\S+) MiB", text)[1],
                                                            "return bytearray(200 << 20)"), text
    assert summary_row(text, "cell [2]:%d spin" % SPIN)[1] == "sum(range(1000))", text
    report = work / "reports" / "load"
    assert "Report: %s" % (report / "index.html") in text, text
    assert '<a href="reports/load/index.html" target="_blank">Full report</a>' in job.html[0]
    summary = json.loads((report / "summary.json").read_text())
    assert abs(summary["peak_memory"]["bytes"] - 200 * MIB) <= 0.03 * 200 * MIB, summary["peak_memory"]
    assert summary["job_id"] == "load-and-spin"
    # The cell's stack, from the cell's own line (line 1 is %%vantelo's).
    prof = (report / "peak-memory.prof").read_text().splitlines()
    biggest = max(prof, key=lambda line: int(line.rsplit(" ", 1)[1]))
    assert biggest.rsplit(" ", 1)[0] == "cell [3]:2 (<module>);cell [2]:%d (load)" % LOAD, prof
    cpu = (report / "cpu-time.prof").read_text()
    assert "cell [3]:4 (<module>);cell [2]:%d (spin) " % SPIN in cpu, cpu
    assert summary["top_lines"]["time"]["program"][0]["where"] == "cell [2]:%d spin" % SPIN, summary["top_lines"]
    assert ">cell [2]:%d load</a>" % LOAD in (report / "index.html").read_text()
    # The page's graph: each frame of a cell, then its source line.
    drawn = [(f["name"].replace("\xa0", " ").strip(), f["detail"])
             for f in svg_frames((report / "peak-memory.svg").read_text())]
    assert drawn[1:] == [("<module> (cell [3]:2)", "cell [3]:2"), ("data = load()", "cell [3]:2"),
                         ("load (cell [2]:%d)" % LOAD, "cell [2]:%d" % LOAD),
                         ("return bytearray(200 << 20)", "cell [2]:%d" % LOAD)], drawn

    assert status.results == ["{'in_job': False}"], status

    # A cell that raises: its job ends, its summary comes, then the error.
    assert raising.error is not None and raising.error.ename == "ValueError", raising
    assert "vantelo: job cell [5] (the cell raised ValueError): peak memory" in raising.displays[0], raising
    # Its traceback shows the cells, not the magic.
    traceback = re.sub(r"\x1b\[[\d;]*m", "", "\n".join(raising.error.traceback))
    assert "Cell In [5], line 3\n      2 x = 1\n----> 3 fail()" in traceback, traceback
    assert "Cell In [2], line %d, in fail()" % FAIL in traceback and "_notebook.py" not in traceback, traceback
    default_dirs = list((work / "vantelo-reports").iterdir())
    assert [d.name.startswith("cell-5-") for d in default_dirs] == [True], default_dirs
    assert (default_dirs[0] / "index.html").exists()

    # While another job runs, a cell runs as part of it, and says so.
    assert outer.error is None, outer
    assert ast.literal_eval(outer.results[0]) == {"in_job": True, "id": "outer", "peak_memory_kb": 0,
                                                  "download_key": "N/A", "decryption_key": "N/A"}, outer
    assert during.stderr == ("vantelo: job outer is running (started outside this cell), so this cell runs as part "
                             "of it rather than as a job of its own\n"), during
    assert during.results == ["42"] and during.displays == [], during
    # The job's end is told by the cell that ended it (the library's own
    # thread writing to the kernel's streams once killed the kernel).
    assert finish.error is None and finish.stderr.startswith("=Vantelo= Profiling finished for job outer."), finish

    # The interrupt button ends the job; the report is written.
    assert interrupted.error is not None and interrupted.error.ename == "KeyboardInterrupt", interrupted
    assert interrupted.displays[0].startswith("vantelo: job interrupted (interrupted): "), interrupted
    assert summary_row(interrupted.displays[0], "cell [2]:%d spin" % SPIN), interrupted
    assert "cell [9]:4 (<module>);cell [2]:%d (spin) " % SPIN in (work / "reports/interrupted/cpu-time.prof").read_text()
    assert after.results == ["'still alive'"], after


def test_a_plain_kernel_says_how_to_get_the_profiled_one_and_runs_cells_as_they_are(kernel_python, tmp_path):
    out, work = run_notebook(kernel_python, tmp_path, "python3", install=False)
    load, define, job, status, raising, outer, during, finish, interrupted, after = out
    line = ("vantelo: this kernel does not run under the profiler, so %%vantelo runs cells unprofiled; install the "
            "profiled kernel with 'vantelo kernel install --user' and choose \"Python 3.11 (vantelo)\" as the "
            "notebook's kernel (Kernel > Change Kernel)\n")
    assert (load.stdout, load.stderr, load.error) == ("", line, None), load
    assert (job.stderr, job.results, job.displays, job.error) == (line, ["209715200"], [], None), job
    assert raising.error.ename == "ValueError" and raising.displays == [], raising
    assert status.stderr == line and status.results == [], status
    assert outer.error.ename == "ProfilerNotRunning", outer  # vantelo.api itself, outside the profiler
    assert interrupted.error.ename == "KeyboardInterrupt", interrupted
    assert after.results == ["'still alive'"], after
    assert not (work / "vantelo-reports").exists() and not (work / "reports").exists()


def test_kernel_install_and_uninstall(kernel_python, tmp_path):
    env = dict(kernel_python.env(), JUPYTER_DATA_DIR=str(tmp_path / "jupyter"))
    kernel = ["-m", "vantelo", "kernel"]
    r = kernel_python.run(kernel + ["install", "--user", "--name", "prof", "--display-name", "Profiled"], env=env)
    assert r.returncode == 0, r.stderr
    spec = json.loads((tmp_path / "jupyter/kernels/prof/kernel.json").read_text())
    assert spec["display_name"] == "Profiled" and spec["env"]["PYTHONPATH"] == env["PYTHONPATH"], spec
    assert sorted(p.name for p in (tmp_path / "jupyter/kernels/prof").iterdir())[0] == "kernel.json"

    # Only a kernel this command wrote is removed; every mistake is one line.
    plain = tmp_path / "jupyter/kernels/plain"
    plain.mkdir()
    (plain / "kernel.json").write_text(json.dumps({"argv": ["python3", "-m", "ipykernel_launcher"],
                                                   "display_name": "Plain", "language": "python"}))
    for args, message in [
        (["uninstall", "--name", "plain"], "the kernel plain in %s does not run under the profiler; not removed" % plain),
        (["uninstall", "--name", "nothing"], "no kernel named nothing is installed"),
        (["install", "--user", "--name", "Bad Name"], "kernel name 'Bad Name': use lower-case letters"),
    ]:
        r = kernel_python.run(kernel + args, env=env)
        assert r.returncode == 2 and r.stderr.startswith("vantelo kernel: error: " + message), (args, r.stderr)
        assert len(r.stderr.splitlines()) == 1, r.stderr
    r = kernel_python.run(kernel + ["uninstall", "--name", "prof"], env=env)
    assert r.returncode == 0 and not (tmp_path / "jupyter/kernels/prof").exists(), r.stderr
    assert plain.exists()
