"""Jobs whose programs start other processes: forked and exec'd Python
children report into the job's one report; nothing hangs, crashes or changes
the program's output and exit status."""

import os
import re
import subprocess
import time

import pytest

MIB = 1024 * 1024

# Every worker holds 100 MiB in work() at the same moment (a barrier would
# need a manager process; a long enough hold does the same here).
WORKERS = """
import multiprocessing as mp, subprocess, sys, time
from concurrent.futures import ProcessPoolExecutor

def work(i):
    block = bytearray(100 * 1024 * 1024)
    busy = time.time() + 0.6
    while time.time() < busy:
        sum(range(1000))
    time.sleep(1.2)
    return len(block)

if __name__ == "__main__":
    kind = sys.argv[1]
    if kind == "executor":
        with ProcessPoolExecutor(4, mp_context=mp.get_context("fork")) as ex:
            print(sum(ex.map(work, range(4))))
    elif kind == "subprocess":
        subprocess.run([sys.executable, __file__, "child"], check=True)
    elif kind == "child":
        print(work(0))
    else:
        with mp.get_context(kind).Pool(4) as pool:
            print(sum(pool.map(work, range(4))))
"""


def peak_in(out, function):
    total = 0
    for line in (out / "peak-memory.prof").read_text().splitlines():
        stack, count = line.rsplit(" ", 1)
        if "(%s)" % function in stack:
            total += int(count)
    return total


def process_headings(out):
    """(pid, what the heading says the process is) of each process heading."""
    return re.findall(r'<h4 class="timeline-headline">Process (\d+)(?: — ([^<]*))?</h4>',
                      (out / "index.html").read_text())


POOL_WORKER = r"multiprocessing worker \(pool\)"


@pytest.mark.parametrize(
    "kind, workers, worker_title",
    [
        ("fork", 4, POOL_WORKER),
        ("spawn", 4, POOL_WORKER),
        ("forkserver", 4, POOL_WORKER),
        ("executor", 4, r"process pool worker"),
        ("subprocess", 1, r"python[\d.]* prog\.py child"),
    ],
)
def test_children_report_into_the_job(interp, write_script, tmp_path, kind, workers, worker_title):
    prog = write_script(WORKERS)
    out = tmp_path / "report"
    r = interp.profile(prog, kind, options=["--output", out])
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [str(workers * 100 * MIB)]
    held = peak_in(out, "work")
    assert abs(held - workers * 100 * MIB) <= 0.03 * workers * 100 * MIB, held / MIB
    # The parent and every worker have a timeline heading of their own,
    # which says what the worker is.
    headings = process_headings(out)
    assert len({pid for pid, _ in headings}) >= workers + 1
    assert len([pid for pid, title in headings if re.fullmatch(worker_title, title)]) == workers, headings
    # The workers' stacks are in the runtime profile, and the CPU they used
    # (each spins 0.6 s) in the CPU table.
    assert "(work)" in (out / "performance.prof").read_text()
    assert "(work)" in (out / "cpu-time.prof").read_text()


def test_the_jobs_own_process_is_titled_by_its_command_line_whatever_library_code_it_runs(interp, write_script,
                                                                                          tmp_path):
    # A cluster's manager code runs in the job's own process (dask's nannies
    # live there): the process is still the program, not one of its workers.
    (tmp_path / "distributed").mkdir()
    (tmp_path / "distributed" / "__init__.py").write_text("")
    (tmp_path / "distributed" / "nanny.py").write_text(
        "import time\ndef supervise():\n    end = time.time() + 0.5\n    while time.time() < end:\n        pass\n"
    )
    prog = write_script(
        """
        import multiprocessing as mp
        from distributed.nanny import supervise
        if __name__ == "__main__":
            p = mp.get_context("fork").Process(target=supervise)
            p.start()
            supervise()
            p.join()
        """
    )
    out = tmp_path / "report"
    r = interp.profile(prog, options=["--output", out])
    assert r.returncode == 0, r.stderr
    titles = [title for _, title in process_headings(out)]
    assert len(titles) == 2, titles
    assert sum(bool(re.fullmatch(r"python[\d.]*( -\w)* prog\.py", t)) for t in titles) == 1, titles
    assert titles.count("dask worker") == 1, titles


def test_a_grandchild_reports_to_the_top_level_process(interp, write_script, tmp_path):
    prog = write_script(
        """
        import os, time
        def grand():
            block = bytearray(100 * 1024 * 1024)
            time.sleep(0.3)
        pid = os.fork()
        if pid == 0:
            grandchild = os.fork()
            if grandchild == 0:
                grand()
                os._exit(0)
            os.waitpid(grandchild, 0)
            os._exit(0)
        os.waitpid(pid, 0)
        print("ok")
        """
    )
    out = tmp_path / "report"
    r = interp.profile(prog, options=["--output", out])
    assert r.returncode == 0, r.stderr
    held = peak_in(out, "grand")
    assert abs(held - 100 * MIB) <= 3 * MIB, held / MIB


