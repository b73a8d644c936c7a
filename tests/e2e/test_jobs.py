"""The job lifecycle from Python, and the report it leaves behind."""

import json
import os
import re
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

LAYOUT_ALWAYS = [
    "index.html",
    "peak-memory.svg",
    "peak-memory-reversed.svg",
    "peak-memory.prof",
    "performance.prof",
    "performance.svg",
    "performance-reversed.svg",
    "cpu-time.prof",
    "performance/timeline_axis.svg",
    "performance.speedscope.json",
]


def report_lines(stderr):
    return [l for l in stderr.splitlines() if l.startswith("=Vantelo= ")]


def test_single_job_writes_the_report_and_keeps_the_exit_status(interp, write_script, tmp_path):
    # The job outlasts a few sampling ticks (47 ms), so its threads have
    # timelines: the program alone takes about 30 ms on a fast interpreter.
    script = write_script(
        "import json, sys, time\n"
        "from vantelo.api import job_status\n"
        "data = [bytearray(1 << 20) for _ in range(40)]\n"
        "time.sleep(0.2)\n"
        "print(json.dumps(job_status()))\n"
        "sys.exit(5)\n"
    )
    out = tmp_path / "report"
    r = interp.profile(script, options=["--output", str(out)])
    assert r.returncode == 5, r.stderr
    status = json.loads(r.stdout)
    assert list(status) == ["in_job", "id", "peak_memory_kb", "download_key", "decryption_key"]
    # A job given no id is named after its program.
    assert status["in_job"] is True and status["id"] == script.name
    assert status["download_key"] == "N/A" and status["decryption_key"] == "N/A"
    assert status["peak_memory_kb"] >= 40 * 1024
    for name in LAYOUT_ALWAYS:
        assert (out / name).is_file(), name
    assert any((out / "performance").glob("thread-*.svg"))
    lines = report_lines(r.stderr)
    assert "=Vantelo= Report: %s" % (out / "index.html") in lines
    assert any(re.match(r"=Vantelo= Peak memory: \d+\.\d MiB$", l) for l in lines)


MULTI = """
import json, sys
import vantelo.api as api
from vantelo.api import _load_module
jobs = _load_module("_vantelo_jobs")
out = {"idle": jobs.job_status(), "parent": jobs.is_parent_process()}
jobs.set_job_id("ignored")            # no job: no effect
jobs.finish_job()                     # no job: nothing
api.start_job("first", sys.argv[1])
try:
    jobs.start_job("second")
except RuntimeError as e:
    out["twice"] = str(e)
out["running"] = jobs.job_status()["id"]
jobs.set_job_id("renamed")
out["renamed"] = jobs.job_status()["id"]
jobs.finish_job()
jobs.finish_job()                     # finishing twice is harmless
with api.profile_job(None, sys.argv[2]):
    x = bytearray(3 << 20)
print(json.dumps(out))
"""


