"""Instructions the frame evaluation hook costs, counted rather than timed.

Wall and CPU times on a shared 2-core machine move by tens of percent with
the neighbours' load; the number of instructions the interpreter's main
thread executes does not. Under valgrind's callgrind, runs
bench/python_calls.py at scale 0 and at --scale S for each of

  plain         the interpreter alone
  passthrough   under the launcher, a hook that only calls the default
                evaluator (what any evaluation hook pays on this version)
  vantelo       under the launcher, the tracking hook as shipped

and reports the main thread's instructions net of start-up (scale S minus
scale 0) with their ratios. Instructions are not time (cache misses and
branch predictions are not in them), so quote these beside a timed run,
never instead of one.

Needs valgrind and the benchmark build of the library for each interpreter
(`ninja -C build vantelo_cp3X_bench`), which chooses its evaluation function
from VANTELO_BENCH_EVAL. With no interpreter named, measures every one that
scripts/find_pythons.py finds (3.8 to 3.13).

    /usr/bin/python3 bench/count_hook_instructions.py [--scale S] [python ...]
"""

import argparse
import glob
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "bench", "python_calls.py")


def main_thread_instructions(cmd, env, workdir, name):
    """Instructions of the main thread of the last program the command
    executes (the launcher's second pass replaces its first)."""
    out = os.path.join(workdir, name)
    subprocess.run(
        ["valgrind", "--tool=callgrind", "--trace-children=yes", "--separate-threads=yes",
         "--callgrind-out-file=%s.%%p" % out] + cmd,
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
    )
    files = glob.glob(out + ".*-01")
    if len(files) != 1:
        sys.exit("expected one main-thread profile for %s, found %s" % (name, files))
    with open(files[0]) as f:
        for line in f:
            if line.startswith("totals:"):
                return int(line.split()[1])
    sys.exit("no totals in %s" % files[0])


def measure(python, scale, workdir):
    tag = subprocess.run(
        [python, "-c", "import sys; print('cp%d%d' % sys.version_info[:2])"], capture_output=True, text=True, check=True
    ).stdout.strip()
    library = os.path.join(ROOT, "build", "lib", "bench", tag, "libvantelo.so")
    if not os.path.isfile(library):
        sys.exit("no benchmark build %s: ninja -C build vantelo_%s_bench" % (library, tag))
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"), VANTELO_LIBRARY=library)
    net = {}
    for variant in ("plain", "passthrough", "vantelo"):
        counts = []
        for s in (0, scale):
            if variant == "plain":
                cmd = [python, SCRIPT, str(s)]
            else:
                cmd = [python, "-m", "vantelo", "run", "--no-report", SCRIPT, str(s)]
            run_env = dict(env, VANTELO_BENCH_EVAL="passthrough" if variant == "passthrough" else "")
            counts.append(main_thread_instructions(cmd, run_env, workdir, "%s-%s-%d" % (tag, variant, s)))
        net[variant] = counts[1] - counts[0]
    print("Python %s, scale %d: main-thread instructions net of start-up" % (tag, scale))
    for variant, n in net.items():
        print("  %-12s %14d" % (variant, n))
    print("  vantelo/plain        %.3fx" % (net["vantelo"] / net["plain"]))
    print("  passthrough/plain    %.3fx" % (net["passthrough"] / net["plain"]))
    print("  vantelo/passthrough  %.3fx" % (net["vantelo"] / net["passthrough"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=int, default=1)
    parser.add_argument("pythons", nargs="*")
    args = parser.parse_args()
    if not args.pythons:
        sys.path.insert(0, os.path.join(ROOT, "scripts"))
        import find_pythons

        args.pythons = list(find_pythons.find_all().values())
    with tempfile.TemporaryDirectory() as workdir:
        for python in args.pythons:
            measure(python, args.scale, workdir)


if __name__ == "__main__":
    main()
