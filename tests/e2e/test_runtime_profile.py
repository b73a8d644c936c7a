"""The runtime part of a job's report: what the sampler saw of the program's
Python threads, its native threads (counted per shared library that started
them) and never of the profiler's own threads."""

import json
import re

import pytest

# A native thread started through ctypes whose start routine is the C
# library's sleep(), so the library that started it is the C library; and a
# Python thread that waits while the main thread computes.
NATIVE_AND_PYTHON = """
import ctypes, threading, time
libc = ctypes.CDLL(None)
start = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)
handle = ctypes.c_ulong()
# sleep(2) ignores everything above its 32-bit argument.
assert libc.pthread_create(ctypes.byref(handle), None, ctypes.cast(libc.sleep, start), ctypes.c_void_p(2)) == 0

stop = threading.Event()
def waiting_worker():
    while not stop.is_set():
        time.sleep(0.005)
worker = threading.Thread(target=waiting_worker)
worker.start()

def busy_main():
    end = time.time() + 0.8
    while time.time() < end:
        sum(range(1000))
busy_main()
stop.set()
worker.join()
assert libc.pthread_join(handle, None) == 0
print("done")
"""


def charts(out):
    """shared_library -> chart data of every native-thread chart."""
    result = {}
    for path in sorted((out / "performance").glob("nativethreads-*.json")):
        data = json.loads(path.read_text())
        assert path.with_suffix(".svg").is_file()
        result[data["shared_library"]] = data
    return result


def run_job(interp, write_script, tmp_path, source):
    out = tmp_path / "report"
    r = interp.profile(write_script(source), options=["--output", str(out)])
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().endswith("done")
    return out


def test_native_threads_are_counted_under_their_library_and_profiler_threads_nowhere(interp, write_script, tmp_path):
    out = run_job(interp, write_script, tmp_path, NATIVE_AND_PYTHON)
    found = charts(out)
    assert "libc.so.6" in found, sorted(found)
    libc = found["libc.so.6"]
    # About 17 ticks in 0.8 s; the sleeping thread waits in every one of them.
    assert libc["num_samples"] >= 10
    assert libc["max_threads"] == 1
    assert libc["status_counts"]["Running"] is None
    assert libc["status_counts"]["Waiting"] and max(libc["status_counts"]["Waiting"]) == 1.0
    # The sampler and the memory state thread are started by the profiler
    # itself: no chart names its library or the C++ runtime it would appear
    # under if it were counted.
    assert not [name for name in found if "vantelo" in name or "libstdc++" in name], sorted(found)
    page = (out / "index.html").read_text()
    assert "libc.so.6 threads" in page
    assert re.search(r"Process \d+", page)
    axis = (out / "performance" / "timeline_axis.svg").read_text()
    assert ">0.000s<" in axis


def test_python_threads_get_timelines_and_the_runtime_flamegraph(interp, write_script, tmp_path):
    out = run_job(interp, write_script, tmp_path, NATIVE_AND_PYTHON)
    prof = (out / "performance.prof").read_text()
    assert "No runtime data available" not in prof
    lines = prof.split("\n")
    # The state is the innermost frame of every stack.
    states = r";(➤ CPU ➤|⧗ Waiting for a CPU ⧗|⧗ Waiting ⧗|⧗ Uninterruptible wait ⧗|\? Other \?) \d+$"
    assert all(re.search(states, l) for l in lines), lines
    assert any(re.search(r"\(busy_main\);(➤ CPU ➤|⧗ Waiting for a CPU ⧗) ", l) for l in lines), lines
    assert any("(waiting_worker)" in l and l.split(";")[-1].startswith("⧗ Waiting ⧗") for l in lines), lines
    timelines = sorted((out / "performance").glob("thread-*.svg"))
    assert len(timelines) == 2
    for path in timelines:
        svg = path.read_text()
        assert "function zoom(obj) {}" in svg and "</svg></svg>" not in svg
    # Python threads are not native threads: the C library's chart counts
    # only the sleeping thread.
    assert charts(out)["libc.so.6"]["max_threads"] == 1


def test_a_job_shorter_than_one_tick_has_no_runtime_data(interp, write_script, tmp_path):
    out = run_job(interp, write_script, tmp_path, "print('done')\n")
    assert (out / "performance.prof").read_text() == "No runtime data available, perhaps the job was too short-lived 1"
    for name in ("performance.svg", "performance-reversed.svg", "performance/timeline_axis.svg"):
        assert (out / name).is_file(), name
    assert not list((out / "performance").glob("thread-*.svg"))
    assert not list((out / "performance").glob("nativethreads-*"))



COMPUTE_AND_SLEEP = """
import threading, time
def sleeper():
    time.sleep(2)
def compute():
    end = time.time() + 2
    while time.time() < end:
        sum(range(1000))
t = threading.Thread(target=sleeper)
t.start()
compute()
t.join()
print("done")
"""


def test_states_and_slice_count_of_a_computing_and_a_sleeping_thread(interp, write_script, tmp_path):
    out = run_job(interp, write_script, tmp_path, COMPUTE_AND_SLEEP)
    counts = {}
    for line in (out / "performance.prof").read_text().split("\n"):
        stack, count = line.rsplit(" ", 1)
        for fn in ("compute", "sleeper"):
            if "(%s)" % fn in stack:
                state = stack.split(";")[-1]
                counts.setdefault(fn, {}).setdefault(state, 0)
                counts[fn][state] += int(count)
    cpu, waiting = counts["compute"], counts["sleeper"]
    # Ready to run throughout: on the CPU, or queued for one on a busy machine.
    assert cpu.get("➤ CPU ➤", 0) + cpu.get("⧗ Waiting for a CPU ⧗", 0) >= 0.8 * sum(cpu.values()), cpu
    assert waiting.get("⧗ Waiting ⧗", 0) >= 0.8 * sum(waiting.values()), waiting
    # The sleeper lived 2 s: about 2000/47 slices.
    expected = 2000 / 47
    assert abs(sum(waiting.values()) - expected) <= 0.1 * expected, waiting
    assert len(list((out / "performance").glob("thread-*.svg"))) == 2
