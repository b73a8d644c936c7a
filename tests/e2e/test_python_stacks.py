"""The per-thread Python stacks kept by the frame evaluation hook, checked
from inside profiled programs through the library's diagnostic exports.

`vantelo_assert_frame_correct()` aborts the process unless the innermost
tracked frame is the interpreter's current frame (same function id, and the
live offset gives the interpreter's own line), so a program that calls it
everywhere and exits 0 has kept its stack balanced."""

import json
import re

PRELUDE = """
import ctypes, json, sys
lib = ctypes.CDLL(None)
lib.vantelo_get_current_line_number.restype = ctypes.c_int32
lib.vantelo_get_callstack_fingerprint.restype = ctypes.c_uint64
A = lib.vantelo_assert_frame_correct
L = lib.vantelo_get_current_line_number
F = lib.vantelo_get_callstack_fingerprint
PAIRS = []
def rec(label, ours, theirs):
    PAIRS.append((label, ours, theirs))
def here():
    return sys._getframe(1).f_lineno
"""

CONSTRUCTS = """
import asyncio, threading

def probe():
    return F()

def plain(x):
    A(); rec("plain", L(), here())
    return x + 1

class K:
    def method(self):
        A(); rec("method", L(), here())
        return self
    @classmethod
    def cmethod(cls):
        A(); rec("classmethod", L(), here())
    @staticmethod
    def smethod():
        A(); rec("staticmethod", L(), here())
    def __enter__(self):
        A(); rec("enter", L(), here())
        return self
    def __exit__(self, *exc):
        A(); rec("exit", L(), here())
        return True

def gen(n):
    for i in range(n):
        A(); rec("generator", L(), here())
        yield i
        A(); rec("generator resumed", L(), here())

def delegating():
    yield from gen(2)
    A(); rec("yield from", L(), here())

def thrower():
    try:
        yield 1
    except KeyError:
        A(); rec("generator throw", L(), here())
        yield 2

def closed():
    try:
        yield 1
    finally:
        A(); rec("generator close", L(), here())

async def leaf():
    await asyncio.sleep(0)
    A(); rec("coroutine", L(), here())
    return 1

async def agen():
    for i in range(2):
        await asyncio.sleep(0)
        A(); rec("async generator", L(), here())
        yield i

async def main():
    a = await asyncio.gather(leaf(), leaf())
    A(); rec("coroutine after gather", L(), here())
    b = [x async for x in agen()]
    A(); rec("after async for", L(), here())
    return a, b

def deep_raise(n):
    if n == 0:
        raise ValueError("x")
    deep_raise(n - 1)

def catcher():
    try:
        deep_raise(5)
    except ValueError:
        A(); rec("in handler", L(), here())
    A(); rec("after exception", L(), here())
    try:
        list(map(lambda v: 1 // v, [1, 0]))
    except ZeroDivisionError:
        pass
    A(); rec("after exception in builtin callback", L(), here())

def everything():
    plain(1)
    k = K().method()
    K.cmethod(); K.smethod()
    with k:
        A(); rec("in with", L(), here())
        raise RuntimeError("swallowed by __exit__")
    A(); rec("after with", L(), here())
    assert list(gen(2)) == [0, 1]
    g = gen(3); next(g); next(g); del g
    assert list(delegating()) == [0, 1]
    t = thrower(); next(t); assert t.throw(KeyError) == 2; t.close()
    c = closed(); next(c); c.close()
    assert asyncio.run(main()) == ([1, 1], [0, 1])
    catcher()
    f = lambda: (A(), rec("lambda", L(), here()))
    f()
    [(A(), rec("list comprehension", L(), here())) for _ in range(2)]
    {i: (A(), rec("dict comprehension", L(), here())) for i in range(2)}
    sum((A(), rec("generator expression", L(), here()), 1)[-1] for _ in range(2))
    sorted([3, 1, 2], key=lambda v: (A(), rec("sort key", L(), here()), v)[-1])

    class Body:
        A(); rec("class body", L(), here())
        x = [(A(), rec("comprehension in class body", L(), here())) for _ in range(1)]

    A(); rec("back in caller", L(), here())

marks = []
for i in range(2):
    marks.append(probe())
    if i == 0:
        everything()
A(); rec("module", L(), here())
print(json.dumps({"pairs": PAIRS, "balanced": marks[0] == marks[1]}))
"""


