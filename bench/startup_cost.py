"""Fixed CPU cost of a run under the launcher: an empty script run plainly,
under the launcher with a report and with ``--no-report``, interleaved; the
median CPU time (user + system of the whole process tree, from wait4) of
each and the overhead above the plain run, side by side.

    /usr/bin/python3 bench/startup_cost.py [--runs N] [--python PY]... [--script FILE]

By default it runs 3.11 (/usr/bin/python3) and pyenv's 3.8.18 when present,
20 rounds each. The reports go into a temporary directory removed at the end.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_PYTHONS = ("/usr/bin/python3", "/root/.pyenv/versions/3.8.18/bin/python3")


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


def configurations(python, script, out):
    launcher = [python, "-m", "vantelo", "run"]
    return [
        ("plain", [python, script]),
        ("--no-report", launcher + ["--no-report", script]),
        ("report", launcher + ["-o", out, script]),
    ]


def measure(python, script, runs):
    work = tempfile.mkdtemp(prefix="vantelo-startup-bench-")
    try:
        env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
        for name in ("VANTELO_NO_REPORT", "VANTELO_OUTPUT_PATH", "VANTELO_WATCH"):
            env.pop(name, None)
        configs = configurations(python, script, os.path.join(work, "report"))
        cpu = {name: [] for name, _ in configs}
        wall = {name: [] for name, _ in configs}
        for name, cmd in configs:  # warm the page cache and the bytecode caches
            cpu_and_wall(cmd, env, work)
        for _ in range(runs):
            for name, cmd in configs:
                c, w = cpu_and_wall(cmd, env, work)
                cpu[name].append(c)
                wall[name].append(w)
        return {name: (statistics.median(cpu[name]), statistics.median(wall[name])) for name in cpu}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--python", action="append")
    parser.add_argument("--script", help="the script to run (default: an empty one)")
    args = parser.parse_args()
    pythons = args.python or [p for p in DEFAULT_PYTHONS if os.path.exists(p)]
    with tempfile.TemporaryDirectory() as d:
        script = args.script
        if script is None:
            script = os.path.join(d, "empty.py")
            open(script, "w").close()
        script = os.path.abspath(script)
        for python in pythons:
            version = subprocess.check_output([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"])
            result = measure(python, script, args.runs)
            plain_cpu, plain_wall = result["plain"]
            print("Python %s, %s, median of %d interleaved rounds:" % (version.decode().strip(), python, args.runs))
            for name in ("plain", "--no-report", "report"):
                c, w = result[name]
                print("  %-12s CPU %6.3f s (+%.3f s)   wall %6.3f s (+%.3f s)"
                      % (name, c, c - plain_cpu, w, w - plain_wall))


if __name__ == "__main__":
    main()
