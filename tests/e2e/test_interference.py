"""Programs a user writes that must not notice the profiler: each runs once
plainly and once profiled, and must print the same, end with the same
status, and stay within a time bound. The rows: signals sent to a main
thread blocked in a system call, process pools that fork and terminate their
workers, many threads with a low descriptor limit, and what a program and
its children find in their descriptor tables."""

import json
import os
import resource
import signal
import subprocess
import time
from dataclasses import dataclass

import pytest

MODES = {"report": None, "no-report": ["--no-report"]}

# Each round: the main thread blocks in one of four calls (for up to WAIT
# seconds) and a signal arrives DELAY seconds later, sent by the kernel's
# timer (SIGALRM) or by another thread (SIGINT, SIGTERM) to the process as a
# whole. The handler, installed by the program, notes when it ran and raises;
# the delay of a round is from the sending to the handler. A signal taken by
# a thread other than the main one leaves the call blocked until its WAIT
# runs out (or a watchdog ends the wait for a call with no timeout).
SIGNALS = """
import json, os, queue, signal, subprocess, sys, threading, time

SIGNAL = getattr(signal, sys.argv[1])
ROUNDS = int(sys.argv[2])
WAIT = 5.0
DELAY = 0.02

class Interrupted(Exception):
    pass

handled = []
def handler(signum, frame):
    handled.append(time.monotonic())
    raise KeyboardInterrupt if signum == signal.SIGINT else Interrupted
signal.signal(SIGNAL, handler)

held = threading.Lock()
held.acquire()
def lock():
    held.acquire(timeout=WAIT)

# Standard input: a pipe that stays open and empty.
read_end, write_end = os.pipe()
os.dup2(read_end, 0)
def read_line():
    input()

empty = queue.Queue()
def get():
    empty.get(timeout=WAIT)

SLEEPER = [sys.executable, "-c", "import time; time.sleep(600)"]
sleeper = subprocess.Popen(SLEEPER)
def wait_child():
    global sleeper
    if sleeper.returncode is not None:  # ended by the watchdog of a lost round
        sleeper = subprocess.Popen(SLEEPER)
    sleeper.wait()

CALLS = [
    ("lock", lock, None),
    ("input", read_line, lambda: os.write(write_end, b"\\n")),
    ("queue", get, None),
    ("wait", wait_child, lambda: sleeper.kill()),
]

sent = []
go = threading.Event()
def sender():
    while True:
        go.wait()
        go.clear()
        time.sleep(DELAY)
        sent.append(time.monotonic())
        os.kill(os.getpid(), SIGNAL)
if SIGNAL != signal.SIGALRM:
    threading.Thread(target=sender, daemon=True).start()

def send():
    if SIGNAL == signal.SIGALRM:
        sent.append(time.monotonic() + DELAY)
        signal.setitimer(signal.ITIMER_REAL, DELAY)
    else:
        go.set()

interrupted = {name: 0 for name, _, _ in CALLS}
for i in range(ROUNDS):
    name, call, unblock = CALLS[i % len(CALLS)]
    watchdog = threading.Timer(WAIT, unblock) if unblock else None
    if watchdog:
        watchdog.start()
    try:
        send()
        call()
        # Not interrupted: the handler runs here, late, if at all.
        give_up = time.monotonic() + 2 * WAIT
        while len(handled) <= i and time.monotonic() < give_up:
            time.sleep(0.001)
    except (Interrupted, KeyboardInterrupt):
        interrupted[name] += 1
    if watchdog:
        watchdog.cancel()
sleeper.kill()
sleeper.wait()
print(sys.argv[1], "handled", len(handled), "of", ROUNDS, "interrupted", interrupted)
print("delays:", json.dumps({name: [h - s for h, s in list(zip(handled, sent))[k::len(CALLS)]]
                             for k, (name, _, _) in enumerate(CALLS)}))
"""

# The main thread blocks (the lock is never released) with the signal at its
# default: the process ends by it, as soon as it is sent. Another thread says
# when: the main thread can say so only before it blocks.
BLOCKED = """
import threading, time
lock = threading.Lock()
lock.acquire()
def announce():
    time.sleep(0.3)
    print("ready", flush=True)
threading.Thread(target=announce, daemon=True).start()
lock.acquire(timeout=60)
print("not interrupted")
"""

POOLS = """
import multiprocessing as mp, sys

def square(x):
    return x * x

if __name__ == "__main__":
    ctx = mp.get_context("fork")
    kind, rounds = sys.argv[1], int(sys.argv[2])
    total = 0
    for _ in range(rounds):
        if kind == "with":
            with ctx.Pool(4) as pool:
                total += sum(pool.map(square, range(100)))
        else:
            pool = ctx.Pool(4)
            pool.terminate()
            pool.join()
    print(kind, rounds, total)
"""

