"""Every failpoint, end to end: an internal failure injected anywhere leaves
the program's output, exit status and run time as they are without the
profiler."""

import re
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def failpoint_names():
    """Every place that calls failpoint(...) in the library's sources, so that a
    new failpoint joins the table by itself."""
    names = set()
    for source in (ROOT / "src").rglob("*.[ch]*"):
        names.update(re.findall(r'failpoint\("(\w+)"\)', source.read_text(errors="replace")))
    return sorted(names)


# Allocates, starts threads that compute and allocate, outlasts a few of the
# sampler's ticks, runs a child interpreter under the profiler (it inherits
# the preload through os.environ), and ends with a status of its own.
PROGRAM = r"""
import hashlib, os, subprocess, sys, threading, time

def work(seed):
    blocks = [bytearray(64 << 10) for _ in range(40)]
    digest = hashlib.sha256(str(seed).encode())
    for i in range(2000):
        digest.update(blocks[i % 40][:64])
    return digest.hexdigest()[:16]

results = {}
def worker(n):
    results[n] = work(n)
threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
[t.start() for t in threads]
big = [bytearray(1 << 20) for _ in range(30)]
time.sleep(0.3)  # a few sampling ticks, whatever the machine's speed
[t.join() for t in threads]
child = subprocess.run(
    [sys.executable, "-c", "print(sum(len(bytearray(1 << 20)) for _ in range(20)))"],
    env=dict(os.environ), capture_output=True, text=True,
)
sys.stderr.write(child.stderr)  # where a failure injected in the child shows
print(sorted(results.items()), len(big), child.returncode, child.stdout.strip())
sys.exit(3)
"""

# A hang must fail the test, not stall the suite.
RUN_LIMIT_SECONDS = 60


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    path = tmp_path_factory.mktemp("failpoints") / "prog.py"
    path.write_text(PROGRAM)
    return path


@pytest.mark.parametrize("name", failpoint_names())
def test_a_failure_injected_at_any_failpoint_leaves_the_program_as_it_is(interp, program, tmp_path, name):
    start = time.monotonic()
    plain = interp.run([str(program)], timeout=RUN_LIMIT_SECONDS)
    plain_seconds = time.monotonic() - start
    assert plain.returncode == 3, plain.stderr

    start = time.monotonic()
    profiled = interp.run(
        ["-m", "vantelo", "run", "--output", str(tmp_path / "report"), str(program)],
        timeout=RUN_LIMIT_SECONDS,
        VANTELO_FAILPOINT=name,
    )
    profiled_seconds = time.monotonic() - start
    assert "Failpoint injected: %s" % name in profiled.stderr, "the program never reached it"
    assert (profiled.returncode, profiled.stdout) == (plain.returncode, plain.stdout), profiled.stderr[-3000:]
    # Normal time: what the profiler costs such a short program anyway
    # (start-up, a report), not a wait for something that never comes.
    assert profiled_seconds < 5 * plain_seconds + 10, (profiled_seconds, plain_seconds)


def test_every_failpoint_is_in_the_table():
    assert len(failpoint_names()) >= 10, failpoint_names()
