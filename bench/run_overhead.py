"""Whole-program wall time of a script under the launcher against the same
script unprofiled, interleaved runs, medians and their ratio.

    /usr/bin/python3 bench/run_overhead.py <python> <script> [runs] [script args...]
"""

import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def timed(cmd, env):
    start = time.perf_counter()
    subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    python, script = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    args = sys.argv[4:]
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"), VANTELO_NO_REPORT="1")
    plain, profiled = [], []
    for _ in range(runs):
        plain.append(timed([python, script] + args, env))
        profiled.append(timed([python, "-m", "vantelo", "run", script] + args, env))
    p, q = statistics.median(plain), statistics.median(profiled)
    print("%s %s: unprofiled %.3fs, profiled %.3fs, ratio %.3f (median of %d, interleaved)"
          % (os.path.basename(python), os.path.basename(script), p, q, q / p, runs))


if __name__ == "__main__":
    main()
