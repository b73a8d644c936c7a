"""Checks that every folder of src/ includes only folders on lower floors.

The floors are the table of src/README.md (one row per floor, ground first).
A file may include its own folder's files, any folder on a lower floor, and
the libraries outside src/ (memtrack/, report_archive/, storage_client/,
util/ as "vantelo/util/...", the interpreter's headers). Folders on one floor
do not include each other. Exits with status 1 and one line per offending
include ("file:line: ..."), or when a folder of src/ is missing from the
table; with --arrows, also prints the folder-to-folder arrows and how many
run upwards (without failing on them).

    /usr/bin/python3 scripts/check_layers.py [--arrows] [--root DIR]
"""

import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
FLOOR_ROW = re.compile(r"^\|\s*(\d+)\s*\|([^|]*)\|")
SOURCE_SUFFIXES = (".h", ".cpp", ".c")


def read_floors(src):
    """Folder -> floor number, from src/README.md's table."""
    floors = {}
    with open(os.path.join(src, "README.md")) as f:
        for line in f:
            m = FLOOR_ROW.match(line)
            if not m:
                continue
            for folder in re.findall(r"`([A-Za-z0-9_]+)/?`", m.group(2)):
                if folder in floors:
                    sys.exit("src/README.md: %s is on two floors" % folder)
                floors[folder] = int(m.group(1))
    return floors


def includes(root, src):
    """(file relative to the root, line number, own folder, included path)."""
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src)
            if os.sep not in rel:
                continue
            own = rel.split(os.sep)[0]
            with open(path, errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m:
                        yield os.path.relpath(path, root), number, own, m.group(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arrows", action="store_true", help="print the folder-to-folder arrows")
    parser.add_argument("--root", default=ROOT, help="the checkout to check (default: this one)")
    args = parser.parse_args()
    src = os.path.join(args.root, "src")
    floors = read_floors(src)
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    problems = ["src/%s/: not on any floor of src/README.md" % d for d in folders if d not in floors]
    problems += ["src/README.md: %s is on a floor but is no folder of src/" % d for d in floors if d not in folders]
    arrows = {}
    for file, number, own, included in includes(args.root, src):
        target = included.split("/")[0]
        if "/" not in included or target == own or target not in folders:
            continue
        arrows[(own, target)] = arrows.get((own, target), 0) + 1
        if own not in floors or target not in floors:
            continue
        if floors[target] >= floors[own]:
            where = "the same floor as" if floors[target] == floors[own] else "a floor above"
            problems.append(
                '%s:%d: includes "%s": %s/ (floor %d) is on %s %s/ (floor %d)'
                % (file, number, included, target, floors[target], where, own, floors[own])
            )
    if args.arrows:
        up = [a for a in arrows if a[0] in floors and a[1] in floors and floors[a[1]] >= floors[a[0]]]
        for own, target in sorted(arrows):
            mark = "  UP" if (own, target) in up else ""
            print("%s -> %s (%d includes)%s" % (own, target, arrows[(own, target)], mark))
        print("%d folder-to-folder arrows, %d not downwards" % (len(arrows), len(up)))
    for p in problems:
        print(p, file=sys.stderr)
    if problems and not args.arrows:
        print("layers: %d problems with the order of src/README.md" % len(problems), file=sys.stderr)
        return 1
    if not problems:
        print("layers: %d folders, every include runs downwards" % len(folders))
    return 0


if __name__ == "__main__":
    sys.exit(main())
