"""CPU time against wall-clock samples on a crowded CPU: the CPU table adds
up to the CPU the Python threads actually used, and a thread that is ready
to run but queued behind other work shows as waiting for a CPU, not as
running."""

import json
import re
import subprocess
import sys

import pytest

# A thread that spins until it has used SPIN seconds of CPU, while the main
# thread waits for it; each reports the CPU it used (time.thread_time).
PROGRAM = """
import json, threading, time
main_at_start = time.thread_time()
used = {}
def spin(seconds):
    start = time.thread_time()
    while time.thread_time() - start < seconds:
        sum(range(200))
    used["spinner"] = time.thread_time()
t = threading.Thread(target=spin, args=(%(spin)s,), name="spinner")
t.start()
t.join()
used["main"] = time.thread_time()
used["main_at_start"] = main_at_start
print(json.dumps(used))
"""
SPIN = 0.6
COMPETITORS = 2


@pytest.fixture
def crowded_cpu0():
    """Busy loops pinned to CPU 0, started outside the profiler, so that a
    program pinned there gets about a third of it."""
    loops = [
        subprocess.Popen(["taskset", "-c", "0", sys.executable, "-c", "while True: pass"])
        for _ in range(COMPETITORS)
    ]
    try:
        yield
    finally:
        for p in loops:
            p.kill()
            p.wait()


def cpu_time_prof(path):
    """[(frames, microseconds)] of cpu-time.prof."""
    stacks = []
    for line in path.read_text().splitlines():
        stack, _, us = line.rpartition(" ")
        assert us.isdigit() and stack, line
        stacks.append((stack.split(";"), int(us)))
    return stacks


def test_cpu_table_adds_up_to_the_threads_cpu_and_queued_samples_wait_for_a_cpu(
    interp, write_script, tmp_path, crowded_cpu0
):
    out = tmp_path / "report"
    script = write_script(PROGRAM % {"spin": SPIN})
    r = subprocess.run(
        ["taskset", "-c", "0", str(interp.python), "-m", "vantelo", "run", "-o", str(out), str(script)],
        capture_output=True,
        text=True,
        env=interp.env(),
        timeout=120,
    )
    assert r.returncode == 0, r.stderr
    used = json.loads(r.stdout.strip().splitlines()[-1])
    # What the threads used while the job ran lies between the main thread's
    # CPU from the program's first line and all of it (start-up included).
    least = used["spinner"] + used["main"] - used["main_at_start"]
    most = used["spinner"] + used["main"]

    stacks = cpu_time_prof(out / "cpu-time.prof")
    total = sum(us for _, us in stacks) / 1e6
    assert 0.9 * least <= total <= 1.1 * most, (total, used)
    spin_us = sum(us for frames, us in stacks if frames[-1].endswith("(spin)"))
    assert spin_us / 1e6 >= 0.8 * used["spinner"], (spin_us, used)

    # The summary's table: CPU seconds per line, the spinning line first,
    # its rows adding up to the CPU used.
    ours = [l for l in r.stderr.splitlines() if l.startswith("=Vantelo= ")]
    head = next(i for i, l in enumerate(ours) if l.startswith("=Vantelo= Top lines anywhere by CPU time"))
    rows = []
    for line in ours[head + 1 : head + 6]:
        m = re.fullmatch(r"=Vantelo= +([\d.]+) s +\d+%  (.*)", line)
        if m:
            rows.append((float(m.group(1)), m.group(2)))
    assert rows and rows[0][1].endswith(" spin"), ours
    assert 0.9 * least <= sum(s for s, _ in rows) <= 1.1 * most + 0.01 * len(rows), (rows, used)
    # The page's table says the same.
    page = (out / "index.html").read_text()
    assert "<h3>Top lines anywhere by CPU time</h3>" in page
    assert re.search(r">prog\.py:\d+ spin</a></td><td class=\"amount\">[\d.]+ s</td>", page)

    # Wall-clock samples: the spinner was runnable throughout but got about a
    # third of the CPU, so most of its samples wait for a CPU, in
    # performance.prof and in its timeline.
    states = {}
    for line in (out / "performance.prof").read_text().splitlines():
        stack, _, count = line.rpartition(" ")
        frames = stack.split(";")
        if len(frames) >= 2 and frames[-2].endswith("(spin)"):
            states[frames[-1]] = states.get(frames[-1], 0) + int(count)
    assert states.get("⧗ Waiting for a CPU ⧗", 0) >= 0.5 * sum(states.values()), states
    timelines = [p.read_text() for p in sorted((out / "performance").glob("thread-*.svg"))]
    assert any("◦ Waiting for a CPU ◦" in svg and "cpu-wait-frame" in svg for svg in timelines)