# Eight threads that allocate until `stop` is set (the program joins them).
CHURN = """
        import threading, time
        stop = False
        def churn():
            keep = []
            while not stop:
                keep.append(bytearray(300_000))
                if len(keep) > 20:
                    keep.clear()
                time.sleep(0)
        threads = [threading.Thread(target=churn) for _ in range(8)]
        for t in threads: t.start()
"""

# Programs that must behave exactly as without the profiler: same output,
# same exit status, no hang, and the parent's report still written.
HARD_CHILDREN = {
    "killed": """
        import os, signal, time
        pid = os.fork()
        if pid == 0:
            block = bytearray(50 * 1024 * 1024)
            time.sleep(60)
        time.sleep(0.3)
        os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        print("killed", os.WTERMSIG(status))
        """,
    "os_exit": """
        import os
        pid = os.fork()
        if pid == 0:
            block = bytearray(50 * 1024 * 1024)
            os._exit(9)
        print("exit", os.WEXITSTATUS(os.waitpid(pid, 0)[1]))
        """,
    "fifty_in_a_row": """
        import os, sys
        codes = []
        for i in range(50):
            pid = os.fork()
            if pid == 0:
                block = bytearray(2 * 1024 * 1024)
                sys.exit(i % 7)
            codes.append(os.WEXITSTATUS(os.waitpid(pid, 0)[1]))
        print(codes == [i % 7 for i in range(50)])
        """,
    "fork_while_threads_allocate": CHURN
    + """
        import os
        ok = 0
        for i in range(200):
            pid = os.fork()
            if pid == 0:
                block = bytearray(2_000_000)
                os._exit(7)
            ok += os.WEXITSTATUS(os.waitpid(pid, 0)[1]) == 7
        stop = True
        for t in threads: t.join()
        print(ok)
        """,
    "preexec_fn_while_threads_allocate": CHURN
    + """
        import subprocess
        ok = 0
        for i in range(200):
            r = subprocess.run(["/bin/true"], preexec_fn=lambda: bytearray(100_000))
            ok += r.returncode == 0
        stop = True
        for t in threads: t.join()
        print(ok)
        """,
    # The profiler samples every process many times a second; none of that
    # may touch the descriptor numbers the program picks for itself (a free
    # number must stay free, a dup2 onto it must succeed and stay the
    # program's), in the parent or in a forked child. (A child's start still
    # opens its connection once, hence the pause before juggling.)
    "descriptor_numbers": """
        import os, threading, time
        def juggle(seconds):
            r, w = os.pipe()
            pipe = os.fstat(r).st_ino
            counts = {"taken": 0, "busy": 0, "replaced": 0}
            end = time.time() + seconds
            while time.time() < end:
                fd = os.open("/dev/null", os.O_RDONLY)
                os.close(fd)  # now the lowest free number
                try:
                    os.fstat(fd)
                    counts["taken"] += 1
                    continue
                except OSError:
                    pass
                try:
                    os.dup2(r, fd)
                except OSError:
                    counts["busy"] += 1
                    continue
                time.sleep(0)
                try:
                    if os.fstat(fd).st_ino != pipe:
                        counts["replaced"] += 1
                    os.close(fd)
                except OSError:
                    counts["replaced"] += 1
            return counts
        idle = threading.Thread(target=time.sleep, args=(4,))
        idle.start()
        pid = os.fork()
        time.sleep(0.5)
        counts = juggle(2.5)
        if pid == 0:
            print("child", counts, flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
        print("parent", counts)
        idle.join()
        """,
    "child_returns_normally": """
        import os, sys, time
        start = time.time()
        pid = os.fork()
        if pid == 0:
            block = bytearray(20 * 1024 * 1024)
            sys.exit(4)
        status = os.waitpid(pid, 0)[1]
        print("status", os.WEXITSTATUS(status))
        sys.stderr.write("child took %.3f\\n" % (time.time() - start))
        """,
}


@pytest.mark.parametrize("name", sorted(HARD_CHILDREN))
def test_hard_children_change_nothing(interp, write_script, tmp_path, name):
    prog = write_script(HARD_CHILDREN[name])
    plain = interp.run([str(prog)], timeout=300)
    out = tmp_path / "report"
    start = time.time()
    profiled = interp.profile(prog, options=["--output", out])
    assert (profiled.returncode, profiled.stdout) == (plain.returncode, plain.stdout), profiled.stderr
    assert "Error" not in profiled.stderr and "Traceback" not in profiled.stderr, profiled.stderr
    assert (out / "index.html").exists()
    if name == "child_returns_normally":
        took = float(re.search(r"child took ([\d.]+)", profiled.stderr).group(1))
        plain_took = float(re.search(r"child took ([\d.]+)", plain.stderr).group(1))
        assert took - plain_took < 0.5, (took, plain_took)
    assert time.time() - start < 240


