"""What compare.py forgives and what it does not: a difference listed as
known, a listed difference that no longer shows, and a case that the plain
interpreter also fails when it runs again."""

import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))
SELFCHECK = os.path.join(HERE, "selfcheck")
MINOR = "%d.%d" % sys.version_info[:2]
LIBRARY = os.path.join(ROOT, "build", "lib", "cp%d%d" % sys.version_info[:2], "libvantelo.so")


def known(case, plain="ok", profiled="FAIL", versions=("3.12", "3.13")):
    return {"versions": list(versions), "case": case, "plain": plain, "profiled": profiled, "issue": 0, "reason": "-"}


SETTRACE = known("test.test_sys_settrace.*.test_20_async_for_loop")
MONITORING = known("test.test_monitoring.*")
TABLE = [SETTRACE, MONITORING]
ASYNC_FOR = "test.test_sys_settrace.TraceTestCase.test_20_async_for_loop"
OTHER = "test.test_sys_settrace.TraceTestCase.test_01_basic"


@pytest.mark.parametrize(
    "version, diffs, ran, unexplained, explained, stale",
    [
        # listed, with the listed outcomes: explained
        ("3.13.0", [(ASYNC_FOR, "ok", "FAIL")], {ASYNC_FOR, OTHER}, [], [(SETTRACE, [ASYNC_FOR])], []),
        # the same case erroring is another difference
        ("3.13.0", [(ASYNC_FOR, "ok", "ERROR")], {ASYNC_FOR}, [(ASYNC_FOR, "ok", "ERROR")], [], [SETTRACE]),
        # a case missing from the profiled run (it died) is never explained
        ("3.13.0", [(ASYNC_FOR, "ok", "missing")], {OTHER}, [(ASYNC_FOR, "ok", "missing")], [], []),
        # another case of the same suite is not covered
        ("3.12.1", [(OTHER, "ok", "FAIL")], {OTHER, ASYNC_FOR}, [(OTHER, "ok", "FAIL")], [], [SETTRACE]),
        # an entry for other versions neither explains nor goes stale
        ("3.8.18", [(ASYNC_FOR, "ok", "FAIL")], {ASYNC_FOR}, [(ASYNC_FOR, "ok", "FAIL")], [], []),
        # listed cases that ran and agree: stale; a suite that did not run (or
        # cases left out by --match) says nothing about its entry
        ("3.13.0", [], {ASYNC_FOR, OTHER}, [], [], [SETTRACE]),
        ("3.13.0", [], {OTHER}, [], [], []),
    ],
)
def test_known_differences(version, diffs, ran, unexplained, explained, stale):
    assert compare.sort_known(version, diffs, ran, TABLE) == (unexplained, explained, stale)


@pytest.mark.parametrize("version, stacks, applies", [
    # 3.12 on profile through the frames by default, where the hook's
    # differences do not show
    ("3.13.0", None, False),
    ("3.12.1", "frames", False),
    ("3.13.0", "hook", True),
])
def test_a_difference_of_one_stack_source_applies_to_its_runs_only(monkeypatch, version, stacks, applies):
    monkeypatch.setattr(compare, "STACKS", stacks)
    hook_only = dict(SETTRACE, stacks="hook")
    diffs = [(ASYNC_FOR, "ok", "FAIL")]
    expected = ([], [(hook_only, [ASYNC_FOR])], []) if applies else (diffs, [], [])
    assert compare.sort_known(version, diffs, {ASYNC_FOR}, [hook_only]) == expected


def test_flaky_only_when_the_plain_interpreter_gives_the_profiled_outcome():
    diffs = [("a", "ok", "FAIL"), ("b", "ok", "FAIL"), ("c", "FAIL", "ok"), ("d", "ok", "missing"), ("e", "ok", "ERROR")]
    plain_reruns = iter([{"a": "ok", "b": "FAIL", "c": "ok", "e": "FAIL"}, {"a": "FAIL", "e": "FAIL"}, {"a": "FAIL"}])
    asked = []

    def rerun(cases):
        asked.append(cases)
        return next(plain_reruns)

    # a: fails plainly on the second re-run; b: on the first; c: its plain
    # failure does not come back; d: the profiled run died; e: the plain run
    # fails it, but not with the profiled run's error.
    assert compare.flaky_cases(diffs, rerun, 2) == {"a", "b", "c"}
    assert asked == [["a", "b", "c", "e"], ["a", "e"]]
    assert compare.flaky_cases(diffs, rerun, 0) == set()


