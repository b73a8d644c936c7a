"""A job that never reaches its own end still leaves a report: the launcher
watches the program and, when it dies without writing one, puts the report
from the library's last checkpoint into the output directory."""

import os
import signal
import subprocess
import time

import pytest

# Under the launcher, waits for a checkpoint that has a peak of 300 MiB.
WAIT_FOR_CHECKPOINT = """
checkpoint = os.environ.get("__VANTELO_CHECKPOINT")
if checkpoint:
    from vantelo._watcher import checkpoint_info, latest_checkpoint

    sys.stderr.write("checkpoint: %s\\n" % checkpoint)
    deadline = time.time() + 60
    while time.time() < deadline:
        latest = latest_checkpoint(checkpoint)
        if latest and int(checkpoint_info(latest[1])["peak_kb"]) >= 300 << 10:
            break
        time.sleep(0.05)
"""

HOG = (
    """
import os, signal, sys, time

def hog():
    return bytearray(300 << 20)

held = hog()
"""
    + WAIT_FOR_CHECKPOINT
    + """print("holding", flush=True)
how = sys.argv[1]
if how == "sigkill":
    os.kill(os.getpid(), signal.SIGKILL)
elif how == "os_exit":
    os._exit(3)
elif how == "segfault":
    import ctypes
    ctypes.string_at(0)
elif how == "wait":
    time.sleep(60)
"""
)

MIB = 1 << 20


def _bytes_in(report, function):
    total = 0
    with open(os.path.join(report, "peak-memory.prof"), encoding="utf-8") as f:
        for line in f:
            stack, _, count = line.rstrip("\n").rpartition(" ")
            if stack.split(";")[-1].endswith("(%s)" % function):
                total += int(count)
    return total


def _watch(interp, args, report, send=None):
    """Runs plain and profiled; ``send`` is a signal sent to the launcher
    itself once the program says it holds its memory. Returns (plain,
    profiled) as (returncode, stdout, stderr)."""
    results = []
    for profiled in (False, True):
        cmd = [interp.python] + (["-m", "vantelo", "run", "-o", str(report)] if profiled else []) + args
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=interp.env())
        if send is not None:
            assert proc.stdout.readline() == "holding\n"
            proc.send_signal(send)
        out, err = proc.communicate(timeout=120)
        results.append((proc.returncode, out, err))
    return results


@pytest.mark.parametrize(
    "how, send, ended",
    [
        ("sigkill", None, "ended by SIGKILL"),
        ("os_exit", None, "ended with exit status 3"),
        ("segfault", None, "ended by SIGSEGV"),
        # A scheduler's SIGTERM goes to the process it started, the launcher:
        # passed on, it lets the program write its own report.
        ("wait", signal.SIGTERM, None),
    ],
)
def test_a_killed_job_leaves_its_report(interp, write_script, tmp_path, how, send, ended):
    script = write_script(HOG)
    report = tmp_path / "report"
    plain, profiled = _watch(interp, [str(script), how], report, send)
    assert profiled[0] == plain[0], profiled[2]
    assert profiled[1] == plain[1]
    assert "Traceback" not in profiled[2], profiled[2]
    assert (report / "peak-memory.prof").exists(), profiled[2]
    held = _bytes_in(report, "hog")
    assert 0.97 * 300 * MIB <= held <= 1.03 * 300 * MIB, held
    page = (report / "index.html").read_text(encoding="utf-8")
    if ended is None:
        assert "vantelo-checkpoint-banner" not in page
        assert "=Vantelo= Profiling finished for job %s." % script.name in profiled[2]
    else:
        assert "The program %s after " % ended in page
        assert "report from the checkpoint at " in page
        assert "=Vantelo= Report: %s" % (report / "index.html") in profiled[2]
    # The launcher's private directory is gone.
    checkpoint = [line for line in profiled[2].splitlines() if line.startswith("checkpoint: ")]
    assert len(checkpoint) == 1 and not os.path.exists(os.path.dirname(checkpoint[0][len("checkpoint: ") :]))


