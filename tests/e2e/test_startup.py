"""Loading the library, the launcher, start-up and configuration."""

import json
import os
import re
import shutil
import stat
import subprocess

import pytest
from conftest import BUILD


@pytest.mark.parametrize("checked", [False, True], ids=["optimised", "checked"])
def test_preload_into_non_python_programs_and_plain_interpreter(interp, checked):
    lib = interp.library(checked)
    env = interp.env(LD_PRELOAD=lib)
    assert __import__("subprocess").run(["/bin/true"], env=env).returncode == 0
    r = interp.run(["-c", "pass"], env=env)
    assert r.returncode == 0, r.stderr


CHILD_REPORT = """
import json, os, subprocess, sys
# The child's C environment as it was at exec; its os.environ hides the
# profiler's own variables.
out = subprocess.run([sys.executable, "-c",
    "import json, os; c = dict(l.split('=', 1) for l in open('/proc/self/environ').read().split('\\\\0') if '=' in l); "
    "print(json.dumps({k: c.get(k) for k in ('LD_PRELOAD', 'VANTELO_MODE', '__VANTELO_IPC_DIRECTORY')}))"],
    capture_output=True, text=True, check=True).stdout
# A non-Python program that inherits the preload through Python's own copy of
# the environment still runs.
shell = subprocess.run(["/bin/sh", "-c", "echo shell-ok"], env=dict(os.environ), capture_output=True, text=True)
child = json.loads(out)
ipc = child["__VANTELO_IPC_DIRECTORY"]
print(json.dumps({"child": child, "shell": shell.stdout.strip(), "shell_rc": shell.returncode,
                  "argv": sys.argv, "name": __name__, "ipc_listing": os.listdir(ipc), "ipc_mode": os.stat(ipc).st_mode}))
sys.exit(7)
"""


def test_launcher_runs_script_with_child_environment_and_exit_status(interp, write_script):
    script = write_script(CHILD_REPORT)
    r = interp.profile(script, "a", "--b")
    assert r.returncode == 7, r.stderr
    report = json.loads(r.stdout.strip().splitlines()[-1])
    child = report["child"]
    # A child running this same interpreter is followed: it gets the preload
    # back and finds the job's socket directory.
    assert child["LD_PRELOAD"] == str(interp.library())
    assert child["VANTELO_MODE"] == "process"
    assert report["ipc_listing"] == ["memory.sock"]
    assert stat.S_IMODE(report["ipc_mode"]) == 0o700
    # Gone once the job has ended.
    assert not os.path.exists(child["__VANTELO_IPC_DIRECTORY"])
    assert report["shell"] == "shell-ok" and report["shell_rc"] == 0
    assert report["argv"] == [str(script), "a", "--b"]
    assert report["name"] == "__main__"


