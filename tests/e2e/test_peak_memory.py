"""What the peak-memory part of the report says about known allocation
patterns."""

import re
import subprocess

import pytest

from svg_frames import svg_frames

MIB = 1024 * 1024

# a() holds 300 MiB while b() adds 200 MiB; both are freed; then c() holds
# 400 MiB alone. {setup} defines make(n), which makes the blocks.
A_B_C = """
{setup}
from vantelo.api import job_status
print("baseline_kb", job_status()["peak_memory_kb"])
def a():
    return make(300 * 1024 * 1024)
def b():
    return make(200 * 1024 * 1024)
def c():
    return make(400 * 1024 * 1024)
def main():
    {before}
    x = a()
    y = b()
    del x, y
    z = c()
    del z
main()
print("done")
"""
MAKE_BLOCKS = {
    "bytearray": "make = bytearray",
    "numpy": "import numpy as np\ndef make(n):\n    return np.ones(n, dtype=np.uint8)",
}

# Requests that fail: none of them may leave a record behind (a huge request
# recorded as live would be the job's peak for good).
PROVOKE_MEMORY_ERRORS = """
import ctypes
try:
    import numpy as np
except ImportError:
    np = None
libc = ctypes.CDLL(None)
libc.calloc.restype = ctypes.c_void_p
libc.calloc.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
def provoke_memory_errors():
    failures = 0
    for i in range(1000):
        try:
            if i % 3 == 0:
                bytearray(2 ** 50)
            elif i % 3 == 1 and np is not None:
                np.empty(2 ** 50, dtype=np.uint8)
            elif libc.calloc(2 ** 62, 8) is None:  # the product overflows
                raise MemoryError
        except MemoryError:
            failures += 1
    assert failures == 1000, failures
"""

GROWING_LIST = """
def grow():
    items = []
    for i in range(14_000_000):
        items.append(None)
    return items
held = grow()
print("done")
"""


def peak_by_function(out, names=("a", "b", "c", "grow")):
    """name -> bytes at peak of the stacks that pass through that function
    (library frames such as numpy's may sit below it)."""
    result = {}
    for line in (out / "peak-memory.prof").read_text().split("\n"):
        stack, count = line.rsplit(" ", 1)
        functions = re.findall(r"\((\w+)\)", stack)
        name = next((f for f in reversed(functions) if f in names), "<other>")
        result[name] = result.get(name, 0) + int(count)
    return result


def peak_mib(stderr):
    m = re.search(r"=Vantelo= Peak memory: ([\d.]+) MiB", stderr)
    assert m, stderr
    return float(m.group(1))


def run(interp, script, tmp_path):
    out = tmp_path / "report"
    r = interp.profile(script, options=["--output", str(out)])
    assert r.returncode == 0, r.stderr
    return out, r


@pytest.mark.parametrize(
    "source,failures_first",
    [("bytearray", False), ("numpy", False), ("bytearray", True)],
    ids=["bytearray", "numpy", "after-1000-memory-errors"],
)
def test_peak_is_the_moment_a_and_b_were_both_alive(interp, write_script, tmp_path, source, failures_first):
    if source == "numpy":
        has_numpy = subprocess.run([interp.python, "-c", "import numpy"], capture_output=True).returncode == 0
        if not has_numpy:
            pytest.skip("numpy is not installed for this interpreter")
    setup = MAKE_BLOCKS[source] + (PROVOKE_MEMORY_ERRORS if failures_first else "")
    before = "provoke_memory_errors()" if failures_first else "pass"
    out, r = run(interp, write_script(A_B_C.format(setup=setup, before=before)), tmp_path)
    # What the interpreter and its imports hold before the pattern starts
    # (numpy alone holds about 12 MiB) is not part of the pattern's peak.
    baseline_mib = int(re.search(r"baseline_kb (\d+)", r.stdout).group(1)) / 1024
    assert abs(peak_mib(r.stderr) - baseline_mib - 500) <= 0.02 * 500, (peak_mib(r.stderr), baseline_mib)
    by_function = peak_by_function(out)
    assert abs(by_function["a"] - 300 * MIB) <= 0.02 * 300 * MIB, by_function
    assert abs(by_function["b"] - 200 * MIB) <= 0.02 * 200 * MIB, by_function
    assert "c" not in by_function
    drawn = {frame["name"].split(" (")[0] for frame in svg_frames((out / "peak-memory.svg").read_text())}
    assert "a" in drawn and "b" in drawn and "c" not in drawn


def test_a_list_grown_by_realloc_is_attributed_to_the_line_that_grows_it(interp, write_script, tmp_path):
    out, r = run(interp, write_script(GROWING_LIST), tmp_path)
    assert peak_mib(r.stderr) >= 100
    by_function = peak_by_function(out)
    assert max(by_function, key=by_function.get) == "grow", by_function
    assert by_function["grow"] >= 100 * MIB
    lines = (out / "peak-memory.prof").read_text().split("\n")
    grow_line = max((l for l in lines if "(grow)" in l), key=lambda l: int(l.rsplit(" ", 1)[1]))
    assert re.search(r"prog\.py:5 \(grow\) \d+$", grow_line), grow_line


