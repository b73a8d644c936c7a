"""The replaced allocator entry points, driven from Python through ctypes."""

import json
import subprocess
import textwrap

import pytest

ALLOCATOR_PROBE = r"""
import ctypes, json, threading
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.calloc.restype = ctypes.c_void_p
libc.calloc.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
libc.realloc.restype = ctypes.c_void_p
libc.realloc.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
libc.aligned_alloc.restype = ctypes.c_void_p
libc.aligned_alloc.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
libc.malloc_usable_size.restype = ctypes.c_size_t
libc.malloc_usable_size.argtypes = [ctypes.c_void_p]
libc.posix_memalign.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t, ctypes.c_size_t]
usable = libc.malloc_usable_size

def big_blocks(alloc, n):
    # Allocations that cross the 1 MiB count come back at least 16 KiB large;
    # the interpreter itself allocates too, so count blocks, don't predict one.
    sizes = []
    for _ in range(n):
        p = alloc()
        sizes.append(usable(p))
        libc.free(p)
    return sizes

out = {}
# About 5.7 MiB of requests each: whatever the thread's random starting
# count and the interpreter's own allocations in between, several samples
# land on these calls.
out["malloc100"] = big_blocks(lambda: libc.malloc(100), 60000)
out["calloc10x10"] = big_blocks(lambda: libc.calloc(10, 10), 60000)
# A sampled calloc is still zeroed.
zero_ok = True
for _ in range(30000):
    p = libc.calloc(10, 10)
    if usable(p) >= 16384 and ctypes.string_at(p, 16384) != b"\0" * 16384:
        zero_ok = False
    libc.free(p)
out["calloc_zeroed"] = zero_ok
p = libc.calloc(4096, 8)
out["calloc_4096x8"] = usable(p)
libc.free(p)
a = libc.aligned_alloc(4096, 2 << 20)
out["aligned"] = a % 4096
libc.free(a)
ptr = ctypes.c_void_p()
out["memalign_zero"] = libc.posix_memalign(ctypes.byref(ptr), 64, 0)
libc.free(ptr)
ptr = ctypes.c_void_p()
out["memalign_odd"] = libc.posix_memalign(ctypes.byref(ptr), 24, 100)
out["memalign_odd_untouched"] = ptr.value is None  # as the C library leaves it
# realloc keeps contents across a move into a large block.
p = libc.malloc(16)
ctypes.memmove(p, b"0123456789abcdef", 16)
q = libc.realloc(p, 8 << 20)
out["realloc_kept"] = ctypes.string_at(q, 16) == b"0123456789abcdef"
out["realloc_big"] = usable(q) >= 8 << 20
libc.free(q)
out["realloc_null"] = usable(libc.realloc(None, 10)) >= 10
libc.free(None)
# Untracked threads (started before tracking existed or natively) just work.
def worker():
    for _ in range(20000):
        libc.free(libc.malloc(200))
ts = [threading.Thread(target=worker) for _ in range(4)]
[t.start() for t in ts]
[t.join() for t in ts]
print(json.dumps(out))
"""


@pytest.mark.parametrize("checked", [False, True], ids=["optimised", "checked"])
def test_entry_points_keep_their_contracts_and_mark_sampled_blocks(interp, write_script, checked):
    if checked:
        interp.library(checked=True)  # skips the versions without a checked build
    script = write_script(ALLOCATOR_PROBE)
    r = interp.profile(script, VANTELO_CHECKED_BUILD="1" if checked else "0")
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert sum(1 for s in out["malloc100"] if s >= 16384) >= 2
    assert sum(1 for s in out["calloc10x10"] if s >= 16384) >= 2
    assert out["calloc_zeroed"] is True
    assert 32768 <= out["calloc_4096x8"]
    assert out["aligned"] == 0
    assert out["memalign_zero"] == 0
    assert out["memalign_odd"] == 22 and out["memalign_odd_untouched"]  # EINVAL, as the C library answers
    assert out["realloc_kept"] and out["realloc_big"] and out["realloc_null"]


def test_another_allocator_after_the_library_stops_initialisation(interp, write_script, tmp_path):
    source = tmp_path / "otheralloc.c"
    source.write_text(
        textwrap.dedent(
            """
            #include <stddef.h>
            extern void *__libc_malloc(size_t);
            void *malloc(size_t n) { return __libc_malloc(n); }
            """
        )
    )
    lib = tmp_path / "libotheralloc.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(lib), str(source)], check=True)
    script = write_script(
        "from vantelo.api import _load_module\n"
        "s = _load_module('_vantelo_setup')\n"
        "try:\n"
        "    s.vantelo_initialize(s.InitializationMode.ParentProcessMultipleJobs)\n"
        "except Exception as e:\n"
        "    print('failed:', e)\n"
    )
    env = interp.env(
        LD_PRELOAD="%s %s" % (interp.library(), lib),
        __VANTELO_LOADED_LIBRARY=interp.library(),
    )
    r = interp.run([str(script)], env=env)
    assert r.returncode == 0, r.stderr
    assert "You do not appear to be using glibc's malloc()." in r.stdout