def test_a_finished_job_keeps_its_own_report(interp, write_script, tmp_path):
    script = write_script(HOG)
    report = tmp_path / "report"
    r = interp.profile(script, "return", options=["-o", str(report)])
    assert r.returncode == 0, r.stderr
    assert "vantelo-checkpoint-banner" not in (report / "index.html").read_text(encoding="utf-8")
    assert r.stderr.count("=Vantelo= Report: ") == 1


OOM = (
    """
import os, sys, time

def hog(blocks):
    block = bytearray(100 << 20)
    block[::4096] = b"x" * len(block[::4096])  # touched: resident
    blocks.append(block)

blocks = []
for _ in range(3):
    hog(blocks)
"""
    + WAIT_FOR_CHECKPOINT
    + """print("holding", flush=True)
for _ in range(20):  # far past the limit: the kernel's OOM killer ends it
    hog(blocks)
"""
)

LIMIT = 450 << 20


@pytest.fixture
def limited_cgroup(tmp_path):
    """cgroup.procs of a new memory cgroup limited to LIMIT bytes, below
    this process's own (v1 memory controller, else v2); skips the test when
    this machine does not let it make one."""
    with open("/proc/self/cgroup") as f:
        entries = [line.rstrip("\n").split(":", 2) for line in f]
    made = None
    for _, controllers, path in entries:
        if "memory" in controllers.split(","):
            made = ("/sys/fs/cgroup/memory" + path.rstrip("/") + "/vantelo-test-%d" % os.getpid(), "memory.limit_in_bytes")
    if made is None:
        for hierarchy, controllers, path in entries:
            if hierarchy == "0" and controllers == "":
                made = ("/sys/fs/cgroup" + path.rstrip("/") + "/vantelo-test-%d" % os.getpid(), "memory.max")
    if made is None:
        pytest.skip("no memory cgroup")
    directory, limit_file = made
    try:
        os.mkdir(directory)
        with open(os.path.join(directory, limit_file), "w") as f:
            f.write(str(LIMIT))
    except OSError as e:
        pytest.skip("cannot make a memory cgroup here: %s" % e)
    try:
        yield os.path.join(directory, "cgroup.procs")
    finally:
        for _ in range(100):
            try:
                os.rmdir(directory)
                break
            except OSError:
                time.sleep(0.1)


def test_a_job_the_oom_killer_ends_leaves_its_report_and_the_limit(interp, write_script, tmp_path, limited_cgroup):
    script = write_script(OOM)
    report = tmp_path / "report"

    def enter_cgroup():
        with open(limited_cgroup, "w") as f:
            f.write(str(os.getpid()))

    results = []
    for cmd in ([interp.python, str(script)], [interp.python, "-m", "vantelo", "run", "-o", str(report), str(script)]):
        r = subprocess.run(cmd, capture_output=True, text=True, env=interp.env(), timeout=120, preexec_fn=enter_cgroup)
        results.append(r)
    plain, profiled = results
    assert plain.returncode == -signal.SIGKILL, plain.stderr
    assert profiled.returncode == plain.returncode, profiled.stderr
    assert profiled.stdout == plain.stdout == "holding\n"
    assert (report / "peak-memory.prof").exists(), profiled.stderr
    held = _bytes_in(report, "hog")
    assert 0.97 * 300 * MIB <= held <= LIMIT, held
    page = (report / "index.html").read_text(encoding="utf-8")
    assert "The program ended by SIGKILL after " in page
    assert "=Vantelo= Memory limit (cgroup): 450.0 MiB; the peak was " in profiled.stderr
    # The page and the memory chart show the limit as well.
    assert '<dd id="memoryLimit">450.0 MiB; the peak was ' in page
    assert '<line class="limit"' in (report / "performance" / "memory.svg").read_text(encoding="utf-8")


