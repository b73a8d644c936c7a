"""vantelo compare: two runs of a program whose new version holds 100 MiB
more in one function and spends 1 s more CPU in another, run from different
directories (a moved checkout); two runs of the same program; bad input."""

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

BROWSER_CHECKS = Path(__file__).resolve().parents[1] / "browser"

# `load` holds 50 MiB, or 150 in the new version; `crunch` spins 0.3 s, or
# 1.3 s; `base_data` holds 250 MiB, or 230, which keeps the growth at about
# a quarter of the peak, so that 10% fails and 50% passes.
PROGRAM = """
import sys, time
NEW = sys.argv[1:] == ["new"]

def load():
    return bytearray((150 if NEW else 50) << 20)

def base_data():
    return bytearray((230 if NEW else 250) << 20)

def crunch():
    end = time.process_time() + (1.3 if NEW else 0.3)
    while time.process_time() < end:
        sum(range(1000))

held = [base_data(), load()]
crunch()
"""

MIB = 1 << 20


@pytest.fixture
def runs(interp, tmp_path):
    """Profiles the program as base (twice) and as new, each from a
    checkout of its own; returns the report directories."""
    reports = {}
    for name, args in (("base", []), ("again", []), ("new", ["new"])):
        checkout = tmp_path / ("checkout-" + name) / "src"
        checkout.mkdir(parents=True)
        (checkout / "prog.py").write_text(PROGRAM)
        out = tmp_path / ("report-" + name)
        r = interp.run(["-m", "vantelo", "run", "-o", str(out), "prog.py"] + args, cwd=str(checkout), timeout=180)
        assert r.returncode == 0, r.stderr
        reports[name] = out
    return reports


def compare(interp, *args):
    return interp.run(["-m", "vantelo", "compare"] + [str(a) for a in args])


def section(text, heading):
    """The rows under a heading of the comparison."""
    body = text.split(heading + "\n", 1)[1].split("\n\n", 1)[0]
    return [line.split()[-2:] if "->" in line else line for line in body.splitlines()]


def test_the_grown_lines_head_the_lists_and_the_bounds_decide_the_status(interp, runs):
    base, new = runs["base"], runs["new"]
    r = compare(interp, base, new)
    assert r.returncode == 0, r.stderr
    out = r.stdout
    # Files compare relative to each checkout, so the moved program matches.
    assert section(out, "Lines whose memory at the peak grew most:")[0] == ["prog.py:6", "load"], out
    assert section(out, "Functions whose memory at the peak grew most:")[0] == ["prog.py", "load"], out
    assert section(out, "Lines whose CPU time grew most:")[0][1] == "crunch", out
    assert section(out, "Functions whose CPU time grew most:")[0] == ["prog.py", "crunch"], out
    assert section(out, "Lines whose memory at the peak shrank most:")[0] == ["prog.py:9", "base_data"], out
    # The figures side by side, from the reports' summaries.
    peaks = [json.loads((d / "summary.json").read_text())["peak_memory"]["bytes"] for d in (base, new)]
    assert 75 * MIB < peaks[1] - peaks[0] < 85 * MIB, peaks
    row = re.search(r"^Peak memory +([\d.]+) MiB +([\d.]+) MiB +\+([\d.]+) MiB \(\+(\d+)%\)$", out, re.M)
    assert row and [float(row.group(1)), float(row.group(2))] == [round(p / MIB, 1) for p in peaks], out
    assert re.search(r"^Wall time +[\d.]+ s +[\d.]+ s +\+[\d.]+ s", out, re.M), out

    failed = compare(interp, base, new, "--fail-memory", "10%")
    assert failed.returncode == 1, failed.stdout + failed.stderr
    verdict = failed.stdout.strip().splitlines()[-1]
    assert verdict.startswith("FAILED: Peak memory grew by +") and "--fail-memory 10%" in verdict, verdict
    assert "lines that grew most: prog.py:6 load (+" in verdict, verdict
    assert compare(interp, base, new, "--fail-memory", "50%").returncode == 0
    assert compare(interp, base, new, "--fail-memory", "50MiB").returncode == 1
    # The .prof files alone compare the same way.
    profs = compare(interp, base / "peak-memory.prof", new / "peak-memory.prof", "--fail-memory", "150MiB")
    assert profs.returncode == 0, profs.stderr
    assert section(profs.stdout, "Lines whose memory at the peak grew most:")[0] == ["prog.py:6", "load"]
    slow = compare(interp, base, new, "--fail-time", "20%")
    assert slow.returncode == 1 and "FAILED: Wall time grew by +" in slow.stdout, slow.stdout
    assert "crunch (+" in slow.stdout.strip().splitlines()[-1], slow.stdout
    assert compare(interp, base, new, "--fail-time", "3s").returncode == 0


