"""What the report adds for a reader: the summary on the page, the memory
over time, readable graph labels and thread names, and the speedscope
exports (memory as in its collapsed-stack file, runtime per thread)."""

import json
import re

import pytest

from svg_frames import svg_frames

MIB = 1 << 20

# Three lines with the same text in one function, one thread with a name,
# memory that grows, peaks and falls.
PROGRAM = """
import threading, time

def fill(n, keep):
    buf = bytearray(n)
    keep.append(buf)
    buf = bytearray(n)
    keep.append(buf)
    buf = bytearray(n)
    keep.append(buf)

def spin(seconds):
    end = time.time() + seconds
    while time.time() < end:
        sum(range(1000))

def worker():
    spin(0.3)

t = threading.Thread(target=worker, name="loader-thread")
t.start()
keep = []
fill(40 << 20, keep)
spin(0.4)
del keep
spin(0.3)
t.join()
print("done")
"""


def run(interp, write_script, tmp_path):
    out = tmp_path / "report"
    r = interp.profile(write_script(PROGRAM), options=["--output", str(out)])
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().endswith("done")
    # The job's own report, not the launcher's copy of a checkpoint (which
    # holds fewer files): say what happened if it is not.
    present = sorted(p.name for p in out.iterdir()) if out.is_dir() else "no report directory"
    assert (out / "peak-memory.speedscope.json").exists(), (present, r.stderr)
    return out


def prof_stacks(path):
    """[(frames, count)] of a collapsed-stack file, without its no-data line."""
    stacks = []
    for line in path.read_text().splitlines():
        stack, _, count = line.rpartition(" ")
        if not stack.startswith("No ") and count.isdigit():
            stacks.append((stack.split(";"), int(count)))
    return stacks


def check_speedscope(doc):
    """The format's rules for a file of sampled profiles; returns the
    profiles."""
    assert doc["$schema"] == "https://www.speedscope.app/file-format-schema.json"
    frames = doc["shared"]["frames"]
    assert isinstance(frames, list)
    for frame in frames:
        assert isinstance(frame["name"], str)
        assert set(frame) <= {"name", "file", "line", "col"}
        if "line" in frame:
            assert isinstance(frame["line"], int) and isinstance(frame["file"], str)
    assert doc["profiles"] and doc["activeProfileIndex"] == 0
    for profile in doc["profiles"]:
        assert profile["type"] == "sampled"
        assert profile["unit"] in ("none", "nanoseconds", "microseconds", "milliseconds", "seconds", "bytes")
        assert len(profile["samples"]) == len(profile["weights"])
        for sample in profile["samples"]:
            assert all(isinstance(i, int) and 0 <= i < len(frames) for i in sample)
        assert 0 <= profile["startValue"] <= profile["endValue"]
        assert profile["endValue"] - profile["startValue"] == sum(profile["weights"])
    return doc["profiles"]


def frame_text(frame):
    return "%s:%d (%s)" % (frame["file"], frame["line"], frame["name"]) if "file" in frame else frame["name"]


def test_memory_export_holds_what_the_prof_file_holds(interp, write_script, tmp_path):
    out = run(interp, write_script, tmp_path)
    doc = json.loads((out / "peak-memory.speedscope.json").read_text())
    [profile] = check_speedscope(doc)
    assert profile["unit"] == "bytes" and profile["startValue"] == 0
    frames = doc["shared"]["frames"]
    stacks = prof_stacks(out / "peak-memory.prof")
    assert stacks
    # Stack for stack, in order, with the same counts; frames shared.
    exported = [([frame_text(frames[i]) for i in s], w) for s, w in zip(profile["samples"], profile["weights"])]
    assert exported == stacks
    assert len(frames) == len({json.dumps(f, sort_keys=True) for f in frames})
    page = (out / "index.html").read_text()
    assert 'href="peak-memory.speedscope.json"' in page and 'href="performance.speedscope.json"' in page


