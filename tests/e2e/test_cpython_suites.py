"""The script that runs CPython's regression suites with and without the
profiler notices each kind of difference: a test case that fails, errors or
is skipped only when profiled, a run that dies only when profiled, and runs
that compare nothing because no test case ran."""

import json
import subprocess
import sys

from conftest import ROOT

COMPARE = ROOT / "tests" / "cpython_suites" / "compare.py"
SELFCHECK = ROOT / "tests" / "cpython_suites" / "selfcheck"


def compare(interp, tmp_path, *args):
    result = tmp_path / "result.json"
    command = [sys.executable, str(COMPARE), "--python", interp.python, "--library", str(interp.library())]
    command += ["--logdir", str(tmp_path / "logs"), "--json", str(result), "--testdir", str(SELFCHECK), "--timeout", "120"]
    done = subprocess.run(command + list(args), capture_output=True, text=True, timeout=600)
    return done, {r["test"]: r for r in json.loads(result.read_text())}


def outcomes(entry):
    return {case.rsplit(".", 1)[1]: (plain, profiled) for case, plain, profiled in entry["differs"]}


def test_differing_outcomes_and_absent_suites(interp, tmp_path):
    done, report = compare(interp, tmp_path, "test_sees_profiler", "test_no_such_suite")
    assert done.returncode == 1, done.stdout + done.stderr
    assert report["test_no_such_suite"]["absent"]
    entry = report["test_sees_profiler"]
    assert not entry["broke"]
    assert entry["problems"] == ["test runner's result differs: plain SUCCESS, profiled FAILURE"]
    assert outcomes(entry) == {
        "test_fails_when_profiled": ("ok", "FAIL"),
        "test_errors_when_profiled": ("ok", "ERROR"),
        "test_skipped_when_profiled": ("ok", "skipped"),
    }
    # The cases that agree were read too, from the JUnit file of each run
    # (3.12's runner leaves out of that file a case its decorator skips).
    for run in ("plain", "profiled"):
        assert entry[run]["source"] == "junit"
        names = {case.rsplit(".", 1)[1] for case in entry[run]["cases"]}
        assert names - {"test_skipped_both_ways"} == {
            "test_same_both_ways",
            "test_fails_when_profiled",
            "test_errors_when_profiled",
            "test_skipped_when_profiled",
        }, entry[run]["cases"]
    assert entry["plain"]["cases"].keys() == entry["profiled"]["cases"].keys()
    assert "differs: test_sees_profiler.SeesProfiler.test_fails_when_profiled" in done.stdout


def test_run_that_dies_only_when_profiled(interp, tmp_path):
    done, report = compare(interp, tmp_path, "test_dies_when_profiled")
    assert done.returncode == 1, done.stdout + done.stderr
    entry = report["test_dies_when_profiled"]
    assert entry["broke"] and entry["profiled"]["crashed"] and not entry["plain"]["crashed"]
    # No JUnit file from the dead run: what it got through comes from its -v output.
    assert entry["profiled"]["source"] == "-v output"
    assert entry["profiled"]["cases"] == {"test_dies_when_profiled.DiesWhenProfiled.test_1_before": "ok"}
    assert outcomes(entry) == {"test_2_dies": ("ok", "missing"), "test_3_after": ("ok", "missing")}
    assert "PROFILED RUN CRASHED" in done.stdout


def test_runs_where_no_test_case_ran(interp, tmp_path):
    done, report = compare(interp, tmp_path, "--match", "no_such_case", "test_sees_profiler")
    assert done.returncode == 1, done.stdout + done.stderr
    entry = report["test_sees_profiler"]
    assert entry["differs"] == []
    assert [p.split(" (")[0] for p in entry["problems"]] == [
        "no test case ran in the plain run",
        "no test case ran in the profiled run",
    ]
