"""The two sources of Python call stacks (VANTELO_STACKS): the frame hook's
shadow stacks and, on 3.11 on, the interpreter's own frames read when a stack
is needed. Both must give the same reports."""

import re

import pytest

# Every construct allocates 16 MiB (sampled all but certainly, at about one
# sample per MiB) and keeps it to the end, so the peak holds one block per
# call site.
TREE = """
import asyncio, ctypes, os, sys
sys.setrecursionlimit(2000)
BIG = 16 << 20
keep = []
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
if os.environ.get("ANOTHER_EXTRA_SLOT"):
    # Another tool's code-object slot, after ours: slot arrays may then move,
    # and a thread without the lock reads them another way.
    api = ctypes.pythonapi
    request = getattr(api, "PyUnstable_Eval_RequestCodeExtraIndex", None) or api._PyEval_RequestCodeExtraIndex
    request.argtypes = [ctypes.c_void_p]
    assert request(None) > 0

def leaf():
    keep.append(bytearray(BIG))

def leaf_unlocked():
    # ctypes releases the interpreter lock around the call.
    keep.append(libc.malloc(BIG))

def outer():
    def inner():
        leaf()
    inner()

def gen():
    for _ in range(2):
        leaf()
        yield

async def coro():
    await asyncio.sleep(0)
    leaf()

def recurse(n):
    if n == 0:
        leaf()
        return
    recurse(n - 1)

class K:
    def __init__(self):
        # On 3.12 on the interpreter runs a frame of its own around this one.
        leaf()

    def method(self):
        leaf()

def main():
    outer()
    for _ in gen():
        pass
    asyncio.run(coro())
    recurse(500)
    K().method()
    (lambda: leaf())()
    [leaf() for _ in range(1)]
    leaf_unlocked()

main()
print(os.environ.get("VANTELO_STACKS"))
"""


def leaf_stacks(report):
    """The peak's stacks through leaf() and leaf_unlocked(), with their sizes."""
    stacks = {}
    for line in (report / "peak-memory.prof").read_text().splitlines():
        stack, size = line.rsplit(" ", 1)
        if "(leaf" in stack:
            stacks[stack] = stacks.get(stack, 0) + int(size)
    return stacks


def test_both_sources_list_the_same_stacks_with_the_same_lines(interp, write_script, tmp_path):
    if interp.minor < 11:
        pytest.skip("the frames source needs 3.11")
    script = write_script(TREE)
    reports = {}
    for run, source, extra in [("hook", "hook", ""), ("frames", "frames", ""), ("frames, another slot", "frames", "1")]:
        out = tmp_path / run.replace(", ", "-").replace(" ", "-")
        r = interp.profile(script, options=["--stacks", source, "-o", str(out)], VANTELO_STACKS="",
                           ANOTHER_EXTRA_SLOT=extra)
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines()[0] == source
        reports[run] = leaf_stacks(out)
    # The same stacks; the sizes differ by the small allocations sampled at
    # random beside the blocks.
    assert sorted(reports["frames"]) == sorted(reports["hook"])
    assert sorted(reports["frames, another slot"]) == sorted(reports["hook"])
    stacks = reports["hook"]
    # Each construct is there with its own line, the 500-deep recursion whole.
    for construct in ["(inner)", "(gen)", "(coro)", "(method)", "(__init__)", "(<lambda>)", "(leaf_unlocked)",
                      "(<listcomp>)" if interp.minor < 12 else "(main)"]:
        assert any(construct in s for s in stacks), (construct, list(stacks))
    assert any(s.count("(recurse)") == 501 for s in stacks)
    assert all(size >= 16 << 20 for size in stacks.values())
    # The two blocks of the generator share its stack.
    assert len(stacks) == 9, list(stacks)


# Which source runs: the frames source installs no evaluation function.
WHICH = """
import ctypes
api = ctypes.pythonapi
api.PyInterpreterState_Get.restype = ctypes.c_void_p
api._PyInterpreterState_GetEvalFrameFunc.restype = ctypes.c_void_p
api._PyInterpreterState_GetEvalFrameFunc.argtypes = [ctypes.c_void_p]
current = api._PyInterpreterState_GetEvalFrameFunc(api.PyInterpreterState_Get())
print("frames" if current == ctypes.cast(api._PyEval_EvalFrameDefault, ctypes.c_void_p).value else "hook")
"""


