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
    # (the abort came 3 times out of 3 before), then 5 that write a report
    # while the threads still run (a shallower recursion keeps them quick).
    # On 3.10 the report runs also died of SIGSEGV about once in 15 after the
    # program had ended: a waiting thread read the interpreter's freed state.
    script = write_script(DAEMON_THREADS)
    failures = []
    for run in range(25):
        if run < 20:
            r = interp.profile(script, "300", options=["--no-report"])
        else:
            r = interp.profile(script, "20", options=["--output", str(tmp_path / "out")])
        if r.returncode != 0 or r.stdout.strip() != "main done":
            failures.append((run, r.returncode, r.stderr[-400:]))
    assert not failures, failures
    assert (tmp_path / "out" / "index.html").is_file()


RECURSION = r"""
import sys
sys.setrecursionlimit(int(sys.argv[2]))

def down(n):
    return 0 if n == 0 else 1 + down(n - 1)

def gen_down(n):
    # Generator frames are evaluated through the hook too: one value passes
    # through n nested generators.
    if n:
        yield from gen_down(n - 1)
    else:
        yield n

n = int(sys.argv[1])
for name, work in (("calls", lambda: down(n)), ("generators", lambda: list(gen_down(n)))):
    try:
        print(name, work())
    except RecursionError as e:
        print(name, "RecursionError:", e)
"""


@pytest.mark.parametrize("depth,limit", [(16000, 20000), (100000, 200000)])
def test_deep_recursion_ends_like_the_interpreter_or_in_a_clean_recursion_error(interp, write_script, depth, limit):
    # With the hook every Python call recurses on the C stack; the hook
    # refuses a frame near the end of the native stack instead of overflowing.
    script = write_script(RECURSION)
    plain = interp.run([str(script), str(depth), str(limit)])
    profiled = interp.profile(script, str(depth), str(limit), options=["--no-report"])
    if interp.stacks == "frames" and plain.returncode != 0:
        # No hook: nothing runs between the frames, and the program ends as
        # it does unprofiled.
        assert profiled.returncode == plain.returncode, (profiled.returncode, profiled.stderr[-2000:])
        return
    assert profiled.returncode == 0, (profiled.returncode, profiled.stderr[-2000:])
    lines = profiled.stdout.splitlines()
    assert [line.split()[0] for line in lines] == ["calls", "generators"], profiled.stdout
    plain_lines = plain.stdout.splitlines() if plain.returncode == 0 else []
    for i, line in enumerate(lines):
        same_as_plain = i < len(plain_lines) and plain_lines[i] == line
        assert same_as_plain or "RecursionError: maximum recursion depth exceeded" in line, (line, plain.stdout)