def test_the_program_dies_with_a_launcher_killed_outright(interp, write_script, tmp_path):
    # As plain python killed by SIGKILL would: nothing is left running.
    script = write_script(
        """
import os, time
print(os.getpid(), flush=True)
time.sleep(60)
"""
    )
    cmd = [interp.python, "-m", "vantelo", "run", "-o", str(tmp_path / "report"), str(script)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=interp.env())
    program = int(proc.stdout.readline())
    assert program != proc.pid  # watched, not replaced
    proc.kill()
    proc.communicate(timeout=30)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % program) as f:
                if f.read().rpartition(")")[2].split()[0] == "Z":
                    break  # dead, not yet reaped by its new parent
        except FileNotFoundError:
            break
        time.sleep(0.05)
    else:
        os.kill(program, signal.SIGKILL)
        pytest.fail("the program outlived its launcher")


# The peak grows to 88 MiB just after a checkpoint has been written (the
# worst moment: the next one may not come before CHECKPOINT_MIN_GAP), and
# the program is killed 2.6 s later, 4 to 6 s into the job. "closerange"
# first closes every descriptor the program did not open, as daemons do,
# the checkpoint files included.
FOLLOW_THE_PEAK = """
import os, resource, signal, sys, time
from vantelo._watcher import checkpoint_info, latest_checkpoint

def hog(blocks, mib):
    blocks.append(bytearray(mib << 20))

def wait_for_checkpoint(at_least_kb):
    checkpoint = os.environ["__VANTELO_CHECKPOINT"]
    deadline = time.time() + 30
    while time.time() < deadline:
        latest = latest_checkpoint(checkpoint)
        if latest and int(checkpoint_info(latest[1])["peak_kb"]) >= at_least_kb:
            return
        time.sleep(0.02)
    sys.exit("no checkpoint with %d KiB" % at_least_kb)

if sys.argv[1] == "closerange":
    os.closerange(3, resource.getrlimit(resource.RLIMIT_NOFILE)[1])
blocks = []
time.sleep(1.5)
hog(blocks, 30)
wait_for_checkpoint(30 << 10)
hog(blocks, 58)
time.sleep(2.6)
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("closes", ["keeps", "closerange"])
def test_the_checkpoint_follows_a_grown_peak(interp, write_script, tmp_path, closes):
    script = write_script(FOLLOW_THE_PEAK)
    report = tmp_path / "report"
    r = interp.profile(script, closes, options=["-o", str(report)])
    assert r.returncode == -signal.SIGKILL, r.stderr
    assert "checkpoint" not in r.stderr.split("=Vantelo=")[0], r.stderr  # no complaint from the library
    page = (report / "index.html").read_text(encoding="utf-8")
    assert "The program ended by SIGKILL after " in page
    held = _bytes_in(report, "hog")
    assert 0.95 * 88 * MIB <= held <= 1.05 * 88 * MIB, (held / MIB, r.stderr)


# Two threads ask for the job's status every 30 ms while checkpoints are
# written (a peak that keeps growing asks for one at every chance).
STATUS_DURING_CHECKPOINTS = """
import threading, time
from vantelo.api import job_status

results = []

def poll():
    blocks, worst, unanswered = [], 0.0, 0
    until = time.monotonic() + 5
    while time.monotonic() < until:
        if len(blocks) < 40:
            blocks.append(bytearray(1 << 20))
        started = time.monotonic()
        status = job_status()
        worst = max(worst, time.monotonic() - started)
        unanswered += status["peak_memory_kb"] == 0
        time.sleep(0.03)
    results.append((worst, unanswered))

threads = [threading.Thread(target=poll) for _ in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("worst %.3f unanswered %d" % (max(w for w, _ in results), sum(u for _, u in results)))
"""


def test_job_status_never_waits_for_a_checkpoint(interp, write_script, tmp_path):
    script = write_script(STATUS_DURING_CHECKPOINTS)
    try:
        r = interp.run(["-m", "vantelo", "run", "-o", str(tmp_path / "report"), str(script)], timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("job_status() deadlocked")  # the launcher was killed; the program dies with it
    assert r.returncode == 0, r.stderr
    worst, unanswered = r.stdout.split()[1::2]
    assert float(worst) < 0.5 and int(unanswered) == 0, r.stdout