# Each child is sent SIGTERM as soon as it exists, as Pool.terminate() does
# to a worker still starting; the child leaves SIGTERM at its default, so it
# ends by it whenever it comes.
FRESH_CHILDREN = """
import os, signal, sys, time
rounds = int(sys.argv[1])
ended = 0
for _ in range(rounds):
    pid = os.fork()
    if pid == 0:
        time.sleep(0.5)
        os._exit(0)
    os.kill(pid, signal.SIGTERM)
    _, status = os.waitpid(pid, 0)
    ended += os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM
print("ended by SIGTERM:", ended, "of", rounds)
"""

# Idle threads first (the profiler sees each of them), then files until the
# descriptor limit.
THREADS_THEN_FILES = """
import errno, os, threading, time
stop = threading.Event()
threads = [threading.Thread(target=stop.wait) for _ in range(600)]
for t in threads:
    t.start()
time.sleep(1.0)
files = []
try:
    while True:
        files.append(open(os.devnull))
except OSError as e:
    failure = errno.errorcode[e.errno]
for f in files:
    f.close()
stop.set()
for t in threads:
    t.join()
print("stopped by", failure)
print("opened:", len(files))
"""

# The numbers the program's first descriptors get, the numbers it gets back
# for some it closed after the profiler had time to sample a new thread, and
# which descriptors would pass to a program it starts with exec.
LOW_RANGE = """
import fcntl, os, threading, time
first = [os.open(os.devnull, os.O_RDONLY) for _ in range(8)]
print("first:", first)
for fd in first[1::3]:
    os.close(fd)
t = threading.Thread(target=time.sleep, args=(0.3,))
t.start()
t.join()
time.sleep(0.3)
print("again:", [os.open(os.devnull, os.O_RDONLY) for _ in first[1::3]])
inheritable = []
for name in os.listdir("/proc/self/fd"):
    fd = int(name)
    try:
        if not fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC:
            inheritable.append(fd)
    except OSError:  # the listing's own descriptor, closed by now
        pass
print("inheritable:", sorted(inheritable))
print("others:", sorted(set(map(int, os.listdir("/proc/self/fd"))) - set(range(3)) - set(first)))
"""

# A child (profiled too: it is the same interpreter) lists every descriptor
# it holds below its limit, as a program that closes or counts them does;
# it must hold what it was given and nothing else.
CHILD_DESCRIPTORS = """
import os, subprocess, sys
if sys.argv[1:] == ["child"]:
    held = []
    for fd in range(os.sysconf("SC_OPEN_MAX")):
        try:
            os.fstat(fd)
        except OSError:
            continue
        held.append(fd)
    print(",".join(map(str, held)))
    sys.exit(0)
passed, kept = os.pipe()
os.set_inheritable(passed, True)
os.set_inheritable(kept, True)  # inheritable, but not passed: closed in the child
seen = subprocess.run([sys.executable, __file__, "child"], pass_fds=[passed], capture_output=True, text=True,
                      check=True).stdout.split(",")
names = {"0": "0", "1": "1", "2": "2", str(passed): "passed", str(kept): "kept"}
print("child holds:", [names.get(fd.strip(), "other") for fd in seen])
print("others:", sorted(int(fd) for fd in seen if fd.strip() not in names))
"""

# Lines that hold measurements (different run to run) rather than outcomes.
MEASURED = ("delays:", "opened:", "others:")


@dataclass
class Outcome:
    returncode: int
    stdout: str
    stderr: str
    seconds: float
    hung: bool

    def outcome(self):
        """What must be the same plainly and profiled."""
        shown = "\n".join(line for line in self.stdout.splitlines() if not line.startswith(MEASURED))
        theirs = "\n".join(line for line in self.stderr.splitlines() if not line.startswith("=Vantelo= "))
        return self.returncode, shown, theirs

    def measured(self, prefix):
        for line in self.stdout.splitlines():
            if line.startswith(prefix):
                return line[len(prefix):].strip()
        raise AssertionError("no %r line in %r (stderr: %s)" % (prefix, self.stdout, self.stderr))


def start(interp, script, args, mode, tmp_path, nofile=None):
    """Starts ``script`` plainly (mode None) or profiled in ``mode``, in a
    session of its own so that a hung run's workers can be ended with it."""
    command = [interp.python]
    if mode is not None:
        options = MODES[mode] if MODES[mode] is not None else ["-o", str(tmp_path / "report")]
        command += ["-m", "vantelo", "run"] + options
    command += [str(script)] + [str(a) for a in args]

    def limit():
        if nofile is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

    return subprocess.Popen(
        command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=interp.env(), cwd=tmp_path, start_new_session=True, preexec_fn=limit,
    )


def finish(p, started, timeout):
    try:
        out, err = p.communicate(timeout=timeout)
        hung = False
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        hung = True
    return Outcome(p.returncode, out, err, time.monotonic() - started, hung)


def run(interp, script, args, mode, tmp_path, timeout=60, nofile=None):
    started = time.monotonic()
    return finish(start(interp, script, args, mode, tmp_path, nofile), started, timeout)