def run_compare(tmp_path, table, *tests, **env):
    known_file = tmp_path / "known.json"
    known_file.write_text(json.dumps(table))
    result = tmp_path / "result.json"
    command = [sys.executable, os.path.join(HERE, "compare.py"), "--python", sys.executable, "--library", LIBRARY]
    command += ["--known", str(known_file), "--testdir", SELFCHECK, "--logdir", str(tmp_path / "logs"), "--json", str(result)]
    done = subprocess.run(command + list(tests), capture_output=True, text=True, timeout=600, env=dict(os.environ, **env))
    return done, {r["test"]: r for r in json.loads(result.read_text())}


def sees(method, plain="ok", profiled="FAIL"):
    return known("test_sees_profiler.SeesProfiler." + method, plain, profiled, versions=[MINOR])


def test_known_differences_do_not_fail_and_stale_ones_do(tmp_path):
    listed = [sees("test_fails_when_profiled"), sees("test_errors_when_profiled", profiled="ERROR"), sees("test_skipped_when_profiled", profiled="skipped")]
    done, report = run_compare(tmp_path, listed, "test_sees_profiler")
    assert done.returncode == 0, done.stdout + done.stderr
    entry = report["test_sees_profiler"]
    # Every differing case is explained, and so is the runner's FAILURE.
    assert entry["differs"] == [] and entry["problems"] == [] and entry["stale"] == []
    assert sorted(c for k in entry["known"] for c in k["cases"]) == ["test_sees_profiler.SeesProfiler." + m for m in ("test_errors_when_profiled", "test_fails_when_profiled", "test_skipped_when_profiled")]
    assert "known difference, issue 0: 1 case(s) test_sees_profiler.SeesProfiler.test_fails_when_profiled" in done.stdout

    # A listed difference that no longer shows fails the comparison alone.
    listed.append(sees("test_same_both_ways"))
    done, report = run_compare(tmp_path, listed, "test_sees_profiler")
    assert done.returncode == 1, done.stdout + done.stderr
    entry = report["test_sees_profiler"]
    assert entry["differs"] == [] and entry["problems"] == []
    assert entry["stale"] == ["test_sees_profiler.SeesProfiler.test_same_both_ways"]
    assert "KNOWN DIFFERENCE NO LONGER SEEN: test_sees_profiler.SeesProfiler.test_same_both_ways" in done.stdout


def test_case_the_plain_interpreter_fails_when_run_again(tmp_path):
    done, report = run_compare(tmp_path, [], "test_flaky_plain", SELFCHECK_COUNT=str(tmp_path / "count"))
    assert done.returncode == 1, done.stdout + done.stderr
    entry = report["test_flaky_plain"]
    assert entry["flaky"] == ["test_flaky_plain.FlakyPlain.test_fails_on_plain_rerun"]
    assert entry["differs"] == [["test_flaky_plain.FlakyPlain.test_fails_when_profiled", "ok", "FAIL"]]
    # Two plain re-runs, each of the cases still unexplained, alone.
    logs = sorted(f for f in os.listdir(tmp_path / "logs") if "rerun" in f and f.endswith(".log"))
    assert [f.rsplit("-", 1)[1] for f in logs] == ["rerun1.log", "rerun2.log"]
    second = (tmp_path / "logs" / logs[1]).read_text()
    assert "test_fails_when_profiled" in second and "test_fails_on_plain_rerun" not in second


def test_hang_leaves_the_stacks_of_the_runner_and_its_children(tmp_path):
    done, report = run_compare(tmp_path, [], "--timeout", "15", "test_hangs_when_profiled")
    assert done.returncode == 1, done.stdout + done.stderr
    entry = report["test_hangs_when_profiled"]
    assert entry["broke"] and entry["profiled"]["status"] == "timeout"
    # The runner's stacks, then its child's, each under a line of its own.
    dumps = open(entry["profiled"]["log"]).read().split("\n--- stacks of process ")[1:]
    assert len(dumps) == 2, dumps
    assert "in parent_waits" in dumps[0] and "in child_waits" in dumps[1], dumps
