"""Time from the end of the user's program to the report on disk, for a job
with 5,000 distinct call stacks held at the peak and 8 threads; and the peak
RSS of a profiled allocation-heavy run against the unprofiled run.

    /usr/bin/python3 bench/report_latency.py [python]
"""

import os
import resource
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PROGRAM = r'''
import threading, time
N = 5000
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


def main():
    python = sys.argv[1] if len(sys.argv) > 1 else "/usr/bin/python3"
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    with tempfile.TemporaryDirectory() as d:
        script = os.path.join(d, "many_stacks.py")
        with open(script, "w") as f:
            f.write(PROGRAM)
        out = os.path.join(d, "report")
        r = subprocess.run([python, "-m", "vantelo", "run", "--output", out, script],
                           env=env, capture_output=True, text=True, check=True)
        done = time.time()
        end = float(r.stdout.split()[1])
        stacks = len(open(os.path.join(out, "peak-memory.prof")).read().split("\n"))
        print("report latency: %.2fs from the program's last line to the launcher's exit "
              "(%d stacks drawn at the peak, 8 threads)" % (done - end, stacks))

    alloc = os.path.join(ROOT, "bench", "python_alloc.py")
    def peak_rss(cmd):
        p = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, env=env, capture_output=True, text=True, check=True)
        return int(p.stderr.strip().splitlines()[-1]) / 1024.0
    plain = peak_rss([python, alloc, "5"])
    profiled = peak_rss([python, "-m", "vantelo", "run", "--no-report", alloc, "5"])
    print("peak RSS: unprofiled %.1f MiB, profiled %.1f MiB, ratio %.3f, difference %.1f MiB"
          % (plain, profiled, profiled / plain, profiled - plain))


if __name__ == "__main__":
    main()
