"""Delay from a signal sent to the process to its Python handler, while the
main thread is blocked in a system call, over R rounds (200 by default):
plain python against the same program profiled. Prints the largest delay,
the median, the 99th percentile and the rounds past 1 s for each.

    /usr/bin/python3 bench/signal_latency.py [--rounds R] [--signal SIGALRM]
        [--call lock] [--mode no-report] [--package DIR] [python]

Each round the main thread blocks for up to 5 s (--call: a lock acquire
with a timeout, queue.get with a timeout, or input() on a pipe that stays
open) and the signal arrives 20 ms later: SIGALRM from the kernel's interval
timer, SIGINT or SIGTERM from another thread with kill() on the whole
process. The handler notes the time and raises; the delay is from the
sending to the handler. A round whose signal is taken by a thread that does
not block it waits the whole 5 s.

--mode report keeps the launcher as the program's parent and writes a
report; --package runs the launcher from another copy of the package (its
library is found beside it, as in a source checkout), to compare two builds.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PROGRAM = r'''
import json, os, queue, signal, sys, threading, time

SIGNAL = getattr(signal, sys.argv[1])
CALL = sys.argv[2]
ROUNDS = int(sys.argv[3])
WAIT = 5.0
DELAY = 0.02

class Interrupted(Exception):
    pass

handled = []
def handler(signum, frame):
    handled.append(time.monotonic())
    raise Interrupted
signal.signal(SIGNAL, handler)

held = threading.Lock()
held.acquire()
empty = queue.Queue()
read_end, write_end = os.pipe()
os.dup2(read_end, 0)
unblock = None
if CALL == "lock":
    call = lambda: held.acquire(timeout=WAIT)
elif CALL == "queue":
    call = lambda: empty.get(timeout=WAIT)
else:
    call = input
    unblock = lambda: os.write(write_end, b"\n")

sent = []
go = threading.Event()
def sender():
    while True:
        go.wait()
        go.clear()
        time.sleep(DELAY)
        sent.append(time.monotonic())
        os.kill(os.getpid(), SIGNAL)
if SIGNAL != signal.SIGALRM:
    threading.Thread(target=sender, daemon=True).start()

for i in range(ROUNDS):
    watchdog = threading.Timer(WAIT, unblock) if unblock else None
    if watchdog:
        watchdog.start()
    try:
        if SIGNAL == signal.SIGALRM:
            sent.append(time.monotonic() + DELAY)
            signal.setitimer(signal.ITIMER_REAL, DELAY)
        else:
            go.set()
        call()
        # Not interrupted: the handler runs late, once the call has returned.
        while len(handled) <= i:
            time.sleep(0.001)
    except Interrupted:
        pass
    if watchdog:
        watchdog.cancel()
print(json.dumps([h - s for h, s in zip(handled, sent)]))
'''


def delays(command, env):
    r = subprocess.run(command, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(command), r.stderr))
    return json.loads(r.stdout.splitlines()[-1])


def summary(name, values):
    values = sorted(values)
    p99 = values[min(len(values) - 1, int(0.99 * len(values)))]
    return "%-9s max %8.4f s  median %8.4f s  p99 %8.4f s  past 1 s: %d of %d" % (
        name, values[-1], statistics.median(values), p99, sum(v > 1.0 for v in values), len(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("python", nargs="?", default=sys.executable)
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--signal", default="SIGALRM", choices=["SIGALRM", "SIGINT", "SIGTERM"])
    parser.add_argument("--call", default="lock", choices=["lock", "queue", "input"])
    parser.add_argument("--mode", default="no-report", choices=["no-report", "report"])
    parser.add_argument("--package", default=os.path.join(ROOT, "python"))
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        program = os.path.join(tmp, "blocked.py")
        with open(program, "w") as f:
            f.write(PROGRAM)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VANTELO_", "__VANTELO"))}
        env["PYTHONPATH"] = args.package
        options = ["--no-report"] if args.mode == "no-report" else ["-o", os.path.join(tmp, "report")]
        program_args = [program, args.signal, args.call, str(args.rounds)]
        plain = delays([args.python] + program_args, env)
        profiled = delays([args.python, "-m", "vantelo", "run"] + options + program_args, env)
    print("%s, %s to a main thread blocked in %s, %d rounds (%s)" % (
        args.python, args.signal, args.call, args.rounds, args.mode))
    print(summary("plain", plain))
    print(summary("profiled", profiled))


if __name__ == "__main__":
    main()
