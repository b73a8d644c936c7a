"""The peak and the memory chart tell one story: the peak's value is the
chart's highest value, its red line stands where the curve is highest, its
time agrees with the chart, and its stacks hold only the memory of processes
alive at that moment. Programs here have children that end before the
parent's own peak, peaks held for less than a sampling tick, and a filter that
grows as it reads its input."""

import re
import subprocess

import pytest

MIB = 1024 * 1024
TICK_MS = 47

# Two forked children map CHILD MiB each and hold it together, then end; the
# parent then maps OWN MiB for HOLD seconds (0: unmapped at once, well inside
# one sampling tick). Anonymous mappings are tracked whole and cost nothing
# to make, so the timing is the program's, not the page faults'.
CHILDREN_THEN_PARENT = """
import mmap, multiprocessing as mp, sys, time
MIB = 1 << 20
CHILD, OWN, HOLD = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])

def child_work(barrier):
    held = mmap.mmap(-1, CHILD * MIB)
    barrier.wait()
    time.sleep(0.5)
    held.close()

def parent_peak():
    held = mmap.mmap(-1, OWN * MIB)
    time.sleep(HOLD)
    held.close()

if __name__ == "__main__":
    ctx = mp.get_context("fork")
    barrier = ctx.Barrier(2)
    children = [ctx.Process(target=child_work, args=(barrier,)) for _ in range(2)]
    for c in children:
        c.start()
    for c in children:
        c.join()
    time.sleep(0.5)
    parent_peak()
    time.sleep(0.5)
"""

# A filter: keeps a block per line of its input; its peak is at its end.
STDIN_FILTER = """
import sys
kept = []
for line in sys.stdin:
    kept.append(bytes(int(line)))
print(sum(map(len, kept)))
"""

# Feeds the filter slowly at first, then a burst just before the end of its
# input: most of the growth comes after the filter's last sampling tick.
FEED = """
import sys, time
for _ in range(20):
    sys.stdout.write("%d\\n" % (4 << 20)); sys.stdout.flush(); time.sleep(0.04)
sys.stdout.write(("%d\\n" % (4 << 20)) * 50)
"""


def parse_chart(svg):
    """([(x0, x1, y)] steps of the curve, x of the peak line); x in 0..1000
    over the chart's duration, y in 0..100 from the top."""
    d = re.search(r'class="memory" d="([^"]*)"', svg).group(1)
    points = [tuple(map(float, p.split())) for p in d.split(" L")[1:-1]]
    steps = [(points[i][0], points[i + 1][0], points[i][1]) for i in range(0, len(points) - 1, 2)]
    peak = re.search(r'class="peak" x1="([\d.]+)"', svg)
    return steps, float(peak.group(1)) if peak else None


def check_one_truth(out, stderr):
    """Checks (a), (b) and (d) of the report in out; returns the chart's
    duration in ms and the peak's x."""
    page = (out / "index.html").read_text()
    m = re.search(r'id="peakMemory">([\d.]+) MiB, reached ([\d.]+) s after the start', page)
    assert m, page
    page_mib, peak_s = float(m.group(1)), float(m.group(2))
    title_mib = float(re.search(r"Peak tracked memory usage \(([\d.]+) MiB", (out / "peak-memory.svg").read_text())[1])
    said_mib = float(re.search(r"=Vantelo= Peak memory: ([\d.]+) MiB", stderr)[1])
    assert page_mib == title_mib == said_mib, (page_mib, title_mib, said_mib)

    steps, peak_x = parse_chart((out / "performance" / "memory.svg").read_text())
    assert steps and peak_x is not None
    # (a) The chart is scaled so that its top (y = 8, 92% of the height) is
    # the larger of the peak and the curve's highest value: the curve reaches
    # it exactly when the two agree (within a drawn decimal).
    top_y = min(y for _, _, y in steps)
    assert top_y <= 8.2, "the curve stays at %.0f%% of the peak" % ((100 - top_y) / 92 * 100)
    # (b) The red line stands where the curve is highest, within a tick or two.
    tick_x = steps[0][1] - steps[0][0]
    highest = [(x0, x1) for x0, x1, y in steps if y <= top_y + 0.2]
    assert any(x0 - 2 * tick_x <= peak_x <= x1 + 2 * tick_x for x0, x1 in highest), (peak_x, highest)
    # (d) "reached N s after the start" is where the line is on the chart's
    # clock (one step per 47 ms tick in a run this short).
    duration_ms = len(steps) * TICK_MS
    assert abs(peak_s * 1000 - peak_x / 1000 * duration_ms) <= 2 * TICK_MS + 10, (peak_s, peak_x, duration_ms)
    return page_mib


def stack_functions(out):
    """name -> bytes at the peak of the stacks passing through each of the
    program's functions."""
    result = {}
    for line in (out / "peak-memory.prof").read_text().split("\n"):
        stack, count = line.rsplit(" ", 1)
        for name in set(re.findall(r"\((child_work|parent_peak)\)", stack)):
            result[name] = result.get(name, 0) + int(count)
    return result


@pytest.mark.parametrize(
    "child_mib,own_mib,hold,peak_mib,at_peak,ended",
    [
        (150, 100, 0.5, 300, "child_work", "parent_peak"),
        (50, 150, 0.5, 150, "parent_peak", "child_work"),
        # The parent's peak is held for a moment between two ticks.
        (50, 400, 0.0, 400, "parent_peak", "child_work"),
    ],
    ids=["children-larger", "parent-larger", "parent-larger-for-an-instant"],
)
def test_peak_of_a_job_whose_children_end_first(
    interp, write_script, tmp_path, child_mib, own_mib, hold, peak_mib, at_peak, ended
):
    out = tmp_path / "report"
    r = interp.profile(write_script(CHILDREN_THEN_PARENT), str(child_mib), str(own_mib), str(hold),
                       options=["--output", str(out)])
    assert r.returncode == 0, r.stderr
    page_mib = check_one_truth(out, r.stderr)
    # The interpreter's own memory comes on top of the pattern's.
    assert peak_mib <= page_mib <= peak_mib + 40, page_mib
    # (c) What the peak's stacks hold: the processes alive then, and nothing
    # of those that had ended (or not yet begun their part).
    by_function = stack_functions(out)
    assert abs(by_function.get(at_peak, 0) - peak_mib * MIB) <= 0.02 * peak_mib * MIB, by_function
    assert ended not in by_function, by_function


def test_peak_of_a_filter_that_grows_as_it_reads(interp, write_script, tmp_path):
    feed = subprocess.Popen([interp.python, "-c", FEED], stdout=subprocess.PIPE)
    out = tmp_path / "report"
    r = subprocess.run(
        [interp.python, "-m", "vantelo", "run", "--output", str(out), str(write_script(STDIN_FILTER))],
        stdin=feed.stdout, capture_output=True, text=True, env=interp.env(), timeout=120,
    )
    feed.stdout.close()
    assert feed.wait() == 0
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(70 * 4 * MIB)
    page_mib = check_one_truth(out, r.stderr)
    assert 280 <= page_mib <= 320, page_mib