def run_both(interp, write_script, program, args, mode, tmp_path, timeout=60, nofile=None):
    script = write_script(program)
    plain = run(interp, script, args, None, tmp_path, timeout, nofile)
    assert not plain.hung and plain.returncode == 0, plain.stderr
    profiled = run(interp, script, args, mode, tmp_path, timeout, nofile)
    assert not profiled.hung, "profiled run hung (killed after %d s): %s" % (timeout, profiled.stderr[-2000:])
    assert profiled.outcome() == plain.outcome()
    return plain, profiled


# The bound for a handler's delay. Plainly it is a few milliseconds; a signal
# that waited for the blocked call's own timeout waited 5 s.
HANDLER_BOUND = 1.0


def slow_rounds(delays):
    slow = {call: ["%.2f" % d for d in ds if d > HANDLER_BOUND] for call, ds in delays.items()}
    return {call: ds for call, ds in slow.items() if ds}


@pytest.mark.parametrize("signame", ["SIGALRM", "SIGINT", "SIGTERM"])
def test_signal_interrupts_a_blocked_main_thread(interp, write_script, tmp_path, signame):
    # With a report: the launcher stays as the parent, and all the
    # profiler's threads run.
    rounds = 40  # ten for each call: a fault of one round in three shows
    plain, profiled = run_both(interp, write_script, SIGNALS, [signame, rounds], "report", tmp_path, timeout=240)
    assert plain.stdout.startswith("%s handled %d of %d" % (signame, rounds, rounds)), plain.stdout
    for name, run_ in (("plain", plain), ("profiled", profiled)):
        delays = json.loads(run_.measured("delays:"))
        assert sum(map(len, delays.values())) == rounds
        slow = slow_rounds(delays)
        assert not slow, "%s: rounds whose handler waited more than %.1f s: %s" % (name, HANDLER_BOUND, slow)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_signal_from_outside_ends_a_blocked_program(interp, write_script, tmp_path, mode, signum):
    # As a user's Ctrl-C or a scheduler's time limit reaches the job: sent to
    # the process that was started (the launcher, when it stays as the
    # program's parent), with the program's handler at its default.
    script = write_script(BLOCKED)
    outcomes = []
    for how in (None, mode):
        p = start(interp, script, [], how, tmp_path)
        assert p.stdout.readline() == "ready\n", p.communicate(timeout=60)
        sent = time.monotonic()
        p.send_signal(signum)
        outcomes.append(finish(p, sent, 60))
    plain, profiled = outcomes
    assert not profiled.hung, profiled.stderr
    assert plain.returncode == -signum
    assert profiled.outcome() == plain.outcome()
    # The profiled job may write its report first.
    assert profiled.seconds < 15, profiled.seconds


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind, rounds", [("with", 100), ("terminate", 50)])
def test_pools_end_their_workers(interp, write_script, tmp_path, mode, kind, rounds):
    # A worker that outlives terminate() hangs the round: a few rounds in a
    # hundred did, so enough rounds to catch that, few enough to take
    # seconds when none hangs.
    plain, profiled = run_both(interp, write_script, POOLS, [kind, rounds], mode, tmp_path, timeout=30)
    assert plain.stdout.split()[:2] == [kind, str(rounds)]
    assert profiled.seconds < max(20, 5 * plain.seconds), (profiled.seconds, plain.seconds)


@pytest.mark.parametrize("mode", MODES)
def test_sigterm_ends_a_child_just_forked(interp, write_script, tmp_path, mode):
    plain, profiled = run_both(interp, write_script, FRESH_CHILDREN, [20], mode, tmp_path)
    assert plain.stdout == "ended by SIGTERM: 20 of 20\n"


@pytest.mark.parametrize("mode", MODES)
def test_idle_threads_leave_the_descriptor_limit_to_the_program(interp, write_script, tmp_path, mode):
    plain, profiled = run_both(interp, write_script, THREADS_THEN_FILES, [], mode, tmp_path, nofile=1024)
    assert plain.measured("stopped by") == "EMFILE"
    opened_plain, opened_profiled = int(plain.measured("opened:")), int(profiled.measured("opened:"))
    assert opened_plain > 1000
    # A few descriptors of the profiler's own, whatever the number of threads.
    assert opened_profiled >= opened_plain - 8, (opened_profiled, opened_plain)


@pytest.mark.parametrize("mode", MODES)
def test_program_owns_the_low_descriptors(interp, write_script, tmp_path, mode):
    plain, profiled = run_both(interp, write_script, LOW_RANGE, [], mode, tmp_path)
    assert plain.measured("first:") == str(list(range(3, 11)))
    assert plain.measured("inheritable:") == "[0, 1, 2]"
    # (The first rows above show the low numbers free; this, that the
    # profiler holds few at all.)
    others = json.loads(profiled.measured("others:"))
    assert len(others) <= 8, others


@pytest.mark.parametrize("mode", MODES)
def test_child_holds_only_what_it_was_given(interp, write_script, tmp_path, mode):
    plain, profiled = run_both(interp, write_script, CHILD_DESCRIPTORS, [], mode, tmp_path)
    assert plain.measured("child holds:") == str(["0", "1", "2", "passed"])