def test_launcher_runs_a_module(interp, tmp_path):
    (tmp_path / "pkgmod.py").write_text("import sys\nprint('module', __name__, sys.argv[1:])\n")
    r = interp.run(["-m", "vantelo", "run", "-m", "pkgmod", "--x", "1"], cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "module __main__ ['--x', '1']"


def test_uncaught_exception_exits_1_without_launcher_frames(interp, write_script):
    script = write_script("def f():\n    raise ValueError('boom')\nf()\n")
    r = interp.profile(script)
    assert r.returncode == 1
    assert "ValueError: boom" in r.stderr
    # The traceback, that is: the report's summary lines may name any frame
    # that held memory at the peak, the launcher's or importlib's included.
    traceback = [line for line in r.stderr.splitlines() if not line.startswith("=Vantelo= ")]
    assert not [line for line in traceback if "_bootstrap" in line], r.stderr


@pytest.mark.parametrize(
    "args, fragment",
    [
        (["run", "missing_script.py"], "cannot open script missing_script.py"),
        (["run", "-m", "no_such_module_xyz"], "No module named no_such_module_xyz"),
        (["run", "--bogus", "x.py"], "unrecognized arguments: --bogus"),
        (["run"], "nothing to run"),
    ],
)
def test_launcher_usage_errors_are_one_line_with_status_2(interp, args, fragment):
    r = interp.run(["-m", "vantelo"] + args)
    assert r.returncode == 2
    lines = r.stderr.strip().splitlines()
    assert len(lines) == 1 and fragment in lines[0], r.stderr
    assert "Traceback" not in r.stderr


def test_library_path_and_missing_library(interp):
    r = interp.run(["-m", "vantelo", "library-path"])
    assert r.returncode == 0 and r.stdout.strip() == str(interp.library())
    r = interp.run(["-m", "vantelo", "run", "x.py"], VANTELO_LIBRARY="/nonexistent/libvantelo.so")
    assert r.returncode == 2 and len(r.stderr.strip().splitlines()) == 1


@pytest.mark.parametrize("other_minor", [8, 11, 13])
def test_library_built_for_another_interpreter_is_refused(interp, write_script, other_minor):
    if other_minor == interp.minor:
        pytest.skip("the library of the running version")
    wrong = BUILD / "lib" / ("cp3%d" % other_minor) / "libvantelo.so"
    if not wrong.is_file():
        pytest.skip("no library built for 3.%d" % other_minor)
    script = write_script("print('ran profiled')\n")
    r = interp.profile(script, VANTELO_LIBRARY=wrong)
    built, running = "3.%d" % other_minor, interp.version
    assert r.returncode == 2
    assert "ran profiled" not in r.stdout
    assert "Startup check failed: Vantelo " in r.stderr
    assert "compiled against Python %s, but Python %s is running" % (built, running) in r.stderr


@pytest.mark.parametrize(
    "target, said",
    [
        # /proc/self exists and refuses new files even for root.
        ("/proc/self", "output directory /proc/self is not writable: "),
        ("{file}", "output directory {file} is a file"),
        ("/proc/nothing/report", "cannot create output directory /proc/nothing/report: "),
    ],
)
def test_an_output_directory_that_cannot_take_the_report_is_refused_in_one_line(interp, write_script, tmp_path,
                                                                               target, said):
    script = write_script("print('ran')\n")
    taken = tmp_path / "taken"
    taken.write_text("not a directory")
    target, said = target.format(file=taken), said.format(file=taken)
    r = interp.profile(script, options=["-o", target])
    assert (r.returncode, r.stdout) == (2, ""), r.stderr
    assert len(r.stderr.splitlines()) == 1 and r.stderr.startswith("vantelo: error: " + said), r.stderr
    assert taken.read_text() == "not a directory"


def test_an_output_directory_set_by_hand_is_checked_by_the_library(interp, write_script, tmp_path):
    script = write_script("print('ran')\n")
    taken = tmp_path / "taken"
    taken.write_text("not a directory")
    for target, reason in (("/proc/self", "is not writable"), (str(taken), "is a file")):
        r = interp.profile(script, VANTELO_OUTPUT_PATH=target)
        assert r.returncode == 1
        assert r.stderr.splitlines()[-2:] == [
            "Vantelo configuration error, exiting!",
            "Output directory %s %s" % (target, reason),
        ]
        assert "ran" not in r.stdout


def test_missing_output_directory_is_left_absent(interp, write_script, tmp_path):
    script = write_script("import os, sys\nprint(os.path.exists(sys.argv[1]))\n")
    target = tmp_path / "new" / "report"
    r = interp.profile(script, target, options=["--output", str(target)])
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "False"


def test_child_role_ignores_a_broken_output_path(interp, write_script, tmp_path):
    script = write_script(
        "import sys\n"
        "from vantelo.api import _load_module\n"
        "setup = _load_module('_vantelo_setup')\n"
        "setup.vantelo_initialize(setup.InitializationMode.ParentProcessMultipleJobs)\n"
        "print('initialised')\n"
    )
    env = interp.env(
        LD_PRELOAD=interp.library(),
        __VANTELO_LOADED_LIBRARY=interp.library(),
        __VANTELO_IPC_DIRECTORY=tmp_path,
        VANTELO_OUTPUT_PATH="/proc/self",
    )
    r = interp.run([str(script)], env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "initialised"


MODE_CHECKS = """
import json
from vantelo.api import _load_module
setup = _load_module("_vantelo_setup")
M = setup.InitializationMode
out = {
    "repr": repr(M.ChildProcessPostFork),
    "int": int(M.ParentProcessMultipleJobs),
    "eq_int": M.ParentProcessSingleJob == 0,
    "ne_int": M.ParentProcessSingleJob != 0,
    "eq_self": M.ParentProcessSingleJob == M.ParentProcessSingleJob,
    "eq_other": M.ParentProcessSingleJob == M.ChildProcessPostFork,
    "eq_str": M.ParentProcessSingleJob == "ParentProcessSingleJob",
}
try:
    M.ParentProcessSingleJob < M.ChildProcessPostFork
    out["lt"] = "no error"
except TypeError:
    out["lt"] = "TypeError"
try:
    setup.vantelo_initialize(mode=0)
except TypeError as e:
    out["bad_arg"] = str(e)
try:
    setup.vantelo_initialize(M.ChildProcessPostFork)
except Exception as e:
    out["post_fork_in_parent"] = str(e)
print(json.dumps(out))
"""


def test_initialization_mode_from_python(interp, write_script):
    script = write_script(MODE_CHECKS)
    env = interp.env(LD_PRELOAD=interp.library(), __VANTELO_LOADED_LIBRARY=interp.library())
    r = interp.run([str(script)], env=env)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["repr"] == "InitializationMode.ChildProcessPostFork"
    assert out["int"] == 1
    assert out["eq_int"] is True and out["ne_int"] is False
    assert out["eq_self"] is True and out["eq_other"] is False and out["eq_str"] is False
    assert out["lt"] == "TypeError"
    assert "mode" in out["bad_arg"]
    assert "ChildProcess" in out["post_fork_in_parent"]


# Calls that give the process a new descriptor number.
NEW_DESCRIPTOR_CALLS = ("open", "openat", "creat", "socket", "accept", "accept4", "pipe", "pipe2", "dup", "fcntl",
                        "eventfd2", "timerfd_create", "epoll_create1", "memfd_create", "inotify_init1")


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_no_descriptor_is_opened_beside_the_running_program(interp, write_script, tmp_path):
    # A program that picks free descriptor numbers itself (and dup2s onto
    # them) must never find one taken for a moment by a profiler thread. The
    # profiler opens what it keeps at start-up and at its first samples (and
    # at the first sample of each new thread); after that (here: long enough
    # for more samples and a checkpoint), none of its threads may open
    # anything. Nor may the C library on their behalf:
    # it reads a setting the first time a thread's heap shrinks, which a
    # program watching that file (inotify) sees happen when one of its own
    # threads shrinks one and nobody has done so before.
    prog = write_script(
        """
        import os, threading, time
        def mark(name):
            try:
                open("/nonexistent-vantelo-" + name)
            except OSError:
                pass
        def shrink_own_heap():
            blocks = [bytearray(64 * 1024) for _ in range(32)]
            del blocks
        # Before the start mark: the sampler opens the stat file of every
        # new thread it sees.
        t = threading.Thread(target=shrink_own_heap)
        t.start()
        t.join()
        time.sleep(0.5)
        mark("start")
        end = time.time() + 2.5
        while time.time() < end:
            fd = os.open("/dev/null", os.O_RDONLY)
            os.close(fd)
            time.sleep(0)
        mark("end")
        print(" ".join(os.listdir("/proc/self/task")))
        """
    )
    log = tmp_path / "strace.log"
    r = subprocess.run(
        ["strace", "-f", "-o", str(log), "-e", "trace=" + ",".join(NEW_DESCRIPTOR_CALLS), interp.python]
        + ["-m", "vantelo", "run", "--output", str(tmp_path / "report"), str(prog)],
        capture_output=True, text=True, env=interp.env(), timeout=120,
    )
    assert r.returncode == 0, r.stderr
    threads = r.stdout.split()
    lines = log.read_text().splitlines()
    start = next(i for i, l in enumerate(lines) if "/nonexistent-vantelo-start" in l)
    main = lines[start].split()[0]
    end = next(i for i, l in enumerate(lines) if "/nonexistent-vantelo-end" in l)
    # Read from the trace of this process tree: a watch on the setting's file
    # would also see every other process on the machine that reads it.
    heap_setting = [l for l in lines[start:end] if "/proc/sys/vm/overcommit_memory" in l]
    assert not heap_setting, "the C library read its heap setting while the program ran: %s" % heap_setting
    calls = re.compile(r"^(\d+)\s+(%s)\(" % "|".join(NEW_DESCRIPTOR_CALLS))
    beside = [l for l in lines[start:end] if (m := calls.match(l)) and m.group(1) in set(threads) - {main}]
    assert len(threads) > 1 and not beside, beside
