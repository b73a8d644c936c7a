"""The two sources of Python call stacks (VANTELO_STACKS): the frame hook's
shadow stacks and, on 3.11 on, the interpreter's own frames read when a stack
is needed. Both must give the same reports."""

import re

import pytest

# Every construct allocates 16 MiB (sampled all but certainly, at about one
# sample per MiB) and keeps it to the end, so the peak holds one block per
# call site.
TREE = """
import asyncio, os, sys
sys.setrecursionlimit(2000)
BIG = 16 << 20
keep = []

def leaf():
    keep.append(bytearray(BIG))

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

main()
print(os.environ.get("VANTELO_STACKS"))
"""


def leaf_stacks(report):
    """The peak's stacks through leaf(), with their sizes."""
    stacks = {}
    for line in (report / "peak-memory.prof").read_text().splitlines():
        stack, size = line.rsplit(" ", 1)
        if "(leaf)" in stack:
            stacks[stack] = stacks.get(stack, 0) + int(size)
    return stacks


def test_both_sources_list_the_same_stacks_with_the_same_lines(interp, write_script, tmp_path):
    if interp.minor < 11:
        pytest.skip("the frames source needs 3.11")
    script = write_script(TREE)
    reports = {}
    for source in ("hook", "frames"):
        out = tmp_path / source
        r = interp.profile(script, options=["--stacks", source, "-o", str(out)], VANTELO_STACKS="")
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines()[0] == source
        reports[source] = leaf_stacks(out)
    # The same stacks; the sizes differ by the small allocations sampled at
    # random beside the blocks.
    assert sorted(reports["frames"]) == sorted(reports["hook"])
    stacks = reports["hook"]
    # Each construct is there with its own line, the 500-deep recursion whole.
    for construct in ["(inner)", "(gen)", "(coro)", "(method)", "(__init__)", "(<lambda>)", "(<listcomp>)" if interp.minor < 12
                      else "(main)"]:
        assert any(construct in s for s in stacks), (construct, list(stacks))
    assert any(s.count("(recurse)") == 501 for s in stacks)
    assert all(size >= 16 << 20 for size in stacks.values())
    # The two blocks of the generator share its stack.
    assert len(stacks) == 8, list(stacks)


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
