"""The pytest plugin against real pytest (Debian's, so on 3.11 only): each
test as a job, the limits of the vantelo_limit marker, a pool's children
counted, the terminal summary, per-test reports, and markers that do nothing
outside the profiler."""

import json
import re
import subprocess

import pytest

TESTS = """
import multiprocessing, time
import pytest

def hold(mib):
    return bytearray(mib << 20)

def spin(seconds):
    end = time.time() + seconds
    while time.time() < end:
        sum(range(1000))

@pytest.mark.vantelo_limit(memory="100 MiB", time="5 s")
def test_under():
    data = hold(20)

@pytest.mark.vantelo_limit(memory="100 MiB")
def test_over_memory():
    data = hold(150)

@pytest.mark.vantelo_limit(time="0.3 s")
def test_over_time():
    spin(0.8)

def child(i):
    data = bytearray(70 << 20)
    time.sleep(0.5)
    return len(data)

@pytest.mark.vantelo_limit(memory="100 MiB")
def test_pool():
    with multiprocessing.get_context("fork").Pool(2) as pool:
        assert sum(pool.map(child, range(2))) == 140 << 20

@pytest.mark.parametrize("n", [1])
def test_unmarked(n):
    spin(0.1)
"""


def line_of(text):
    return next(i + 1 for i, line in enumerate(TESTS.splitlines()) if text in line)


# The lines that allocate and that spin.
LINE = {"hold": line_of("return bytearray(mib"), "spin": line_of("sum(range"), "child": line_of("bytearray(70")}


@pytest.fixture
def pytest_interp(interp):
    if subprocess.run([interp.python, "-c", "import pytest"], capture_output=True).returncode != 0:
        pytest.skip("no pytest for %s (the plugin is tested with Debian's python3-pytest)" % interp.python)
    return interp


def run_pytest(interp, tmp_path, *args, launcher=()):
    (tmp_path / "test_limits.py").write_text(TESTS)
    return interp.run(list(launcher) + ["-m", "pytest", "-p", "vantelo.pytest_plugin", "-p", "no:cacheprovider",
                                        "-rA", "test_limits.py"] + list(args), cwd=str(tmp_path), timeout=300)


def outcomes(stdout):
    """{test: "PASSED" or "FAILED"} from the -rA summary."""
    return {name: outcome for outcome, name in re.findall(r"^(PASSED|FAILED) test_limits\.py::(\S+)", stdout, re.M)}


def failure(stdout, test):
    return stdout.split("_ %s _" % test, 1)[1].split("\n_", 1)[0].split("=====", 1)[0]


def test_tests_run_as_jobs_with_limits_reports_and_a_summary(pytest_interp, tmp_path):
    reports = tmp_path / "reports"
    r = run_pytest(pytest_interp, tmp_path, "--vantelo", "--vantelo-reports", str(reports))
    out = r.stdout
    assert r.returncode == 1, out + r.stderr
    assert outcomes(out) == {"test_under": "PASSED", "test_over_memory": "FAILED", "test_over_time": "FAILED",
                             "test_pool": "FAILED", "test_unmarked[1]": "PASSED"}, out
    over = failure(out, "test_over_memory")
    assert re.search(r"vantelo_limit: peak memory 15\d\.\d MiB is over the limit of 100 MiB", over), over
    assert re.search(r"15\d\.\d MiB +\d+%%  test_limits\.py:%d hold" % LINE["hold"], over), over
    slow = failure(out, "test_over_time")
    assert re.search(r"vantelo_limit: wall time 0\.\d\d s is over the limit of 0\.3 s", slow), slow
    assert "test_limits.py:%d spin" % LINE["spin"] in slow, slow
    # The pool's two workers hold 70 MiB each: the children's memory counts.
    pool = failure(out, "test_pool")
    assert re.search(r"peak memory 1[34]\d\.\d MiB is over", pool), pool
    assert "test_limits.py:%d child" % LINE["child"] in pool, pool

    summary = out.split("= vantelo =", 1)[1]
    peaks = re.findall(r"^ +([\d.]+ MiB|<1 MiB)  test_limits\.py::(\S+)", summary.split("Slowest")[0], re.M)
    assert [name for _, name in peaks[:3]] == ["test_over_memory", "test_pool", "test_under"], summary
    assert "test_limits.py::test_over_memory  (test_limits.py:%d hold)" % LINE["hold"] in summary, summary
    slowest = re.findall(r"^ +[\d.]+ s  test_limits\.py::(\S+)", summary.split("Slowest")[1], re.M)
    assert slowest[0] == "test_over_time" and len(slowest) == 5, summary

    # One report per test, named after its node id, its job named so.
    names = sorted(p.name for p in reports.iterdir())
    assert names == ["test_limits.py_test_over_memory", "test_limits.py_test_over_time", "test_limits.py_test_pool",
                     "test_limits.py_test_under", "test_limits.py_test_unmarked_1"], names
    for name in names:
        job = json.loads((reports / name / "summary.json").read_text())
        assert (reports / name / "index.html").exists()
        assert job["job_id"].startswith("test_limits.py::test_")
    job = json.loads((reports / "test_limits.py_test_pool" / "summary.json").read_text())
    assert len(job["children"]) == 2, job["children"]


def test_under_the_launcher_without_reports_only_the_limits_act(pytest_interp, tmp_path):
    r = run_pytest(pytest_interp, tmp_path, "-k", "over_memory or under",
                   launcher=["-m", "vantelo", "run", "--multiple-jobs"])
    assert outcomes(r.stdout) == {"test_under": "PASSED", "test_over_memory": "FAILED"}, r.stdout + r.stderr
    assert "Reports:" not in r.stdout and "=Vantelo=" not in r.stderr, r.stdout + r.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["test_limits.py"]


# Without a job per test, there is nothing to measure a test by.
@pytest.mark.parametrize(
    "launcher,why",
    [
        ((), "pytest is not running under the profiler (use --vantelo, or 'vantelo run --multiple-jobs -m pytest')"),
        (("-m", "vantelo", "run", "--no-report"), "pytest runs as one job ('vantelo run' without --multiple-jobs)"),
    ],
)
def test_outside_a_job_per_test_the_markers_do_nothing_and_say_why(pytest_interp, tmp_path, launcher, why):
    r = run_pytest(pytest_interp, tmp_path, launcher=launcher)
    assert r.returncode == 0, r.stdout + r.stderr
    assert set(outcomes(r.stdout).values()) == {"PASSED"}, r.stdout
    assert "vantelo: vantelo_limit markers not checked: %s" % why in r.stdout, r.stdout
    assert "Highest peak memory" not in r.stdout