def test_multiple_jobs_through_the_api(interp, write_script, tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    r = interp.profile(write_script(MULTI), str(first), str(second), options=["--multiple-jobs"])
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["idle"] == {"in_job": False}
    assert out["parent"] is True
    assert out["twice"] == "Can't start a job if a job is already running"
    assert out["running"] == "first" and out["renamed"] == "renamed"
    assert (first / "index.html").is_file() and (second / "index.html").is_file()
    lines = report_lines(r.stderr)
    assert len([l for l in lines if l.startswith("=Vantelo= Report: ")]) == 2
    assert "=Vantelo= Profiling finished for job renamed." in lines


def test_no_report_and_no_output_path(interp, write_script, tmp_path):
    script = write_script("x = bytearray(2 << 20)\nprint('ran')\n")
    r = interp.profile(script, VANTELO_NO_REPORT="1", options=["--output", str(tmp_path / "none")])
    assert r.returncode == 0 and r.stdout.strip() == "ran"
    assert not (tmp_path / "none").exists()
    assert report_lines(r.stderr) == []
    # Without an output path the report is still generated; _log_result is
    # called with None for the path and both keys. (The launcher always gives
    # its single job a directory; a job of the API need not have one.)
    api_job = write_script(
        "import vantelo.api as v\nv.start_job('no-path')\nx = bytearray(2 << 20)\nv.finish_job()\n", "api_job.py"
    )
    r = interp.profile(api_job, options=["--multiple-jobs"])
    assert r.returncode == 0, r.stderr
    lines = report_lines(r.stderr)
    assert "=Vantelo= No local report was written (no output directory configured)." in lines
    assert not any("Download key" in l for l in lines)


def test_failpoint_in_sending_leaves_the_program_running_without_report(interp, write_script, tmp_path):
    script = write_script("blocks = [bytearray(1 << 20) for _ in range(10)]\nprint('ran')\n")
    r = interp.profile(script, VANTELO_FAILPOINT="api_try_send", options=["--output", str(tmp_path / "r")])
    assert r.returncode == 0 and r.stdout.strip() == "ran", r.stderr
    assert not (tmp_path / "r" / "index.html").exists()
    assert not any(l.startswith("=Vantelo= Report") for l in report_lines(r.stderr))


def test_job_id_and_command_line_are_escaped_in_the_page(interp, write_script, tmp_path):
    script = write_script("print('ok')\n")
    out = tmp_path / "r"
    r = interp.profile(script, "a<b&c", options=["--output", str(out), "--job-id", "<job>&id"])
    assert r.returncode == 0, r.stderr
    page = (out / "index.html").read_text()
    assert "&lt;job&gt;&amp;id" in page and "<job>" not in page
    assert "a&lt;b&amp;c" in page
    # The command line shown is the one the user typed, not the launcher's
    # internal re-execution.
    assert "-m vantelo run --output %s --job-id &lt;job&gt;&amp;id %s a&lt;b&amp;c" % (out, script) in page


# The names that a bare "file://" + path gets wrong: a fragment, an escape, a
# query, a space, and bytes beyond ASCII.
@pytest.mark.parametrize("name", ["r", "my report #2", "100% done?", "r\u00e9sum\u00e9"])
def test_open_browser_hands_the_report_to_the_desktop(interp, write_script, tmp_path, name):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    opened = tmp_path / "opened.txt"
    (bindir / "xdg-open").write_text("#!/bin/sh\necho \"$1\" > %s\n" % opened)
    (bindir / "xdg-open").chmod(0o755)
    out = tmp_path / name
    env_path = "%s:%s" % (bindir, os.environ.get("PATH", ""))
    r = interp.profile(write_script("print('ok')\n"), options=["--output", str(out), "--open-browser"], PATH=env_path)
    assert r.returncode == 0, r.stderr
    url = opened.read_text().strip()
    assert url == (out.resolve() / "index.html").as_uri()
    assert urllib.request.url2pathname(urllib.parse.urlparse(url).path) == str(out.resolve() / "index.html")


RACE = """
import threading
from vantelo.api import _load_module
jobs = _load_module("_vantelo_jobs")
winners = []
for round in range(200):
    gate = threading.Barrier(2)
    outcomes = []
    def contender():
        gate.wait()
        try:
            jobs.start_job(None)
            outcomes.append("started")
        except RuntimeError as e:
            outcomes.append(str(e))
    pair = [threading.Thread(target=contender) for _ in range(2)]
    [t.start() for t in pair]
    [t.join() for t in pair]
    winners.append(outcomes.count("started"))
    assert jobs.job_status()["in_job"], outcomes
    losers = [o for o in outcomes if o != "started"]
    assert all(o == "Can't start a job if a job is already running" for o in losers), outcomes
    jobs.finish_job()
print(sorted(set(winners)))
"""


def test_two_threads_racing_start_job_make_exactly_one_job(interp, write_script):
    r = interp.profile(write_script(RACE), options=["--multiple-jobs", "--no-report"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[1]"


UNFINISHED = """
import sys
from vantelo.api import start_job, job_status
try:
    start_job("unwritable", "/proc/self/report")
except RuntimeError as e:
    print("refused:", e)
print("in_job:", job_status()["in_job"])
start_job("left-running", sys.argv[1])
blocks = [bytearray(1 << 20) for _ in range(8)]
"""


def test_multiple_jobs_refuse_an_unwritable_output_and_finish_a_job_left_running(interp, write_script, tmp_path):
    out = tmp_path / "left"
    r = interp.profile(write_script(UNFINISHED), str(out), options=["--multiple-jobs"])
    assert r.returncode == 0, r.stderr
    assert "refused: Could not create output directory /proc/self/report" in r.stdout
    assert "in_job: False" in r.stdout
    # The job still running at exit is finished and reported as a single job.
    assert (out / "index.html").is_file()
    lines = report_lines(r.stderr)
    assert "=Vantelo= Profiling finished for job left-running." in lines
    assert "=Vantelo= Report: %s" % (out / "index.html") in lines


def test_the_output_directory_check_leaves_the_users_files_alone(interp, write_script, tmp_path):
    outside = tmp_path / "outside.txt"
    outside.write_text("precious")
    with_file, with_link = tmp_path / "with_file", tmp_path / "with_link"
    with_file.mkdir()
    with_link.mkdir()
    (with_file / ".test").write_text("mine")
    (with_link / ".test").symlink_to(outside)
    script = write_script("print('ok')\n")
    for out in (with_file, with_link):
        r = interp.profile(script, options=["--output", str(out)])
        assert r.returncode == 0, r.stderr
        assert (out / "index.html").is_file()
        # Besides .test, only the list of the report's own files.
        hidden = [p.name for p in out.iterdir() if p.name.startswith(".") and p.name != ".test"]
        assert hidden == [".vantelo-report-files"]
    assert (with_file / ".test").read_text() == "mine"
    assert (with_link / ".test").is_symlink() and outside.read_text() == "precious"


PLANT_LINK = """
import os, sys
os.symlink(sys.argv[2], sys.argv[1])  # where the report directory will be
print("planted")
"""


def test_a_report_directory_that_did_not_exist_is_never_written_through_a_planted_link(
    interp, write_script, tmp_path
):
    out, elsewhere = tmp_path / "report", tmp_path / "elsewhere"
    elsewhere.mkdir()
    r = interp.profile(write_script(PLANT_LINK), str(out), str(elsewhere), options=["--output", str(out)])
    assert r.returncode == 0, r.stderr
    assert list(elsewhere.iterdir()) == []
    assert "=Vantelo= No local report was written: could not create %s: %s appeared while the job ran" % (out, out) in r.stderr
    assert not any(l.startswith("=Vantelo= Report: ") for l in report_lines(r.stderr))
