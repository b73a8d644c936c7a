"""Fixed CPU cost of a run under the launcher: an empty script run plainly,
under the launcher with a report and with ``--no-report``, interleaved; the
median CPU time (user + system of the whole process tree, from wait4) of
each and the overhead above the plain run, side by side.

    /usr/bin/python3 bench/startup_cost.py [--runs N] [--python PY]... [--checkout DIR]... [--script FILE]

By default it runs 3.11 (/usr/bin/python3) and pyenv's 3.8.18 when present,
20 rounds each, with the package and library of this checkout. Several
``--checkout`` (another checkout with its own build, such as an older
commit's) are measured in the same rounds, each beside the others. The
reports go into a temporary directory removed at the end.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_PYTHONS = ("/usr/bin/python3", "/root/.pyenv/versions/3.8.18/bin/python3")
CONFIGURATIONS = ("--no-report", "report")


def cpu_and_wall(cmd, env, cwd):
    """CPU seconds (user + system, the child and every descendant it waited
    for) and wall seconds of one run."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit("%s exited with %d" % (" ".join(cmd), proc.returncode))
    return usage.ru_utime + usage.ru_stime, wall


def environment(checkout):
    env = dict(os.environ, PYTHONPATH=os.path.join(checkout, "python"))
    # Bytecode caches as a user has them (written by the warm-up runs):
    # without them every run compiles the launcher's modules again.
    for name in ("VANTELO_NO_REPORT", "VANTELO_OUTPUT_PATH", "VANTELO_WATCH", "VANTELO_LIBRARY",
                 "PYTHONDONTWRITEBYTECODE"):
        env.pop(name, None)
    return env


def runs_of(python, script, checkouts, work):
    """(label, command, environment) of every run of one round."""
    yield "plain", [python, script], environment(ROOT)
    for checkout in checkouts:
        env = environment(checkout)
        launcher = [python, "-m", "vantelo", "run"]
        yield (checkout, "--no-report"), launcher + ["--no-report", script], env
        yield (checkout, "report"), launcher + ["-o", os.path.join(work, "report"), script], env


def measure(python, script, checkouts, rounds):
    work = tempfile.mkdtemp(prefix="vantelo-startup-bench-")
    try:
        runs = list(runs_of(python, script, checkouts, work))
        cpu = {label: [] for label, _, _ in runs}
        wall = {label: [] for label, _, _ in runs}
        for _, cmd, env in runs:  # warm the page cache and the bytecode caches
            cpu_and_wall(cmd, env, work)
        for _ in range(rounds):
            for label, cmd, env in runs:
                c, w = cpu_and_wall(cmd, env, work)
                cpu[label].append(c)
                wall[label].append(w)
        return {label: (statistics.median(cpu[label]), statistics.median(wall[label])) for label in cpu}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20, help="interleaved rounds (default 20)")
    parser.add_argument("--python", action="append")
    parser.add_argument("--checkout", action="append", help="a checkout with its build (default: this one)")
    parser.add_argument("--script", help="the script to run (default: an empty one)")
    args = parser.parse_args()
    pythons = args.python or [p for p in DEFAULT_PYTHONS if os.path.exists(p)]
    checkouts = [os.path.abspath(c) for c in (args.checkout or [ROOT])]
    with tempfile.TemporaryDirectory() as d:
        script = args.script
        if script is None:
            script = os.path.join(d, "empty.py")
            open(script, "w").close()
        script = os.path.abspath(script)
        for python in pythons:
            version = subprocess.check_output([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"])
            result = measure(python, script, checkouts, args.runs)
            plain_cpu, plain_wall = result["plain"]
            print("Python %s (%s), median of %d interleaved rounds; overhead above plain in brackets"
                  % (version.decode().strip(), python, args.runs))
            print("  %-40s CPU %6.3f s            wall %6.3f s" % ("plain", plain_cpu, plain_wall))
            for checkout in checkouts:
                for name in CONFIGURATIONS:
                    c, w = result[(checkout, name)]
                    label = name if len(checkouts) == 1 else "%s %s" % (checkout, name)
                    print("  %-40s CPU %6.3f s (+%.3f s)   wall %6.3f s (+%.3f s)"
                          % (label, c, c - plain_cpu, w, w - plain_wall))


if __name__ == "__main__":
    main()
