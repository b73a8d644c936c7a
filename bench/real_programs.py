"""Memory, time and report size of real programs under the profiler.

Runs each program plainly, profiled with --no-report and profiled with a
report, interleaved over the rounds (and over the builds given with
--package, so that two builds are compared in one run on the same machine),
and prints the median of each:

  - max RSS: the largest resident set of any process of the run's tree
    (ru_maxrss of RUSAGE_CHILDREN, taken by a fresh wrapper process per run,
    so that one run's peak never hides the next one's);
  - wall time of the whole run;
  - the report's size: the unpacked directory, and the archive as the
    archiver would pack it (its files as one GNU tar through `zstd -19`,
    plus the 16 bytes each 1000-byte segment gains when sealed; the archive
    itself is unpacked and not kept).

Programs (all from Debian packages: python3-pandas, python3-sphinx, black):

  pandas   a merge and a groupby over 400,000 rows
  sphinx   `python -m sphinx` building 5 autodoc pages of standard modules
  black    `python -m black --check --workers 2` on 30 standard-library files
  stacks   bench/report_latency.py's program with 5,000 distinct stacks held
           at the peak, on 8 threads

    /usr/bin/python3 bench/real_programs.py [--rounds R] [--busy]
        [--programs pandas,sphinx,black,stacks] [--package LABEL=DIR]...

--busy starts one competing busy process per core for the whole run (the
profiler's threads then compete for the CPU, as on a loaded batch node).
--package LABEL=DIR runs the launcher from another copy of the package (its
library is found beside it, as in a source checkout); give it twice to
compare two builds side by side, for example a build of the commit a change
started from against the change.
"""

import argparse
import importlib.util
import io
import json
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"

# Runs the command given as its arguments and prints the tree's max RSS and
# the wall time. A fresh process per run: RUSAGE_CHILDREN keeps the largest
# child ever waited for.
WRAPPER = r'''
import json, resource, subprocess, sys, time
t = time.monotonic()
p = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
wall = time.monotonic() - t
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(json.dumps({"rc": p.returncode, "wall": wall, "maxrss_kib": r.ru_maxrss,
                  "stderr": p.stderr.decode(errors="replace")[-4000:]}))
'''

PANDAS_JOB = r'''
import numpy as np
import pandas as pd
rows = 400_000
rng = np.random.default_rng(1)
orders = pd.DataFrame({
    "customer": rng.integers(0, 20_000, rows),
    "product": rng.integers(0, 500, rows),
    "amount": rng.random(rows) * 100,
})
customers = pd.DataFrame({
    "customer": np.arange(20_000),
    "region": rng.choice(["north", "south", "east", "west"], 20_000),
})
products = pd.DataFrame({"product": np.arange(500), "category": [f"c{i % 37}" for i in range(500)]})
merged = orders.merge(customers, on="customer").merge(products, on="product")
summary = merged.groupby(["region", "category"]).agg(total=("amount", "sum"), n=("amount", "size"),
                                                      mean=("amount", "mean"))
print(len(merged), len(summary))
'''

SPHINX_MODULES = ["argparse", "json.decoder", "csv", "textwrap", "shutil"]

SPHINX_CONF = '''
project = "bench"
extensions = ["sphinx.ext.autodoc"]
html_theme = "alabaster"
'''

BLACK_FILES = 30


def make_sphinx_project(d):
    src = os.path.join(d, "sphinx-src")
    os.makedirs(src)
    with open(os.path.join(src, "conf.py"), "w") as f:
        f.write(SPHINX_CONF)
    names = [m.replace(".", "_") for m in SPHINX_MODULES]
    with open(os.path.join(src, "index.rst"), "w") as f:
        f.write("Bench\n=====\n\n.. toctree::\n\n" + "".join("   %s\n" % n for n in names))
    for module, name in zip(SPHINX_MODULES, names):
        with open(os.path.join(src, name + ".rst"), "w") as f:
            f.write("%s\n%s\n\n.. automodule:: %s\n   :members:\n   :undoc-members:\n" %
                    (module, "=" * len(module), module))
    return src


def make_black_tree(d):
    tree = os.path.join(d, "black-tree")
    os.makedirs(tree)
    stdlib = os.path.dirname(os.__file__)
    files = sorted(f for f in os.listdir(stdlib) if f.endswith(".py") and 5_000 < os.path.getsize(
        os.path.join(stdlib, f)) < 60_000)
    for f in files[:BLACK_FILES]:
        shutil.copy(os.path.join(stdlib, f), tree)
    return tree


