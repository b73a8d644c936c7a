"""The profiler's threads are guests in the program's process: in the
top-level process, in a forked child and in a child started with exec, every
one of them blocks every asynchronous signal (so a signal meant for the
program is taken by one of its own threads), the program's descriptor table
holds exactly what it holds without the profiler, and a child leaves SIGTERM
at its default."""

import json
import signal
import subprocess

import pytest

# Prints, for the process it runs in and for a forked and an exec'd child
# (each profiled), the blocked-signal masks of the threads the program did
# not start and the descriptors the program's table holds.
PROBE = """
import json, os, signal, subprocess, sys, threading, time

def probe():
    # The profiler's threads of a new process may still be starting (a thread
    # in creation shows every signal blocked for a moment).
    time.sleep(0.3)
    mine = {str(threading.get_native_id())} if hasattr(threading, "get_native_id") else set()
    masks = {}
    for tid in os.listdir("/proc/self/task"):
        if tid in mine or tid == str(os.getpid()):
            continue
        with open("/proc/self/task/%s/status" % tid) as f:
            fields = dict(l.split(":", 1) for l in f.read().splitlines() if ":" in l)
        masks[fields["Name"].strip() + "/" + tid] = int(fields["SigBlk"], 16)
    return {"masks": masks, "fds": sorted(int(fd) for fd in os.listdir("/proc/self/fd")),
            "sigterm": signal.getsignal(signal.SIGTERM) == signal.SIG_DFL}

if len(sys.argv) > 1:
    print(json.dumps(probe()))
    sys.exit(0)
result = {"top": probe()}
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(r)
    os.write(w, json.dumps(probe()).encode())
    os._exit(0)
os.close(w)
data = b""
while True:
    chunk = os.read(r, 65536)
    if not chunk:
        break
    data += chunk
os.close(r)
os.waitpid(pid, 0)
result["forked"] = json.loads(data)
result["exec"] = json.loads(subprocess.run([sys.executable, __file__, "child"], capture_output=True, check=True).stdout)
print(json.dumps(result))
"""

ASYNCHRONOUS = [signal.SIGINT, signal.SIGTERM, signal.SIGALRM, signal.SIGCHLD, signal.SIGUSR1, signal.SIGHUP,
                signal.SIGQUIT, signal.SIGPIPE, signal.SIGABRT, signal.SIGWINCH]
SYNCHRONOUS = [signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE]


def bit(signum):
    return 1 << (signum - 1)


@pytest.mark.parametrize("options", [["--no-report"], ["--output", "report"]], ids=["no-report", "report"])
def test_profiler_threads_block_signals_and_hold_no_program_descriptor(interp, write_script, options):
    prog = write_script(PROBE)
    plain = interp.run([str(prog)])
    assert plain.returncode == 0, plain.stderr
    profiled = interp.profile(prog, options=options)
    assert profiled.returncode == 0, profiled.stderr
    plain, profiled = json.loads(plain.stdout), json.loads(profiled.stdout)
    for where in ("top", "forked", "exec"):
        masks = profiled[where]["masks"]
        assert masks, "%s: no profiler thread seen" % where
        for thread, mask in masks.items():
            unblocked = [signal.Signals(s).name for s in ASYNCHRONOUS if not mask & bit(s)]
            assert not unblocked, "%s: %s takes %s" % (where, thread, unblocked)
            blocked = [signal.Signals(s).name for s in SYNCHRONOUS if mask & bit(s)]
            assert not blocked, "%s: %s blocks %s" % (where, thread, blocked)
        # The probe's own listing descriptor is the same number either way.
        assert profiled[where]["fds"] == plain[where]["fds"], where
    # The launcher's SIGTERM handler (it writes the report first) is the
    # job's alone: a forked worker is ended by SIGTERM at once.
    assert profiled["forked"]["sigterm"] and profiled["exec"]["sigterm"]


# Runs the rest of its command line with unshare(2) refused (EPERM), as a
# container's default system-call filter refuses it: the profiler's threads
# then share the program's descriptor table.
NO_UNSHARE = r"""
import ctypes, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
SYS_UNSHARE, AUDIT_ARCH_X86_64 = 272, 0xC000003E
def stmt(code, k): return struct.pack("HBBI", code, 0, 0, k)
def jump(code, k, jt, jf): return struct.pack("HBBI", code, jt, jf, k)
program = b"".join([
    stmt(0x20, 4), jump(0x15, AUDIT_ARCH_X86_64, 1, 0), stmt(0x06, 0x7FFF0000),  # other arches: allow
    stmt(0x20, 0), jump(0x15, SYS_UNSHARE, 0, 1), stmt(0x06, 0x00050000 | 1),     # unshare: EPERM
    stmt(0x06, 0x7FFF0000),
])
buf = ctypes.create_string_buffer(program)
class Prog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
prog = Prog(len(program) // 8, ctypes.addressof(buf))
assert libc.prctl(38, 1, 0, 0, 0) == 0  # PR_SET_NO_NEW_PRIVS
assert libc.prctl(22, 2, ctypes.byref(prog), 0, 0) == 0, ctypes.get_errno()  # PR_SET_SECCOMP, filter
os.execv(sys.argv[1], sys.argv[1:])
"""

