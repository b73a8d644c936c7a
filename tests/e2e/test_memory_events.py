"""Memory events reach the state thread: what VANTELO_TRACE=1 shows."""

import re

import pytest

EVENTS = """
import mmap, sys, tempfile
b = bytearray(5 * 1024 * 1024)
print("BYTEARRAY", flush=True)
del b
m = mmap.mmap(-1, 3 * 1024 * 1024 + 4096)
print("ANON", flush=True)
m.close()
f = tempfile.NamedTemporaryFile()
f.write(b"x" * 40960)
f.flush()
fm = mmap.mmap(f.fileno(), 40960)
print("FILE", flush=True)
fm.close()
print("DONE", flush=True)
"""

# The program's own prints share the pipe with the trace and may land on the
# same line, so a command is found anywhere in a line.
COMMAND = re.compile(r"COMMAND: (\w+)\(\w+ \{ (.*) \}\)$")


def parse(stdout):
    events = []
    for line in stdout.splitlines():
        m = COMMAND.search(line)
        if m:
            fields = dict(re.findall(r"(\w+): (\d+)", m.group(2)))
            events.append((m.group(1), {k: int(v) for k, v in fields.items()}))
        elif line in ("BYTEARRAY", "ANON", "FILE", "DONE"):
            events.append((line, {}))
    return events



def test_trace_shows_sampled_allocations_and_anonymous_mappings(interp, write_script):
    r = interp.profile(write_script(EVENTS), VANTELO_TRACE="1")
    assert r.returncode == 0, r.stderr
    # The state thread prints asynchronously: only the order of commands
    # among themselves is meaningful, not their place among the prints.
    commands = [e for e in parse(r.stdout) if e[0].endswith("Command")]

    def first_after(index, name, **fields):
        for j in range(index + 1, len(commands)):
            if commands[j][0] == name and all(commands[j][1][k] == v for k, v in fields.items()):
                return j
        return None

    big = [i for i, e in enumerate(commands) if e[0] == "AddAllocationCommand" and e[1]["size"] >= 5 * 1024 * 1024]
    assert big, "no sampled allocation of the bytearray"
    i = big[0]
    assert first_after(i, "RemoveAllocationCommand", address=commands[i][1]["address"]) is not None

    length = 3 * 1024 * 1024 + 4096
    anon = [i for i, e in enumerate(commands) if e[0] == "AddMmapCommand" and e[1]["size"] == length]
    assert len(anon) == 1
    assert first_after(anon[0], "RemoveMmapCommand", address=commands[anon[0]][1]["address"], size=length)

    # A file-backed mapping is not reported; its unmapping is.
    assert not [e for e in commands if e[0] == "AddMmapCommand" and e[1]["size"] == 40960]
    assert [e for e in commands if e[0] == "RemoveMmapCommand" and e[1]["size"] == 40960]


@pytest.mark.parametrize("value", ["true", "yes", "0"])
def test_trace_needs_exactly_1(interp, write_script, value):
    r = interp.profile(write_script("x = bytearray(5 << 20)\nprint('ok')\n"), VANTELO_TRACE=value)
    assert r.returncode == 0 and r.stdout.strip() == "ok"


@pytest.mark.parametrize("failpoint", ["run_state_thread", "api_try_send"])
def test_program_finishes_unprofiled_after_a_state_thread_failure(interp, write_script, failpoint):
    script = write_script(
        "import sys\n"
        "blocks = [bytearray(2 << 20) for _ in range(20)]\n"
        "del blocks\n"
        "print('finished')\n"
        "sys.exit(3)\n"
    )
    r = interp.profile(script, VANTELO_FAILPOINT=failpoint, VANTELO_TRACE="1")
    assert r.returncode == 3, r.stderr
    assert r.stdout.strip().splitlines()[-1] == "finished"
    assert "Failpoint injected: %s" % failpoint in r.stderr
    # Nothing was processed after the failure.
    assert "AddAllocationCommand" not in r.stdout