@pytest.mark.parametrize("options, setting, expected", [
    ([], None, "default"),
    (["--stacks", "hook"], None, "hook"),
    (["--stacks", "frames"], None, "frames"),
    ([], "hook", "hook"),
    ([], "frames", "frames"),
])
def test_the_default_source_and_the_settings_that_choose_another(interp, write_script, options, setting, expected):
    if interp.minor < 11:
        pytest.skip("only the hook before 3.11")
    env = interp.env()
    env.pop("VANTELO_STACKS", None)
    if setting is not None:
        env["VANTELO_STACKS"] = setting
    r = interp.run(["-m", "vantelo", "run", "--no-report"] + options + [str(write_script(WHICH))], env=env)
    assert r.returncode == 0, r.stderr
    # Frames on 3.12 on, where a hook changes what tracers and sys.monitoring
    # see; the hook before.
    assert r.stdout.strip() == (interp.default_stacks if expected == "default" else expected)


@pytest.mark.parametrize("value, message", [
    ("bogus", "VANTELO_STACKS must be 'hook' or 'frames', not 'bogus'"),
    ("", "VANTELO_STACKS must be 'hook' or 'frames', not ''"),
    ("frames", "VANTELO_STACKS=frames needs CPython 3.11 or later"),
])
def test_an_unknown_or_unavailable_source_stops_the_start(interp, write_script, value, message):
    if value == "frames" and interp.minor >= 11:
        pytest.skip("frames is available")
    r = interp.profile(write_script("print('ran')\n"), VANTELO_STACKS=value)
    assert r.returncode != 0
    assert "ran" not in r.stdout
    assert message in r.stderr


def test_the_launcher_refuses_an_unknown_source(interp, write_script):
    r = interp.profile(write_script("print('ran')\n"), options=["--stacks", "shadow"])
    assert r.returncode == 2
    assert "--stacks" in r.stderr and "'shadow'" in r.stderr


CHILDREN = """
import os, subprocess, sys
BIG = 16 << 20
def in_child():
    x = bytearray(BIG)
    return x
if len(sys.argv) > 1:
    keep = in_child()
    print(os.environ.get("VANTELO_STACKS"))
    sys.exit(0)
# Started with an environment that does not carry the setting: the child
# still reads its stacks as this process does.
env = {k: v for k, v in os.environ.items() if k != "VANTELO_STACKS"}
out = subprocess.run([sys.executable, __file__, "child"], env=env, capture_output=True, text=True, check=True)
print("exec", out.stdout.strip())
pid = os.fork()
if pid == 0:
    keep = in_child()
    os._exit(0)
os.waitpid(pid, 0)
"""


def test_children_use_the_parents_source(interp, write_script, tmp_path):
    if interp.minor < 11:
        pytest.skip("the frames source needs 3.11")
    out = tmp_path / "report"
    r = interp.profile(write_script(CHILDREN), options=["--stacks", "frames", "-o", str(out)])
    assert r.returncode == 0, r.stderr
    assert "exec frames" in r.stdout
    prof = (out / "peak-memory.prof").read_text()
    # Both children's blocks are attributed to in_child through their stacks.
    assert len(re.findall(r"\(in_child\) (\d+)", prof)) >= 1, prof[-2000:]


# A function first run by a thread while the main thread waits in join():
# its code object's slot (the profiler's is the first one asked for, 0) must
# be written under the lock by that thread, or every sample of it is
# identified anew from the code object's fields.
WORKER_ONLY = """
import ctypes, threading, time
api = ctypes.pythonapi
get = getattr(api, "PyUnstable_Code_GetExtra", None) or api._PyCode_GetExtra
get.argtypes = [ctypes.py_object, ctypes.c_ssize_t, ctypes.POINTER(ctypes.c_void_p)]
slot = []
def worker():
    ns = {}
    exec("def fresh():\\n    return [bytearray(1 << 20) for _ in range(4)]\\n", ns)
    for _ in range(300):
        ns["fresh"]()
        time.sleep(0.001)
    out = ctypes.c_void_p()
    get(ns["fresh"].__code__, 0, ctypes.byref(out))
    slot.append(out.value)
t = threading.Thread(target=worker)
t.start()
t.join()
print("written" if slot[0] else "empty")
"""


def test_a_function_run_only_by_another_thread_gets_its_slot(interp, write_script):
    if interp.minor < 12:
        pytest.skip("3.11 runs the identification pass on the main thread only")
    r = interp.profile(write_script(WORKER_ONLY), options=["--no-report", "--stacks", "frames"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "written"
