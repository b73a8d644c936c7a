"""What the 47 ms sampler costs with many Python threads: 50 threads wait,
each 30 frames deep, for a few seconds, while the sampler reads every
thread's stack at each tick. The program itself uses almost no CPU, so the
CPU time of the profiled run over its wall time is, within the launcher's
start-up, what the sampler costs as a share of one core.

Variants, interleaved round by round: plain (no profiler), hook (the frame
hook's shadow stacks) and, on 3.11 on, frames (the interpreter's frames read
through the fault-free reader). Prints the best (lowest) CPU share of each
and, for the profiled ones, the share net of plain and of a run with no
waiting (the start-up).

With --baseline DIR the profiled variants run a second time, from the
package and build in DIR (a copy of a checkout with its build/lib), in the
same rounds, to compare two builds side by side.

Usage: /usr/bin/python3 bench/measure_sampler_threads.py [--rounds N] [--seconds S] [--baseline DIR] PYTHON..."""

import argparse
import os
import subprocess
from pathlib import Path

from measure_python_calls import run_once

ROOT = Path(__file__).resolve().parents[1]

PROGRAM = """
import sys, threading
seconds = float(sys.argv[1])
ready = threading.Barrier(51)
done = threading.Event()
def down(n):
    if n == 0:
        ready.wait()
        done.wait()
        return
    down(n - 1)
threads = [threading.Thread(target=down, args=(30,)) for _ in range(50)]
for t in threads:
    t.start()
ready.wait()
done.wait(seconds)
done.set()
for t in threads:
    t.join()
"""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--seconds", type=float, default=4.0)
    p.add_argument("--baseline", help="a copy of a checkout (python/ and build/lib) to compare with")
    p.add_argument("pythons", nargs="+")
    args = p.parse_args()
    script = Path(os.environ.get("TMPDIR", "/tmp")) / "vantelo_sampler_threads.py"
    script.write_text(PROGRAM)
    base = {k: v for k, v in os.environ.items() if not k.startswith("VANTELO_")}
    base["PYTHONPATH"] = str(ROOT / "python")
    base["VANTELO_NO_REPORT"] = "1"
    for python in args.pythons:
        version = subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                 capture_output=True, text=True).stdout.strip()
        launcher = [python, "-m", "vantelo", "run", "--no-report", str(script)]
        variants = {"plain": ([python, str(script)], base), "hook": (launcher, dict(base, VANTELO_STACKS="hook"))}
        if tuple(int(x) for x in version.split(".")) >= (3, 11):
            variants["frames"] = (launcher, dict(base, VANTELO_STACKS="frames"))
        if args.baseline:
            other = dict(base, PYTHONPATH=str(Path(args.baseline) / "python"))
            for name in [n for n in variants if n != "plain"]:
                variants[name + "@base"] = (launcher, dict(other, VANTELO_STACKS=name))
        best = {}
        for _ in range(args.rounds):
            for name, (cmd, env) in variants.items():
                for seconds in (0.0, args.seconds):
                    wall, cpu, _ = run_once(cmd + [str(seconds)], env)
                    key = (name, seconds)
                    best[key] = min(best.get(key, (float("inf"), 0.0)), (cpu, wall))
        print("Python %s: 50 waiting threads 30 frames deep, %.1f s, best of %d" % (version, args.seconds, args.rounds))
        for name in variants:
            cpu, wall = best[(name, args.seconds)]
            cpu0, wall0 = best[(name, 0.0)]
            share = (cpu - cpu0) / max(wall - wall0, 1e-9)
            print("  %-12s cpu %6.3fs wall %6.3fs; net of start-up: %.2f%% of a core" % (name, cpu, wall, 100 * share))


if __name__ == "__main__":
    main()