def test_exec_children_follow_only_python_and_can_be_turned_off(interp, write_script, tmp_path):
    prog = write_script(
        """
        import subprocess, sys
        def child():
            subprocess.run([sys.executable, "-c", "block = bytearray(60 * 1024 * 1024)"], check=True)
        child()
        # A program that is not this interpreter starts as asked, without the preload.
        print(subprocess.run(["/bin/sh", "-c", "echo preload=$LD_PRELOAD"], capture_output=True, text=True).stdout.strip())
        """
    )
    for follow, expected in (("1", 60 * MIB), ("0", 0)):
        out = tmp_path / ("report" + follow)
        env = interp.env(VANTELO_FOLLOW_EXEC=follow) if follow == "0" else None
        r = interp.run(["-m", "vantelo", "run", "--output", str(out), str(prog)], env=env)
        assert r.returncode == 0, r.stderr
        assert r.stdout.strip() == "preload="
        text = (out / "peak-memory.prof").read_text()
        child_bytes = sum(int(l.rsplit(" ", 1)[1]) for l in text.splitlines() if l.startswith("<string>"))
        assert abs(child_bytes - expected) <= 2 * MIB, (follow, child_bytes / MIB)


def test_a_followed_child_sees_the_environment_it_was_given(interp, write_script, tmp_path):
    # What each Python child (and a grandchild that inherits) finds in
    # os.environ must be what it finds without the profiler; the launcher's
    # public VANTELO_* settings aside.
    prog = write_script(
        """
        import json, os, subprocess, sys
        SHOW = "import json, os; print(json.dumps(sorted((k, v) for k, v in os.environ.items() if not k.startswith('VANTELO_'))))"
        GRAND = "import subprocess, sys; subprocess.run([sys.executable, '-c', %r])" % SHOW
        own = dict(os.environ, LD_PRELOAD="/lib/x86_64-linux-gnu/libm.so.6")
        for name, env, code in [("empty", {}, SHOW), ("inherited", None, SHOW), ("own preload", own, SHOW),
                                ("grandchild of own preload", own, GRAND)]:
            out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
            print(name, out.returncode, out.stdout.strip(), out.stderr.strip())
        """
    )
    plain = interp.run([str(prog)])
    profiled = interp.profile(prog, options=["--no-report"])
    assert plain.returncode == 0 and profiled.returncode == 0, profiled.stderr
    assert profiled.stdout.splitlines() == plain.stdout.splitlines()


def test_a_nested_launcher_runs_a_job_of_its_own(interp, write_script, tmp_path):
    inner = write_script("block = bytearray(80 * 1024 * 1024)\nprint('inner')\n", name="inner.py")
    inner_out = tmp_path / "inner-report"
    outer = write_script(
        """
        import subprocess, sys
        r = subprocess.run([sys.executable, "-m", "vantelo", "run", "--output", %r, %r])
        print("inner exit", r.returncode)
        """
        % (str(inner_out), str(inner))
    )
    out = tmp_path / "outer-report"
    r = interp.profile(outer, options=["--output", out])
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["inner", "inner", "exit", "0"]
    assert abs(peak_in(inner_out, "<module>") - 80 * MIB) <= 2 * MIB
    assert r.stderr.count("Profiling finished") == 2


def test_the_ipc_directory_is_removed_at_exit(interp, write_script, tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    prog = write_script("import os\npid = os.fork()\nif pid == 0:\n    os._exit(0)\nos.waitpid(pid, 0)\n")
    r = interp.profile(prog, options=["--no-report"], TMPDIR=tmp)
    assert r.returncode == 0, r.stderr
    assert list(tmp.iterdir()) == []


@pytest.mark.parametrize("failpoint", ["child_ipc_startup", "child_ipc"])
def test_a_child_whose_ipc_fails_runs_on_unprofiled(interp, write_script, tmp_path, failpoint):
    prog = write_script(
        """
        import os, sys
        pid = os.fork()
        if pid == 0:
            block = bytearray(30 * 1024 * 1024)
            print("child", len(block), flush=True)
            sys.exit(3)
        print("parent", os.WEXITSTATUS(os.waitpid(pid, 0)[1]))
        """
    )
    out = tmp_path / "report"
    start = time.time()
    r = interp.profile(prog, options=["--output", out], VANTELO_FAILPOINT=failpoint)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["child", str(30 * 1024 * 1024), "parent", "3"]
    assert "=Vantelo= Error in subprocess IPC: " in r.stderr and failpoint in r.stderr
    assert (out / "index.html").exists()
    assert time.time() - start < 30
