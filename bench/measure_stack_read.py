"""What reading the calling thread's Python stack costs at a sampled
allocation, 85 frames deep: the hook's shadow stack (read through the
fault-free reader) beside the frames source (the interpreter's own frames),
each run under the launcher in the same rounds. The program calls the
library's vantelo_get_callstack_fingerprint export, which does what a sampled
allocation does to its stack (read it, fingerprint it, look the fingerprint
up), through ctypes; a ctypes call of getpid is taken off as the floor.

Usage: /usr/bin/python3 bench/measure_stack_read.py [--rounds N] PYTHON..."""

import argparse
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

PROGRAM = r"""
import ctypes, sys, time
lib = ctypes.CDLL(None)
F = lib.vantelo_get_callstack_fingerprint
F.restype = ctypes.c_uint64
G = lib.getpid
N = 20000

def timed(fn):
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(N):
            fn()
        best = min(best, time.perf_counter() - t0)
    return best / N

def down(n):
    if n > 1:
        return down(n - 1)
    # Identified and announced once before timing.
    F()
    return timed(F) - timed(G)

def depth():
    d, f = 0, sys._getframe()
    while f is not None and f.f_code.co_name != "__magic_vantelo_profile":
        d, f = d + 1, f.f_back
    return d

print(down(85 - depth()) * 1e6)
"""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("pythons", nargs="+")
    args = p.parse_args()
    script = Path(os.environ.get("TMPDIR", "/tmp")) / "vantelo_stack_read.py"
    script.write_text(PROGRAM)
    base = {k: v for k, v in os.environ.items() if not k.startswith("VANTELO_")}
    base["PYTHONPATH"] = str(ROOT / "python")
    for python in args.pythons:
        best = {}
        for _ in range(args.rounds):
            for source in ("hook", "frames"):
                out = subprocess.run([python, "-m", "vantelo", "run", "--no-report", str(script)],
                                     env=dict(base, VANTELO_STACKS=source), capture_output=True, text=True)
                if out.returncode != 0:
                    sys.exit(out.stderr)
                us = float(out.stdout.strip().splitlines()[-1])
                best[source] = min(best.get(source, us), us)
        print("%s: 85-frame stack read, fingerprinted and looked up: hook %.2f us, frames %.2f us (frames/hook %.2fx)"
              % (python, best["hook"], best["frames"], best["frames"] / best["hook"]))


if __name__ == "__main__":
    main()
