"""Programs that push the interpreter to its edges run under the profiler as
they run without it: daemon threads still busy at exit, deep recursion."""

import pytest

DAEMON_THREADS = r"""
import json, sys, threading, time

def json_loop():
    doc = {"k%d" % i: [i, str(i), {"x": i * 1.5}] for i in range(200)}
    while True:
        doc = json.loads(json.dumps(doc))

def deep(n):
    # Sits many frames deep inside the frame hook when the interpreter exits.
    if n == 0:
        while True:
            sum(range(1000))
    return deep(n - 1)

def sleeper():
    # Takes the interpreter lock back after every sleep.
    while True:
        time.sleep(0.001)

def allocator():
    keep = []
    while True:
        keep.append(bytearray(64 << 10))
        if len(keep) > 64:
            keep.clear()

depth = int(sys.argv[1])
for target in [json_loop] * 4 + [lambda: deep(depth), sleeper, allocator]:
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.15)
print("main done")
"""


def test_daemon_threads_running_python_at_exit_do_not_abort_the_process(interp, write_script, tmp_path):
    # The interpreter ends such threads with pthread_exit; its forced unwind
    # passes through the frame hook on their stacks. 20 runs without a report
    # (the abort came 3 times out of 3 before), then one that writes a report
    # while the threads still run (a shallower recursion keeps it quick).
    script = write_script(DAEMON_THREADS)
    failures = []
    for run in range(21):
        if run < 20:
            r = interp.profile(script, "300", options=["--no-report"])
        else:
            r = interp.profile(script, "20", options=["--output", str(tmp_path / "out")])
        if r.returncode != 0 or r.stdout.strip() != "main done":
            failures.append((run, r.returncode, r.stderr[-400:]))
    assert not failures, failures
    assert (tmp_path / "out" / "index.html").is_file()
