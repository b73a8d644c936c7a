"""Writes the interpreter's own answers for the line table comparison.

Compiles every .py file under this interpreter's standard library directory
and under any directories given as arguments (files that do not compile are skipped and counted), walks every code object
reachable through co_consts, and writes for each one its line table bytes,
its first line and the interpreter's line for every byte offset of its
bytecode, plus a few offsets outside it (before the first instruction, past
the end). linetable-check decodes the same tables and compares.

Each expected line is obtained twice and the two must agree, otherwise this
script fails without writing the trailer:
  - from the Python-level view: on 3.8 and 3.9 the line of the last
    dis.findlinestarts entry at or before the offset (how frame.f_lineno is
    derived), on 3.10 and later the co_lines() range containing the offset;
  - from PyCode_Addr2Line, the function the interpreter's frames use.
Offsets outside the bytecode come from PyCode_Addr2Line only.

Output (text, one record per line):
  vantelo-linetable-dump 1 <lnotab|ranges|locations>
  code <first line> <table as hex, or -> <label>
  at <offset>:<line or -> ...        every even offset of co_code
  outside <offset>:<line or -> ...   before the first instruction, past the end
  ...
  end <files compiled> <files skipped> <code objects>

Standard library only; runs on 3.8 to 3.13.
"""

import ctypes
import dis
import os
import sys
import sysconfig
import types
import warnings

if not (3, 8) <= sys.version_info < (3, 14):
    sys.exit("dump.py: line table format of %d.%d not handled" % sys.version_info[:2])
# co_lnotab up to 3.9; co_linetable from 3.10, in its own format on 3.10 and
# as the location table from 3.11.
FORMAT = "lnotab" if sys.version_info < (3, 10) else "ranges" if sys.version_info < (3, 11) else "locations"
LINETABLE = FORMAT != "lnotab"

addr2line = ctypes.pythonapi.PyCode_Addr2Line
addr2line.argtypes = [ctypes.py_object, ctypes.c_int]
addr2line.restype = ctypes.c_int


def c_line(code, offset):
    line = addr2line(code, offset)
    # From 3.10 -1 means "no line"; before, it is never the answer for a
    # real line.
    return None if (LINETABLE and line == -1) else line


def python_level_lines(code):
    """Line per even byte offset of co_code, from the Python-level API."""
    n = len(code.co_code)
    lines = [None] * (n // 2)
    if LINETABLE:
        for start, end, line in code.co_lines():
            for off in range(start, min(end, n), 2):
                lines[off // 2] = line
    else:
        starts = list(dis.findlinestarts(code))
        k = -1
        for off in range(0, n, 2):
            while k + 1 < len(starts) and starts[k + 1][0] <= off:
                k += 1
            lines[off // 2] = starts[k][1] if k >= 0 else None
    return lines


def walk(code):
    yield code
    for const in code.co_consts:
        if isinstance(const, types.CodeType):
            yield from walk(const)


def fmt(line):
    return "-" if line is None else str(line)


def main():
    out = sys.stdout
    stdlib = sysconfig.get_paths()["stdlib"]
    files = []
    # Extra directories given as arguments are compiled too (for example a
    # full source tree's Lib/ where the installed library lacks its tests).
    for top in [stdlib] + sys.argv[1:]:
        for root, dirs, names in os.walk(top):
            dirs.sort()
            files.extend(os.path.join(root, n) for n in sorted(names) if n.endswith(".py"))

    out.write("vantelo-linetable-dump 1 %s\n" % FORMAT)
    compiled = skipped = code_objects = disagreements = 0
    warnings.simplefilter("ignore")
    for path in files:
        try:
            with open(path, "rb") as f:
                source = f.read()
            module = compile(source, path, "exec", dont_inherit=True)
        except Exception:  # SyntaxError, ValueError, RecursionError, ...
            skipped += 1
            continue
        compiled += 1
        rel = os.path.relpath(path, stdlib) if path.startswith(stdlib + os.sep) else path
        for code in walk(module):
            code_objects += 1
            table = code.co_linetable if LINETABLE else code.co_lnotab
            n = len(code.co_code)
            pairs = []
            for i, line in enumerate(python_level_lines(code)):
                off = 2 * i
                if c_line(code, off) != line:
                    disagreements += 1
                    sys.stderr.write("dump.py: interpreter disagrees with itself: %s:%s offset %d: %r vs %r\n"
                                     % (rel, code.co_name, off, line, c_line(code, off)))
                pairs.append("%d:%s" % (off, fmt(line)))
            # Before the first instruction: f_lasti is -1 on 3.8 and 3.9 (a
            # byte offset) and on 3.10 (a code-unit index, so byte -2);
            # prev_instr is one code unit before the code on 3.11 and 3.12.
            before = -2 if LINETABLE else -1
            outside = ["%d:%s" % (off, fmt(c_line(code, off))) for off in (before, n, n + 2, n + 1000)]
            label = "%s:%s:%d" % (rel, code.co_name, code.co_firstlineno)
            out.write("code %d %s %s\n" % (code.co_firstlineno, table.hex() or "-", "".join(label.split())))
            out.write("at %s\n" % " ".join(pairs))
            out.write("outside %s\n" % " ".join(outside))
    if disagreements:
        sys.exit("dump.py: %d offsets where the interpreter's two answers differ" % disagreements)
    out.write("end %d %d %d\n" % (compiled, skipped, code_objects))
    out.flush()


if __name__ == "__main__":
    main()