def run(interp, write_script, body, **env):
    r = interp.profile(write_script(PRELUDE + body), **env)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def test_frames_and_lines_match_the_interpreter_in_every_kind_of_frame(interp, write_script):
    out = run(interp, write_script, CONSTRUCTS)
    labels = {label for label, _, _ in out["pairs"]}
    # Every construct ran (a missing label would hide a skipped check).
    for expected in ["plain", "method", "classmethod", "staticmethod", "enter", "exit", "in with", "after with",
                     "generator", "generator resumed", "yield from", "generator throw", "generator close",
                     "coroutine", "coroutine after gather", "async generator", "after async for", "in handler",
                     "after exception", "after exception in builtin callback", "lambda", "list comprehension",
                     "dict comprehension", "generator expression", "sort key", "class body",
                     "comprehension in class body", "back in caller", "module"]:
        assert expected in labels
    mismatches = [(label, ours, theirs) for label, ours, theirs in out["pairs"] if ours != theirs]
    assert mismatches == []
    # The same call site before and after all of the above: same stack.
    assert out["balanced"]


THREADS = """
import threading
N = 8
barrier = threading.Barrier(N)
errors = []

def work(k, depth):
    if depth:
        return work(k, depth - 1)
    A(); line = L(); expect = here()
    if line != expect:
        errors.append((k, line, expect))
    return F()

def thread_main(k):
    barrier.wait()
    seen = set()
    for _ in range(300):
        seen.add(work(k, k % 4))
        A()
    # A stack is a thread's own: the same call site gives one fingerprint.
    if len(seen) != 1:
        errors.append((k, "fingerprints", len(seen)))

threads = [threading.Thread(target=thread_main, args=(k,)) for k in range(N)]
for t in threads: t.start()
for t in threads: t.join()
A(); rec("main", L(), here())
print(json.dumps({"errors": errors, "pairs": PAIRS}))
"""


def test_eight_threads_keep_their_own_stacks(interp, write_script):
    out = run(interp, write_script, THREADS)
    assert out["errors"] == []
    assert [p[1] == p[2] for p in out["pairs"]] == [True]


NATIVE_THREAD = """
libc = ctypes.CDLL(None)
start = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)
def in_native_thread(fn):
    # A thread that never ran Python: the export itself is its start routine.
    tid = ctypes.c_ulong()
    ret = ctypes.c_void_p()
    assert libc.pthread_create(ctypes.byref(tid), None, ctypes.cast(fn, start), None) == 0
    assert libc.pthread_join(tid, ctypes.byref(ret)) == 0
    return ctypes.c_int32((ret.value or 0) & 0xffffffff).value

line = in_native_thread(lib.vantelo_get_current_line_number)
in_native_thread(lib.vantelo_assert_frame_correct)
A()
print(json.dumps({"native": line, "python": L(), "expect": here()}))
"""


def test_line_number_is_minus_one_without_a_python_frame(interp, write_script):
    out = run(interp, write_script, NATIVE_THREAD)
    assert out["native"] == -1
    assert out["python"] == out["expect"]


RECURSION = """
sys.setrecursionlimit(10000)

def traced_depth():
    # Frames from the launcher's entry into the program upwards are traced.
    depth, f = 0, sys._getframe(1)
    while f is not None:
        depth += 1
        if f.f_code.co_name == "__magic_vantelo_profile":
            return depth
        f = f.f_back
    raise AssertionError("launcher frame not found")

def down(n, target, out):
    if n < target:
        return down(n + 1, target, out)
    a = F()
    b = F()
    out[traced_depth()] = (a, b)

results = {}
base = traced_depth() + 1  # the depth of down(0, ...)
for depth in (1999, 2000, 2001, 2500):
    down(0, depth - base, results)
A()
print(json.dumps({str(k): v for k, v in results.items()}))
"""


def test_stack_keeps_the_outermost_2000_frames_with_the_last_call_offset(interp, write_script):
    out = {int(k): v for k, v in run(interp, write_script, RECURSION).items()}
    assert sorted(out) == [1999, 2000, 2001, 2500]
    # Up to 2,000 frames the innermost entry carries the live offset, so two
    # lines of the same frame differ.
    assert out[1999][0] != out[1999][1]
    assert out[2000][0] != out[2000][1]
    # Deeper, the stack is cut to the 2,000 outermost frames and the last of
    # them keeps the offset of its call: where the innermost frame is does
    # not matter, nor how much deeper it is.
    assert out[2001][0] == out[2001][1]
    assert out[2500] == out[2001]
    assert out[2001][0] != out[2000][0]