MANY_SMALL_THREADS = """
import sys, threading
from vantelo.api import job_status
sys.setswitchinterval(1e-4)  # 500 thread starts, each a hand-over of the interpreter lock
THREADS, PIECES, PIECE = 500, 100, 8192
print("baseline_kb", job_status()["peak_memory_kb"])
all_holding = threading.Barrier(THREADS + 1)
release = threading.Event()
def hold():
    # Less than the sampling interval each: alone, no thread would ever be
    # sampled if every count started at zero.
    held = [bytearray(PIECE) for _ in range(PIECES)]
    all_holding.wait()
    release.wait()
    del held
threads = [threading.Thread(target=hold) for _ in range(THREADS)]
for t in threads:
    t.start()
all_holding.wait()
print("peak_kb", job_status()["peak_memory_kb"])  # every thread holds its blocks
release.set()
for t in threads:
    t.join()
print("held_bytes", THREADS * PIECES * PIECE)
"""


def test_threads_that_each_allocate_less_than_the_interval_add_up(interp, write_script):
    # No report: the peak comes from the job's status while the threads hold
    # their blocks (writing a report of 500 threads is slow, and beside the
    # point here).
    r = interp.profile(write_script(MANY_SMALL_THREADS), options=["--no-report"])
    assert r.returncode == 0, r.stderr
    baseline_mib, peak_mib_, held_mib = (
        int(re.search(r"%s (\d+)" % key, r.stdout).group(1)) / divisor
        for key, divisor in (("baseline_kb", 1024), ("peak_kb", 1024), ("held_bytes", MIB))
    )
    assert abs(peak_mib_ - baseline_mib - held_mib) <= 0.10 * held_mib, (peak_mib_, baseline_mib, held_mib)


# Several thousand distinct stacks of 256 KiB each (anonymous mappings are
# tracked whole, so every one of them is in the profile) and three of 512 MiB:
# the graph keeps the largest stacks that make 99% of the peak, so some of
# the small ones are left out. With SMALL=0 only the big ones remain.
MANY_SMALL_STACKS = """
import mmap, sys
SMALL = int(sys.argv[1])
src = "\\n".join("def f%d():\\n    return mmap.mmap(-1, 256 << 10)" % i for i in range(SMALL))
ns = {"mmap": mmap}
exec(compile(src, "small_stacks.py", "exec"), ns)
small = [ns["f%d" % i]() for i in range(SMALL)]
big = [mmap.mmap(-1, 512 << 20) for _ in range(3)]
"""


@pytest.mark.parametrize("small", [3000, 0], ids=["3000-small-stacks", "no-small-stacks"])
def test_what_the_memory_graphs_leave_out_is_named_where_the_peak_is(interp, write_script, tmp_path, small):
    out = tmp_path / "report"
    r = interp.profile(write_script(MANY_SMALL_STACKS), str(small), options=["--output", str(out)])
    assert r.returncode == 0, r.stderr
    peak = peak_mib(r.stderr)
    titles = [
        re.search(r"Peak tracked memory usage \(([^)]*)\)", (out / name).read_text()).group(1)
        for name in ("peak-memory.svg", "peak-memory-reversed.svg")
    ]
    lines = (out / "peak-memory.prof").read_text().split("\n")
    assert all(re.fullmatch(r".+ \d+", line) for line in lines), [l for l in lines if not re.fullmatch(r".+ \d+", l)]
    drawn_mib = sum(int(line.rsplit(" ", 1)[1]) for line in lines) / MIB
    page = (out / "index.html").read_text()
    if not small:
        assert titles == ["%.1f MiB" % peak] * 2, titles
        assert "not drawn" not in r.stderr and "peakLeftOut" not in page
        assert abs(drawn_mib - peak) <= 0.1, (drawn_mib, peak)
        return
    m = re.fullmatch(r"([\d.]+) MiB; (\d+) small stacks, ([\d.]+) MiB, not drawn", titles[0])
    assert m and titles[1] == titles[0], titles
    left_out = m.group(2) + " small stacks, " + m.group(3) + " MiB, not drawn"
    stacks, left_mib = int(m.group(2)), float(m.group(3))
    assert float(m.group(1)) == peak
    # The figures a user compares add up: the graph's sum and what it leaves
    # out make the peak.
    assert abs(drawn_mib + left_mib - peak) <= 0.15, (drawn_mib, left_mib, peak)
    # 1% of the peak, in stacks of 256 KiB (give or take the interpreter's own).
    assert 0.5 * 0.01 * peak <= left_mib <= 0.01 * peak + 1, left_mib
    assert stacks >= left_mib * 4 - 5
    drawn_small = sum(1 for line in lines if "small_stacks.py" in line)
    assert drawn_small < small <= drawn_small + stacks, (drawn_small, stacks)
    assert "=Vantelo= Peak memory: %.1f MiB; %s in the memory graphs\n" % (peak, left_out) in r.stderr, r.stderr
    assert '<span id="peakLeftOut">%s in the memory graphs</span>' % left_out in page