THREADS_THEN_FDS = """
import os, sys, threading
ev = threading.Event()
threads = [threading.Thread(target=ev.wait) for _ in range(100)]
for t in threads: t.start()
import time; time.sleep(0.5)
held = {}
for fd in os.listdir("/proc/self/fd"):
    try:
        link = os.readlink("/proc/self/fd/" + fd)
    except OSError:  # the listing's own descriptor, closed by now
        continue
    if int(fd) > 2:
        held[int(fd)] = link
import json
print(json.dumps({"held": held, "cloexec": all(not os.get_inheritable(fd) for fd in held)}))
ev.set()
for t in threads: t.join()
"""


def test_where_the_kernel_refuses_a_table_of_its_own_profiling_still_works(interp, write_script, tmp_path):
    wrapper = write_script(NO_UNSHARE, name="no_unshare.py")
    prog = write_script(THREADS_THEN_FDS)
    out = tmp_path / "report"
    env = interp.env()
    r = subprocess.run(
        [interp.python, str(wrapper), interp.python, "-m", "vantelo", "run", "--output", str(out), str(prog)],
        capture_output=True, text=True, env=env, timeout=120,
    )
    assert r.returncode == 0, r.stderr
    probe = json.loads(r.stdout)
    held = {int(fd): link for fd, link in probe["held"].items()}
    # The profiler's files are back in the program's table: a fixed few,
    # none in the low numbers, none inherited by an exec'd program, however
    # many threads run.
    assert held and len(held) <= 48, held
    assert min(held) >= 14, held
    assert probe["cloexec"], held
    assert (out / "index.html").is_file()
    assert "(<module>)" in (out / "performance.prof").read_text()


# CPython 3.12 and later warn at fork() in a process with more than one
# thread. The profiler's threads must not make a single-threaded program
# warn (an error under -W error), and a program with a thread of its own
# must still be warned.
FORKS = """
import os, sys, threading, time
if sys.argv[1] == "threaded":
    threading.Thread(target=time.sleep, args=(1,), daemon=True).start()
for _ in range(2):
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
print("forked")
"""


@pytest.mark.parametrize("kind", ["single", "threaded"])
def test_fork_warns_only_when_the_program_itself_has_threads(interp, write_script, kind):
    prog = write_script(FORKS)
    plain = interp.run(["-W", "error::DeprecationWarning", str(prog), kind])
    profiled = interp.run(["-W", "error::DeprecationWarning", "-m", "vantelo", "run", "--no-report", str(prog), kind])
    assert (profiled.returncode, profiled.stdout) == (plain.returncode, plain.stdout), profiled.stderr
    assert ("multi-threaded" in profiled.stderr) == ("multi-threaded" in plain.stderr), profiled.stderr


# A process that holds a POSIX record lock and execs a profiled Python (a
# pid-file lock kept across exec) keeps its lock. A lock of that kind goes
# when its owner closes any descriptor of the file; the profiler's table
# starts as a copy of the program's and closes every descriptor in it, which
# is harmless only because the kernel counts the descriptor table, not the
# process, as a record lock's owner.
LOCKED_EXEC = """
import fcntl, os, sys
path, stage = sys.argv[1], sys.argv[2]
if stage == "lock":
    fd = os.open(path, os.O_RDWR | os.O_CREAT)
    fcntl.lockf(fd, fcntl.LOCK_EX)
    os.set_inheritable(fd, True)
    os.execv(sys.executable, [sys.executable] + sys.argv[3:] + [__file__, path, "check"])
# Another process tries the lock: it must still be held.
probe = "import fcntl, os, sys\\nfd = os.open(sys.argv[1], os.O_RDWR)\\n" \\
        "try:\\n    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\\n    print('free')\\n" \\
        "except OSError:\\n    print('held')\\n"
import subprocess
print(subprocess.run([sys.executable, "-c", probe, path], capture_output=True, text=True, env={}).stdout.strip())
"""


def test_a_record_lock_kept_across_exec_stays_held(interp, write_script, tmp_path):
    prog = write_script(LOCKED_EXEC)
    lock = tmp_path / "job.pid"
    plain = interp.run([str(prog), str(lock), "lock"])
    profiled = interp.run([str(prog), str(lock), "lock", "-m", "vantelo", "run", "--no-report"])
    assert plain.stdout == "held\n", plain.stderr
    assert profiled.stdout == plain.stdout, profiled.stderr