SAME_ID = """
SRC_F = "def f():\\n    return F()\\n"
SRC_G = "def g():\\n    return F()\\n"
def load(src, name):
    ns = {"F": F}
    exec(compile(src, "<shared>", "exec"), ns)
    return ns[name]

def call(fn):
    return fn()

# Two code objects with the same file, name and first line: the same id, so
# the same fingerprint from the same call site; another name: another id.
f1, f2, g = load(SRC_F, "f"), load(SRC_F, "f"), load(SRC_G, "g")
assert f1.__code__ is not f2.__code__
values = [call(fn) for fn in (f1, f2, g)]  # one call site for all three
# The same frames, called from another offset of the outermost frame.
values.append(call(f1))
A()
print(json.dumps(values))
"""


def test_function_ids_agree_between_code_objects_and_processes(interp, write_script):
    first = run(interp, write_script, SAME_ID)
    second = run(interp, write_script, SAME_ID)
    assert first[0] == first[1] != first[2]
    # Call offsets below the innermost frame are part of the stack.
    assert first[3] not in first[:3]
    assert first == second


BROKEN = """
def f():
    return F()
def g():
    return F()
def call(fn):
    return fn()
a, b = [call(fn) for fn in (f, g)]
print(json.dumps({"same": a == b, "line": L(), "expect": here()}))
"""


def test_failure_while_identifying_a_function_leaves_the_program_running(interp, write_script):
    # The failure point is in the frame hook, so the hook is chosen where it
    # is not the default.
    hook = {"VANTELO_STACKS": "hook"} if interp.minor >= 11 else {}
    out = run(interp, write_script, BROKEN, VANTELO_FAILPOINT="python_eval_wrapper", **hook)
    # Profiling is broken from the first identification on: every frame is
    # pushed as unidentified, so f and g can no longer be told apart, while
    # the program itself runs on and positions are still tracked.
    assert out["same"] is True
    assert out["line"] == out["expect"]


def test_without_failure_functions_are_told_apart(interp, write_script):
    out = run(interp, write_script, BROKEN)
    assert out["same"] is False


# A generator's frame lives in its own object, apart from the frames around
# it: every frame of the stack still carries the line it is at.
ANNOUNCED = """\
def f():
    return bytearray(50 * 1024 * 1024)
def gen():
    yield f()
def g():
    return next(gen())
keep = g()
print("done")
"""


def test_a_sampled_allocation_carries_its_stack_announced_once(interp, write_script, tmp_path):
    out = tmp_path / "report"
    r = interp.profile(write_script(ANNOUNCED), options=["--output", str(out)], VANTELO_TRACE="1")
    assert r.returncode == 0, r.stderr
    fingerprint = r"CallstackFingerprint \{ hash1: (\d+), hash2: (\d+) \}"
    adds = [
        m.group(1, 2)
        for m in re.finditer(r"AddAllocationCommand\(AddAllocationCommand \{ pid: \S+, callstack_fingerprint: "
                             + fingerprint + r", address: \d+, size: (\d+) \}", r.stdout)
        if int(m.group(3)) >= 50 * 1024 * 1024
    ]
    assert len(adds) == 1, r.stdout[-2000:]
    registered = re.findall(r"RegisterCallstackCommand\(RegisterCallstackCommand \{ fingerprint: " + fingerprint,
                            r.stdout)
    # Announced exactly once, and before the allocation that uses it.
    assert registered.count(adds[0]) == 1
    assert r.stdout.index("RegisterCallstackCommand(RegisterCallstackCommand { fingerprint: "
                          "CallstackFingerprint { hash1: %s, hash2: %s }" % adds[0]) < r.stdout.index(
        "callstack_fingerprint: CallstackFingerprint { hash1: %s, hash2: %s }" % adds[0])
    lines = (out / "peak-memory.prof").read_text().split("\n")
    big = max(lines, key=lambda l: int(l.rsplit(" ", 1)[1]))
    # The program's module is the root, as in its tracebacks.
    frames = r"[^;]*prog\.py:7 \(<module>\);[^;]*prog\.py:6 \(g\);[^;]*prog\.py:4 \(gen\);[^;]*prog\.py:2 \(f\)"
    assert re.fullmatch(frames + r" \d+", big), big


def test_no_environment_switch_turns_the_hook_into_a_pass_through(interp, write_script):
    # Benchmark builds choose their evaluation function from the environment;
    # the shipped library ignores those variables and keeps tracking.
    body = "def f():\n    A(); rec('f', L(), here())\nf()\nprint(json.dumps(PAIRS))\n"
    for switch in ({"VANTELO_BENCH_EVAL": "passthrough"}, {"VANTELO_BENCH_PASSTHROUGH_EVAL": "1"}):
        pairs = run(interp, write_script, body, **switch)
        assert len(pairs) == 1 and pairs[0][1] == pairs[0][2], (switch, pairs)
