"""Whole-program overhead of the frame evaluation hook.

For each interpreter, runs bench/python_calls.py in four ways, interleaved
round by round so that machine load hits all of them alike:
  plain           the interpreter alone
  passthrough     under the launcher with a hook that only calls the default
                  evaluator: the floor any evaluation hook pays
  no-stack-check  the tracking hook without its native-stack check (the hook
                  as it was before the check existed)
  vantelo         the tracking hook as shipped
  frames          (3.11 on) no hook: the frames source (VANTELO_STACKS=frames)
                  reads the interpreter's own frames when a stack is needed
and reports the best wall time and the best CPU time (user + system of the
child) of each, with the ratios. On a shared machine CPU time is the steadier
of the two.

The variants other than plain and vantelo exist only in the benchmark build of
the library (build/lib/bench/cp<ver>/libvantelo.so, `ninja -C build
vantelo_cp38_bench vantelo_cp311_bench`), which chooses its evaluation
function from VANTELO_BENCH_EVAL; all three launcher variants run that same
library, so they differ in the hook alone.

The launcher itself costs a fixed start-up (it starts the interpreter twice
and initialises the library); each variant is also run with no work (scale
0), and the "net" ratios compare the times minus that start-up, which is what
the hook costs a long-running program."""

import argparse
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "bench" / "python_calls.py"


def run_once(cmd, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    out = subprocess.run(cmd, env=env, capture_output=True, text=True)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if out.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), out.stderr))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, out.stdout.strip()


def bench_library(python):
    tag = subprocess.run(
        [python, "-c", "import sys; print('cp%d%d' % sys.version_info[:2])"], capture_output=True, text=True
    ).stdout.strip()
    path = ROOT / "build" / "lib" / "bench" / tag / "libvantelo.so"
    if not path.is_file():
        sys.exit("no benchmark build at %s: run ninja -C build vantelo_%s_bench" % (path, tag))
    return str(path)


def measure(python, rounds, scale, frames):
    """{variant: [best wall, best cpu]} at `scale`."""
    base = {k: v for k, v in os.environ.items() if not k.startswith("VANTELO_")}
    base["PYTHONPATH"] = str(ROOT / "python")
    profiled = dict(base, VANTELO_LIBRARY=bench_library(python))
    launcher = [python, "-m", "vantelo", "run", str(SCRIPT), str(scale)]
    variants = {
        "plain": ([python, str(SCRIPT), str(scale)], base),
        "passthrough": (launcher, dict(profiled, VANTELO_BENCH_EVAL="passthrough")),
        "no-stack-check": (launcher, dict(profiled, VANTELO_BENCH_EVAL="no-stack-check")),
        "vantelo": (launcher, profiled),
    }
    if frames:
        variants["frames"] = (launcher, dict(profiled, VANTELO_STACKS="frames"))
    best = {name: [float("inf"), float("inf")] for name in variants}
    outputs = set()
    for _ in range(rounds):
        for name, (cmd, env) in variants.items():
            wall, cpu, out = run_once(cmd, env)
            outputs.add(out)
            best[name][0] = min(best[name][0], wall)
            best[name][1] = min(best[name][1], cpu)
    if len(outputs) != 1:
        sys.exit("the variants disagree on the result: %s" % outputs)
    return best


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--scale", type=int, default=10)
    p.add_argument("pythons", nargs="+")
    args = p.parse_args()
    for python in args.pythons:
        version = subprocess.run(
            [python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"], capture_output=True, text=True
        ).stdout.strip()
        frames = tuple(int(x) for x in version.split(".")) >= (3, 11)
        best = measure(python, args.rounds, args.scale, frames)
        startup = measure(python, args.rounds, 0, frames)
        print("Python %s (best of %d rounds, scale %d)" % (version, args.rounds, args.scale))
        for name, (w, c) in best.items():
            sw, sc = startup[name]
            print("  %-12s wall %7.3fs  cpu %7.3fs   start-up alone: wall %6.3fs  cpu %6.3fs" % (name, w, c, sw, sc))
        net = {name: [best[name][i] - startup[name][i] for i in range(2)] for name in best}
        for label, table in (("whole", best), ("net of start-up", net)):
            pw, pc = table["plain"]
            tw, tc = table["passthrough"]
            nw, nc = table["no-stack-check"]
            vw, vc = table["vantelo"]
            print("  %s:" % label)
            print("    vantelo/plain           wall %.3fx  cpu %.3fx" % (vw / pw, vc / pc))
            print("    passthrough/plain       wall %.3fx  cpu %.3fx" % (tw / pw, tc / pc))
            print("    vantelo/passthrough     wall %.3fx  cpu %.3fx" % (vw / tw, vc / tc))
            print("    vantelo/no-stack-check  wall %.3fx  cpu %.3fx" % (vw / nw, vc / nc))
            if frames:
                fw, fc = table["frames"]
                print("    frames/plain            wall %.3fx  cpu %.3fx" % (fw / pw, fc / pc))
                print("    frames/vantelo          wall %.3fx  cpu %.3fx" % (fw / vw, fc / vc))

if __name__ == "__main__":
    main()
