"""Whole-program cost of profiling on the six comparison workloads, plus an
empty script for the fixed cost.

Each round runs every workload once unprofiled and once under the launcher
(with a report written to a temporary directory, as a user would run it),
one right after the other (which goes first alternates by round), so
machine load hits both alike. Reports the
median wall times and their ratio and difference, the ratio of the lowest
CPU times (user and system, with the children the program waited for), and
the peak RSS of both runs (the child's ru_maxrss) with their ratio and
difference.

    /usr/bin/python3 bench/peer_workloads.py [--rounds N] [--only NAME,...]
        [--no-report] [--package DIR] [--stacks hook,frames] [python ...]

--stacks runs the profiled side once per stack source named (VANTELO_STACKS),
all beside the same unprofiled run, in an order that rotates by round, and
reports each source's ratio to the unprofiled run.

Default interpreter: /usr/bin/python3. The numpy workload is skipped on an
interpreter without numpy. --package runs the launcher from another copy of
the package (its library found beside it, as in a source checkout), to
compare two builds.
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
BENCH = os.path.join(ROOT, "bench")

# name -> (script, arguments); the arguments give ~3 s unprofiled on a
# quiet 2-core machine with 3.11 (longer on 3.8). Shorter runs measure mostly
# the launcher's fixed cost (~0.15 s), which the empty script shows alone.
WORKLOADS = [
    ("empty", None, []),
    ("call-heavy", "python_calls.py", ["40"]),
    ("alloc-churn", "python_alloc.py", ["150"]),
    ("numpy-arrays", "numpy_arrays.py", ["12"]),
    ("threads", "python_threads.py", ["6500000"]),
    ("fork-pool", "fork_pool.py", ["2300"]),
    ("known-peak", "known_peak.py", ["13"]),
]


def run(cmd, env):
    """(wall seconds, peak RSS in MiB, CPU seconds of the process and the
    children it waited for) of one run; fails loudly."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (proc.returncode, " ".join(cmd), err))
    return wall, usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime


def has_numpy(python):
    return subprocess.run([python, "-c", "import numpy"], capture_output=True).returncode == 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--only", help="comma-separated workload names")
    p.add_argument("--no-report", action="store_true", help="profile without writing a report")
    p.add_argument("--package", default=os.path.join(ROOT, "python"))
    p.add_argument("--stacks", help="comma-separated stack sources to profile with, side by side")
    p.add_argument("pythons", nargs="*", default=["/usr/bin/python3"])
    args = p.parse_args()
    only = set(args.only.split(",")) if args.only else None
    env = {k: v for k, v in os.environ.items() if not k.startswith("VANTELO_")}
    env["PYTHONPATH"] = os.path.abspath(args.package)
    tmp = tempfile.mkdtemp(prefix="vantelo-bench-")
    empty = os.path.join(tmp, "empty.py")
    open(empty, "w").close()
    try:
        for python in args.pythons:
            version = subprocess.run([python, "-c", "import sys; print(sys.version.split()[0])"],
                                     capture_output=True, text=True).stdout.strip()
            rows = [(n, s, a) for n, s, a in WORKLOADS if only is None or n in only]
            if not has_numpy(python):
                rows = [r for r in rows if r[0] != "numpy-arrays"]
            sources = args.stacks.split(",") if args.stacks else [None]
            # Per workload: the unprofiled runs' times and peaks, then each
            # source's.
            times = {n: {k: ([], [], []) for k in ["plain"] + sources} for n, _, _ in rows}
            for r in range(args.rounds):
                for name, script, script_args in rows:
                    target = [empty if script is None else os.path.join(BENCH, script)] + script_args
                    out = os.path.join(tmp, "report-%s-%d" % (name, r))
                    opts = ["--no-report"] if args.no_report else ["--output", out]
                    # Which run goes first rotates: on this machine the
                    # first of two memory-heavy runs in a row pays for
                    # reclaiming pages, which would bias a fixed order.
                    order = ["plain"] + sources
                    shift = r % len(order)
                    for kind in order[shift:] + order[:shift]:
                        if kind == "plain":
                            t, rss, cpu = run([python] + target, env)
                        else:
                            run_env = env if kind is None else dict(env, VANTELO_STACKS=kind)
                            t, rss, cpu = run([python, "-m", "vantelo", "run"] + opts + target, run_env)
                            shutil.rmtree(out, ignore_errors=True)
                        for lst, v in zip(times[name][kind], (t, rss, cpu)):
                            lst.append(v)
            print("Python %s, %d rounds interleaved, %s; medians (and the ratio of the"
                  " fastest runs, which the neighbours' load disturbs least)" %
                  (version, args.rounds, "no report" if args.no_report else "with a report"))
            print("  %-13s %-7s %9s %9s %7s %8s %9s %9s   %9s %9s %7s %8s" % (
                "workload", "stacks", "plain s", "prof. s", "ratio", "diff s", "min ratio", "cpu ratio",
                "plain MiB", "prof. MiB", "ratio", "diff MiB"))
            for name, _, _ in rows:
                plain_times, plain_rss, plain_cpu = times[name]["plain"]
                pt, pr = statistics.median(plain_times), statistics.median(plain_rss)
                for kind in sources:
                    prof_times, prof_rss, prof_cpu = times[name][kind]
                    qt, qr = statistics.median(prof_times), statistics.median(prof_rss)
                    fastest = min(prof_times) / min(plain_times)
                    # CPU time, which waiting for a busy machine's cores
                    # does not add to: the lowest of each side.
                    cpu = min(prof_cpu) / min(plain_cpu)
                    print("  %-13s %-7s %9.3f %9.3f %6.3fx %+8.3f %8.3fx %8.3fx   %9.1f %9.1f %6.3fx %+8.1f" % (
                        name, kind or "default", pt, qt, qt / pt, qt - pt, fastest, cpu, pr, qr, qr / pr, qr - pr))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
