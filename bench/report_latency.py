"""Time from the end of the user's program to the launcher's exit, for a job
with N distinct call stacks held at the peak and 8 threads (N = 5000 and
500 by default), against the same program unprofiled, run alternately; and
the size of the report it writes.

    /usr/bin/python3 bench/report_latency.py [--rounds R] [--stacks N,...]
        [--package DIR] [python]

--package runs the launcher from another copy of the package (its library is
found beside it, as in a source checkout), to compare two builds in one run.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PROGRAM = r'''
import sys, threading, time
N = int(sys.argv[1])
src = "\n".join("def f_%d(keep):\n    keep.append(bytearray(1 << 20))\n" % i for i in range(N))
ns = {}
exec(compile(src, "generated_functions.py", "exec"), ns)
keep = []
lock = threading.Lock()
def worker(k):
    local = []
    for i in range(k, N, 8):
        ns["f_%d" % i](local)
    with lock:
        keep.extend(local)
threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
[t.start() for t in threads]
[t.join() for t in threads]
print("END", time.time(), flush=True)
'''


def tail_seconds(cmd, env):
    """Seconds from the program's END line to the process's exit."""
    r = subprocess.run(cmd, env=env, capture_output=True, text=True)
    done = time.time()
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), r.stderr))
    end = float(r.stdout.split()[1])
    return done - end


def report_bytes(path):
    total = 0
    for d, _, files in os.walk(path):
        total += sum(os.path.getsize(os.path.join(d, f)) for f in files)
    return total


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--stacks", default="5000,500")
    p.add_argument("--package", default=os.path.join(ROOT, "python"))
    p.add_argument("python", nargs="?", default="/usr/bin/python3")
    args = p.parse_args()
    env = {k: v for k, v in os.environ.items() if not k.startswith("VANTELO_")}
    env["PYTHONPATH"] = os.path.abspath(args.package)
    with tempfile.TemporaryDirectory() as d:
        script = os.path.join(d, "many_stacks.py")
        with open(script, "w") as f:
            f.write(PROGRAM)
        for n in [int(x) for x in args.stacks.split(",")]:
            plain, profiled, size = [], [], 0
            for r in range(args.rounds):
                plain.append(tail_seconds([args.python, script, str(n)], env))
                out = os.path.join(d, "report-%d-%d" % (n, r))
                profiled.append(tail_seconds([args.python, "-m", "vantelo", "run", "--output", out, script, str(n)],
                                             env))
                size = report_bytes(out)
            a, b = statistics.median(plain), statistics.median(profiled)
            print("%5d stacks: program end to exit, median of %d: unprofiled %.3fs, profiled %.3fs, "
                  "difference %.3fs; report %.1f MB on disk" % (n, args.rounds, a, b, b - a, size / 1e6))


if __name__ == "__main__":
    main()