def load_report_latency_program():
    spec = importlib.util.spec_from_file_location("report_latency", os.path.join(ROOT, "bench", "report_latency.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.PROGRAM


def programs(d):
    """name -> (program arguments after the interpreter, return codes that mean success)."""
    pandas_script = os.path.join(d, "pandas_job.py")
    with open(pandas_script, "w") as f:
        f.write(PANDAS_JOB)
    stacks_script = os.path.join(d, "many_stacks.py")
    with open(stacks_script, "w") as f:
        f.write(load_report_latency_program())
    sphinx_src = make_sphinx_project(d)
    black_tree = make_black_tree(d)
    return {
        "pandas": ([pandas_script], {0}),
        "sphinx": (["-m", "sphinx", "-q", "-E", "-b", "html", sphinx_src, os.path.join(d, "sphinx-out")], {0}),
        # --check exits 1 when a file would be reformatted: the work was done.
        "black": (["-m", "black", "--check", "--workers", "2", black_tree], {0, 1}),
        "stacks": ([stacks_script, "5000"], {0}),
    }


def tree_bytes(path):
    total = 0
    for dirpath, _, files in os.walk(path):
        total += sum(os.path.getsize(os.path.join(dirpath, f)) for f in files)
    return total


def archive_estimate(report_dir):
    """Bytes of the report's files packed as the archiver packs them."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for dirpath, _, files in os.walk(report_dir):
            for f in sorted(files):
                path = os.path.join(dirpath, f)
                tar.add(path, arcname=os.path.relpath(path, report_dir))
    compressed = subprocess.run(["zstd", "-19", "-q", "-c"], input=buf.getvalue(), capture_output=True,
                                check=True).stdout
    return 4 + len(compressed) + 16 * (len(compressed) // 1000 + 1)


def run_once(cmd, env, ok_codes):
    r = subprocess.run([PYTHON, "-c", WRAPPER] + cmd, env=env, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("wrapper failed: %s\n%s" % (" ".join(cmd), r.stderr))
    result = json.loads(r.stdout)
    if result["rc"] not in ok_codes:
        sys.exit("failed (status %d): %s\n%s" % (result["rc"], " ".join(cmd), result["stderr"]))
    return result


def start_busy():
    """One busy process per core; returns them for stop_busy."""
    return [subprocess.Popen([PYTHON, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 1)]


def stop_busy(procs):
    for p in procs:
        p.kill()
    for p in procs:
        p.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--busy", action="store_true", help="one competing busy process per core")
    p.add_argument("--programs", default="pandas,sphinx,black,stacks")
    p.add_argument("--package", action="append", default=[], metavar="LABEL=DIR")
    args = p.parse_args()
    packages = []
    for item in args.package or ["this=" + os.path.join(ROOT, "python")]:
        label, _, path = item.partition("=")
        packages.append((label, os.path.abspath(path)))

    base_env = {k: v for k, v in os.environ.items() if not k.startswith("VANTELO_") and k != "PYTHONPATH"}
    modes = [("plain", None)] + [(label + " no-report", (label, path, True)) for label, path in packages] + [
        (label + " report", (label, path, False)) for label, path in packages]
    busy = start_busy() if args.busy else []
    try:
        with tempfile.TemporaryDirectory() as d:
            progs = programs(d)
            for name in args.programs.split(","):
                argv, ok_codes = progs[name]
                results = {mode: [] for mode, _ in modes}
                sizes = {}
                for r in range(args.rounds):
                    for mode, how in modes:
                        env = dict(base_env)
                        if how is None:
                            cmd = [PYTHON] + argv
                        else:
                            label, path, no_report = how
                            env["PYTHONPATH"] = path
                            out = os.path.join(d, "report-%s-%s-%d" % (name, label, r))
                            cmd = [PYTHON, "-m", "vantelo", "run"] + (
                                ["--no-report"] if no_report else ["--output", out]) + argv
                        results[mode].append(run_once(cmd, env, ok_codes))
                        if how is not None and not how[2]:
                            sizes.setdefault(mode, (tree_bytes(out), archive_estimate(out)))
                            shutil.rmtree(out)
                print("%s (median of %d%s):" % (name, args.rounds, ", busy machine" if args.busy else ""))
                for mode, how in modes:
                    rss = statistics.median(x["maxrss_kib"] for x in results[mode]) / 1024
                    wall = statistics.median(x["wall"] for x in results[mode])
                    line = "  %-22s max RSS %7.1f MiB" % (mode, rss)
                    if how is not None and not how[2]:
                        base = statistics.median(x["maxrss_kib"] for x in results[how[0] + " no-report"]) / 1024
                        unpacked, archive = sizes[mode]
                        line += " (%+6.1f MiB over no-report)  wall %6.2f s  report %5.1f MB, archive ~%5.2f MB" % (
                            rss - base, wall, unpacked / 1e6, archive / 1e6)
                    else:
                        line += "%29s wall %6.2f s" % ("", wall)
                    rss_all = " ".join("%.0f" % (x["maxrss_kib"] / 1024) for x in results[mode])
                    print(line + "  [RSS per round: %s]" % rss_all, flush=True)
    finally:
        stop_busy(busy)


if __name__ == "__main__":
    main()
