"""summary.json: the report's summary for programs. Its figures are the
page's and the terminal's, it names the job's children, and a report from a
checkpoint has one too, saying how the program ended."""

import html
import json
import re

from test_killed_jobs import WAIT_FOR_CHECKPOINT

# Memory on two lines, CPU on two, and a forked pool whose workers show as
# children.
PROGRAM = """
import multiprocessing, time

def big():
    return bytearray(80 << 20)

def small():
    return bytearray(30 << 20)

def spin(seconds):
    end = time.time() + seconds
    while time.time() < end:
        sum(range(1000))

def work(i):
    spin(0.2)
    return i

if __name__ == "__main__":
    held = [big(), small()]
    spin(0.3)
    with multiprocessing.get_context("fork").Pool(2) as pool:
        print(sum(pool.map(work, range(2))))
"""


def page_rows(page, table_id):
    table = re.search(r'<table id="%s">(.*?)</table>' % table_id, page, re.S).group(1)
    rows = re.findall(
        r'<td class="where"><a href="#[^"]*" title="([^"]*)">([^<]*)</a></td>'
        r'<td class="amount">([^<]*)</td><td class="share">([^<]*)</td>',
        table,
    )
    return [tuple(html.unescape(x) for x in row) for row in rows]


def json_rows(rows):
    return [(r["file"] + ":%d %s" % (r["line"], r["function"]), r["where"], r["amount_text"], r["share_text"]) for r in rows]


def test_summary_json_agrees_with_the_page_and_the_terminal(interp, write_script, tmp_path):
    out = tmp_path / "report"
    r = interp.profile(write_script(PROGRAM), options=["--output", str(out)])
    assert r.returncode == 0, r.stderr
    summary = json.loads((out / "summary.json").read_text())
    page = (out / "index.html").read_text()
    terminal = [line[len("=Vantelo= ") :] for line in r.stderr.splitlines() if line.startswith("=Vantelo= ")]

    assert summary["format"] == 1
    assert summary["job_id"] == "prog.py"
    assert summary["versions"]["python"].startswith(interp.version)
    assert "prog.py" in summary["command"]

    def seconds(x):
        return "%.2f s" % x

    wall, cpu, peak = summary["wall_seconds"], summary["cpu_seconds"], summary["peak_memory"]
    cpu_text = "%s (user %s, system %s)" % (seconds(cpu["total"]), seconds(cpu["user"]), seconds(cpu["system"]))
    assert re.search(r'<dd id="wallTime">%s</dd>' % re.escape(seconds(wall)), page)
    assert re.search(r'<dd id="cpuTime">%s</dd>' % re.escape(cpu_text), page)
    assert '<dd id="peakMemory">%s, reached %s after the start' % (peak["text"], seconds(peak["at_seconds"])) in page
    assert "Wall time: %s; CPU time: %s" % (seconds(wall), cpu_text) in terminal, terminal
    assert "Peak memory: %s" % peak["text"] in terminal, terminal
    assert 110 << 20 <= peak["bytes"] < 130 << 20, peak

    tables = summary["top_lines"]
    for unit, name, ids in (("memory", "bytes", ("topMemory", "topMemoryAnywhere")),
                            ("time", "microseconds", ("topTime", "topTimeAnywhere"))):
        assert tables[unit]["unit"] == name
        for view, table_id in zip(("program", "anywhere"), ids):
            assert json_rows(tables[unit][view]) == page_rows(page, table_id), (unit, view)
    # The terminal prints the first five rows of each table, named in full.
    for view in ("program", "anywhere"):
        for row in tables["memory"][view][:5] + tables["time"][view][:5]:
            line = "  %10s %4s  %s:%d %s" % (row["amount_text"], row["share_text"], row["file"], row["line"], row["function"])
            assert line in terminal, (line, terminal)
    memory = [(r["function"], r["line"]) for r in tables["memory"]["program"]]
    assert memory[:2] == [("big", 5), ("small", 8)], memory
    assert tables["memory"]["program"][0]["amount"] >= 80 << 20
    assert any(r["function"] == "spin" for r in tables["time"]["program"])

    children = summary["children"]
    assert len(children) == 2, children
    assert all("multiprocessing worker (pool)" in c["heading"] and str(c["pid"]) in c["heading"] for c in children)


def test_checkpoint_report_has_a_summary_with_the_ending(interp, write_script, tmp_path):
    script = write_script(
        "import os, signal, sys, time\n"
        "def hog():\n    return bytearray(300 << 20)\n"
        "held = hog()\n" + WAIT_FOR_CHECKPOINT + "os.kill(os.getpid(), signal.SIGKILL)\n"
    )
    out = tmp_path / "report"
    r = interp.profile(script, options=["--output", str(out)])
    assert r.returncode == -9, r.stderr
    summary = json.loads((out / "summary.json").read_text())
    assert summary["format"] == 1
    assert summary["checkpoint"]["program_ended"] == "ended by SIGKILL"
    assert summary["checkpoint"]["after_seconds"] >= summary["checkpoint"]["at_seconds"] > 0
    assert summary["peak_memory"]["bytes"] >= 300 << 20
    assert summary["top_lines"]["memory"]["program"][0]["function"] == "hog"
    page = (out / "index.html").read_text()
    assert '<dd id="peakMemory">%s' % summary["peak_memory"]["text"] in page
