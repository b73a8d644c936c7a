"""The report under adverse conditions: a program that holds every
descriptor its limit allows, one whose garbage holds open files, an output
directory on a full or read-only disk. The report is written, or one line says why not and nothing
half-written is left; the program's output and status never change."""

import os
import resource
import shutil
import subprocess

import pytest

# Holds every descriptor it may open; "child" also starts a profiled Python
# child while it holds them (freeing a few for the start, taking them back).
HOLD_EVERY_DESCRIPTOR = """
import subprocess, sys

def hog():
    return [bytearray(10 << 20) for _ in range(5)]

def take_every_descriptor(held):
    try:
        while True:
            held.append(open(__file__))
    except OSError as e:
        assert e.errno == 24

blocks = hog()
held = []
take_every_descriptor(held)
if sys.argv[1] == "child":
    for _ in range(4):
        held.pop().close()
    child = subprocess.Popen([sys.executable, "-c", "import time; x = bytearray(5 << 20); time.sleep(0.5)"])
    take_every_descriptor(held)
    child.wait()
print("done", flush=True)
"""


def _limit_descriptors(n):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))


@pytest.mark.parametrize("children", ["alone", "child"])
def test_a_program_that_holds_every_descriptor_still_gets_its_report(interp, write_script, tmp_path, children):
    script = write_script(HOLD_EVERY_DESCRIPTOR)
    report = tmp_path / "report"
    results = []
    for cmd in (
        [interp.python, str(script), children],
        [interp.python, "-m", "vantelo", "run", "-o", str(report), str(script), children],
    ):
        r = subprocess.run(
            cmd, capture_output=True, text=True, env=interp.env(), timeout=120, preexec_fn=_limit_descriptors(40)
        )
        results.append(r)
    plain, profiled = results
    assert plain.returncode == 0, plain.stderr
    assert profiled.returncode == 0 and profiled.stdout == plain.stdout == "done\n", profiled.stderr
    assert (report / "index.html").is_file(), profiled.stderr
    assert "=Vantelo= Report: %s" % (report / "index.html") in profiled.stderr
    assert "Error logging result" not in profiled.stderr
    # A child that cannot be accepted yet is retried quietly, not in a loop.
    assert profiled.stderr.count("Error accepting unix socket") <= 1, profiled.stderr[:2000]


# Threads that keep dropping open files in reference cycles, and a garbage
# collector that runs after every few allocations: whichever thread holds
# the interpreter lock at a collection closes those files, the profiler's
# threads too while they look up lines and names for the report.
GARBAGE_WITH_OPEN_FILES = """
import gc, threading, time

class Holder:
    pass

def churn():
    while True:
        h = Holder()
        h.self = h
        h.f = open(__file__)
        del h

gc.set_threshold(5)
for _ in range(2):
    threading.Thread(target=churn, daemon=True).start()
blocks = [bytearray(1 << 20) for _ in range(20)]
time.sleep(0.5)
print("done", flush=True)
"""


def test_files_the_program_leaves_to_the_garbage_collector_do_not_cost_the_report(interp, write_script, tmp_path):
    # Collected on a profiler thread, they were closed by their numbers in the
    # profiler's own descriptor table: the report's archive went with them
    # ("Bad file descriptor", or an archive cut short) in 3 runs of 6.
    script = write_script(GARBAGE_WITH_OPEN_FILES)
    for run in range(4):
        report = tmp_path / ("report%d" % run)
        r = interp.profile(script, options=["-o", str(report)])
        assert r.returncode == 0 and r.stdout == "done\n", r.stderr
        assert (report / "peak-memory.speedscope.json").is_file(), (run, r.stderr)
        assert "No local report" not in r.stderr and "Failed to generate" not in r.stderr, r.stderr


# Makes the disk of the report directory full, or read-only, once the job
# runs (the output directory was checked writable at the start).
SPOIL_THE_DISK = """
import os, subprocess, sys
mount, how = sys.argv[1], sys.argv[2]
blocks = [bytearray(4 << 20) for _ in range(5)]
if how == "full":
    fd = os.open(os.path.join(mount, "filler"), os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, b"x" * 4096)
    except OSError:
        os.close(fd)
else:
    subprocess.run(["mount", "-o", "remount,ro", mount], check=True)
print("spoilt", flush=True)
"""


# In a private mount namespace (as root of a user namespace): a 1 MiB file
# system at $1, an empty output directory on it when $2 is "exists", then
# the command; after it, the regular files left on that file system.
ON_A_SMALL_DISK = """
disk=$1; exists=$2; shift 2
mount -t tmpfs -o size=1m tmpfs "$disk" || exit 99
if [ "$exists" = exists ]; then mkdir "$disk/report"; fi
"$@"
status=$?
echo "=== left:"
cd "$disk" && find . -type f ! -name filler | sort
exit $status
"""


@pytest.fixture
def small_disk(tmp_path):
    """(disk, run): run(cmd, exists, env) runs cmd with a small file system at
    disk; returns (status, program's stdout, stderr, files left). Skips when
    this machine does not allow it."""
    disk = tmp_path / "disk"
    disk.mkdir()

    def run(cmd, exists, env):
        r = subprocess.run(
            ["unshare", "-rm", "sh", "-c", ON_A_SMALL_DISK, "sh", str(disk), exists] + cmd,
            capture_output=True,
            text=True,
            env=env,
            timeout=120,
        )
        if r.returncode == 99 or shutil.which("unshare") is None:
            pytest.skip("cannot mount a small file system here: %s" % r.stderr.strip())
        out, _, left = r.stdout.partition("=== left:\n")
        return r.returncode, out, r.stderr, left.split()

    return disk, run


@pytest.mark.parametrize("exists", ["exists", "made by the report"])
@pytest.mark.parametrize(
    "how, reason",
    [("full", "No space left on device"), ("read-only", "Read-only file system")],
)
def test_a_report_on_a_spoilt_disk_leaves_nothing_half_written(
    interp, write_script, small_disk, how, reason, exists
):
    disk, run = small_disk
    script = write_script(SPOIL_THE_DISK)
    report = disk / "report"
    plain = run([interp.python, str(script), str(disk), how], exists, interp.env())
    profiled = run(
        [interp.python, "-m", "vantelo", "run", "-o", str(report), str(script), str(disk), how], exists, interp.env()
    )
    assert plain[:2] == (0, "spoilt\n"), plain
    assert profiled[:2] == plain[:2], profiled
    assert profiled[3] == [], profiled  # not one file of the report
    said = [l for l in profiled[2].splitlines() if "report" in l.lower()]
    assert len(said) == 1 and said[0].startswith("=Vantelo= No local report was written: could not "), profiled[2]
    assert reason in said[0], said