def test_runtime_export_has_one_profile_per_thread_in_time_order(interp, write_script, tmp_path):
    out = run(interp, write_script, tmp_path)
    doc = json.loads((out / "performance.speedscope.json").read_text())
    profiles = check_speedscope(doc)
    frames = doc["shared"]["frames"]
    names = [p["name"] for p in profiles]
    assert len(profiles) == 2, names
    by_name = {}
    for profile in profiles:
        m = re.fullmatch(r"Process (\d+) / Thread (\d+) \((MainThread|loader-thread)\)", profile["name"])
        assert m, names
        by_name[m.group(3)] = profile
        assert profile["unit"] == "milliseconds"
        # Every sample is one kept timeline value (47 ms while the job is
        # short); an empty one is a slice the thread missed.
        assert set(profile["weights"]) == {47}
    main, loader = by_name["MainThread"], by_name["loader-thread"]
    # Each profile spans its own thread's time, not the sum over threads:
    # the main thread lives the whole job (about 1 s), the loader about 0.3 s.
    main_span = main["endValue"] - main["startValue"]
    loader_span = loader["endValue"] - loader["startValue"]
    assert 0 < loader_span < main_span
    wall = float(re.search(r'<dd id="wallTime">([\d.]+) s</dd>', (out / "index.html").read_text()).group(1))
    assert main_span <= 1000 * wall + 47, (main_span, wall)
    # Time order: the main thread's samples in spin(0.4) come before those in
    # the final spin(0.3) (the <module> frame's line tells them apart).
    module_lines = []
    for sample in main["samples"]:
        texts = [frame_text(frames[i]) for i in sample]
        module = [t for t in texts if t.endswith("(<module>)")]
        if module and any(t.endswith("(spin)") for t in texts):
            module_lines.append(int(module[0].rsplit(":", 1)[1].split(" ")[0]))
    assert len(set(module_lines)) == 2, module_lines
    assert module_lines == sorted(module_lines), module_lines
    assert all(frame_text(frames[s[-1]]).startswith(("➤", "⧗", "?")) for s in main["samples"] if s)


def test_page_summary_memory_chart_labels_and_thread_names(interp, write_script, tmp_path):
    out = run(interp, write_script, tmp_path)
    page = (out / "index.html").read_text()
    # The allocating lines of fill lead the memory table, relative to the
    # program's directory (the full path is the row's tooltip).
    rows = re.findall(r'<td class="where"><a href="#peak-memory-reversed-block" title="([^"]*)">([^<]*)</a>', page)
    assert sorted(shown for _, shown in rows[:3]) == ["prog.py:5 fill", "prog.py:7 fill", "prog.py:9 fill"], rows
    assert all(full.endswith(shown) and full.startswith("/") for full, shown in rows[:3]), rows
    assert re.search(r'<td class="where"><a href="#performance-reversed-block" title="[^"]*">prog\.py:\d+ spin</a>', page)
    assert re.search(r'<dd id="wallTime">\d+\.\d\d s</dd>', page)
    assert re.search(r'<dd id="cpuTime">[\d.]+ s \(user', page)
    peak = re.search(r'<dd id="peakMemory">([\d.]+) MiB, reached ([\d.]+) s after the start</dd>', page)
    assert peak and float(peak.group(1)) >= 120, page[:2000]
    # The chart is on the page and its peak line sits where the peak was.
    assert 'id="memoryChart"' in page
    chart = (out / "performance" / "memory.svg").read_text()
    x = float(re.search(r'class="peak" x1="([\d.]+)"', chart).group(1))
    assert 0 < x < 1000
    # Thread names next to the ids.
    assert re.search(r"Thread \d+ \(MainThread\) timeline", page)
    assert re.search(r"Thread \d+ \(loader-thread\) timeline", page)


def test_main_thread_is_named_in_a_program_that_never_imports_threading(interp, write_script, tmp_path):
    # Without threading there are no Thread objects to ask; the main thread
    # is still "MainThread", and no other thread is.
    out = tmp_path / "report"
    prog = write_script(
        """
        import os, sys, time
        end = time.time() + 0.3
        while time.time() < end:
            sum(range(1000))
        print(os.getpid(), "threading" in sys.modules)
        """
    )
    r = interp.profile(prog, options=["--output", str(out)])
    assert r.returncode == 0, r.stderr
    pid, imported = r.stdout.split()
    if imported == "True":
        # 3.12's sysconfig, which finds where the program's own code lives,
        # imports threading, and some installations import it from a .pth
        # file: the program then has Thread objects to ask.
        pytest.skip("threading was imported before the program ran")
    page = (out / "index.html").read_text()
    assert re.findall(r"Thread (\d+) \(MainThread\) timeline", page) == [pid]


def test_graphs_show_functions_first_and_keep_equal_source_lines_apart(interp, write_script, tmp_path):
    out = run(interp, write_script, tmp_path)
    reversed_svg = (out / "peak-memory-reversed.svg").read_text()
    # Three roots "buf = bytearray(n)", each with its own line in the tooltip.
    roots = [f["detail"] for f in svg_frames(reversed_svg)
             if f["depth"] == 1 and re.fullmatch("\xa0+buf\xa0=\xa0bytearray\\(n\\)", f["name"])]
    assert sorted(r.rsplit(":", 1)[1] for r in roots) == ["5", "7", "9"], roots
    normal = svg_frames((out / "peak-memory.svg").read_text())
    assert any(f["name"] == "fill (prog.py:5)" and re.fullmatch(r"/.*prog\.py:5", f["detail"]) for f in normal)
    # Both runtime graphs show source lines, and draw states with common glyphs.
    for name in ("performance.svg", "performance-reversed.svg"):
        svg = (out / name).read_text()
        assert "sum(range(1000))" in svg, name
        assert "\u25ba CPU \u25ba" in svg and "\u27a4" not in svg and "\u29d7" not in svg, name