def test_two_runs_of_the_same_program_compare_equal_within_noise(interp, runs):
    r = compare(interp, runs["base"], runs["again"], "--fail-memory", "10%", "--fail-time", "20%")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Equal within noise: the peak within 2 MiB or 2%, the wall time within 0.2 s or 10%." in r.stdout, r.stdout
    for heading in ("Lines whose memory at the peak grew most:", "Lines whose memory at the peak shrank most:"):
        assert section(r.stdout, heading) == ["  (none by 1.0 MiB or 2% or more)"], r.stdout


BAD = [
    # (what to write, arguments, the message's ending)
    ({}, ["missing", "missing"], "missing: no such file or directory"),
    ({"empty/x.txt": ""}, ["empty", "empty"], "empty: not a report (no summary.json, peak-memory.prof or cpu-time.prof in it)"),
    ({"j/summary.json": "{not json"}, ["j/summary.json", "j"], "j/summary.json: not JSON"),
    ({"f/summary.json": '{"format": 2}'}, ["f", "f"], "summary format 2, this vantelo reads format 1"),
    ({"s.prof": "a 1\n"}, ["s.prof", "s.prof"], "cannot tell memory from time by its name"),
    ({"peak-memory.prof": "a;b\n"}, ["peak-memory.prof", "peak-memory.prof"], "not a collapsed-stack file"),
    ({"peak-memory.prof": "a 1\n", "cpu-time.prof": "a 1\n"}, ["peak-memory.prof", "cpu-time.prof"],
     "have nothing in common to compare (memory against time?)"),
    ({"peak-memory.prof": "a 1\n"}, ["peak-memory.prof", "peak-memory.prof", "--fail-memory", "10"],
     "--fail-memory 10: expected a share of the base or an amount, such as 10% or 50MiB"),
    ({"peak-memory.prof": "a 1\n"}, ["peak-memory.prof", "peak-memory.prof", "--fail-time", "2MiB"],
     "such as 20% or 2s"),
]


@pytest.mark.parametrize("files,args,message", BAD, ids=[b[2][:30] for b in BAD])
def test_bad_input_is_one_line_and_status_2(interp, tmp_path, files, args, message):
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    r = interp.run(["-m", "vantelo", "compare"] + args, cwd=str(tmp_path))
    assert r.returncode == 2, r.stdout + r.stderr
    assert r.stdout == "" and r.stderr.count("\n") == 1 and message in r.stderr, r.stderr


def test_html_differential_graph_colours_the_grown_frame(interp, runs, tmp_path):
    page = tmp_path / "diff.html"
    r = compare(interp, runs["base"], runs["new"], "--html", page)
    assert r.returncode == 0, r.stderr
    text = page.read_text()
    assert "<script src" not in text and "<link" not in text  # self-contained
    if not (shutil.which("node") and (BROWSER_CHECKS / "node_modules" / "playwright-core").is_dir()
            and os.path.exists("/usr/bin/chromium")):
        pytest.skip("no browser check here (tests/browser/prepare.sh installs Chromium and playwright-core)")
    check = subprocess.run(["node", str(BROWSER_CHECKS / "check_compare_html.mjs"), str(page), "prog.py:6 load",
                            "prog.py:9 base_data"], capture_output=True, text=True, timeout=120)
    assert check.returncode == 0, check.stdout + check.stderr
