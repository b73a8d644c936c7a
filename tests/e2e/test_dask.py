"""A Dask cluster job under the profiler: workers started under ``vantelo
run --multiple-jobs`` (a nanny and the worker process it spawns), a client
that profiles a task graph with ``vantelo.dask.profile_cluster``, the
cluster report, ``vantelo merge`` of the workers' reports, and a worker
killed during the job. The engine is Debian's python3-distributed, which
only the system's 3.11 has."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import Interpreter

BROWSER_CHECKS = Path(__file__).resolve().parents[1] / "browser"

MIB = 1 << 20

# The client's task graph: build_partition holds 150 MiB on whichever worker
# runs it, crunch spends a second of CPU. Argument: the output directory, or
# "-" to run the graph without the profiler. With KILL_OTHER set, the worker
# that did not build the partition is killed (nanny and worker process, by
# SIGKILL) inside the block. The client prints what a user's program would
# and ends with status 3, so that both can be compared with a plain run.
CLIENT = r'''
import contextlib, json, os, signal, subprocess, sys, time
from distributed import Client, LocalCluster, wait

def build_partition(n):
    block = bytearray(150 << 20)
    block[::4096] = b"x" * len(block[::4096])
    time.sleep(1.0)
    return len(block) + n

def crunch(n):
    start, x = time.process_time(), n
    while time.process_time() - start < 1.0:
        x = (x * 7 + 1) % 1000003
    return n

def graph(client, workers):
    part = client.submit(build_partition, 1, workers=workers[:1], pure=False)
    wait(part)
    burn = client.submit(crunch, 5, workers=workers[-1:], pure=False)
    total = client.submit(lambda a, b: a + b, part, burn, pure=False)
    return part, total.result()

def profiled_workers(client):
    found = client.run(lambda: "__VANTELO_LOADED_LIBRARY" in os.environ, nanny=True)
    return sorted(a for a, yes in found.items() if yes) or sorted(found)

def main():
    out = sys.argv[2]
    if sys.argv[1] == "local":
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0")
        client = Client(cluster)
    else:
        cluster, client = None, Client(sys.argv[1])
        client.wait_for_workers(int(os.environ.get("WORKERS", "2")), timeout=60)
    workers = profiled_workers(client)
    if out == "-":
        block = contextlib.nullcontext()
    else:
        from vantelo.dask import profile_cluster
        block = profile_cluster(client, job_id="etl", output_path=out)
    joiner = None
    with block:
        if os.environ.get("JOIN"):
            # A worker that joins during the block builds the partition.
            joiner = subprocess.Popen([sys.executable, "-m", "vantelo", "run", "--multiple-jobs", "-m",
                                       "distributed.cli.dask_worker", sys.argv[1], "--host", "127.0.0.1",
                                       "--nthreads", "1", "--no-dashboard"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            client.wait_for_workers(len(workers) + 1, timeout=60)
            workers = [w for w in profiled_workers(client) if w not in workers] + workers
        part, total = graph(client, workers)
        builder = workers[0]  # part's only allowed worker; who_has also names those it was copied to
        if os.environ.get("KILL_OTHER"):
            victim = [w for w in workers if w != builder][0]
            nanny = client.run(os.getpid, workers=[victim], nanny=True)[victim]
            worker = client.run(os.getpid, workers=[victim])[victim]
            os.kill(worker, signal.SIGKILL)
            os.kill(nanny, signal.SIGKILL)
            while victim in client.scheduler_info()["workers"]:
                time.sleep(0.1)
            with open(os.environ["KILL_OTHER"], "w") as f:
                json.dump({"victim": victim}, f)
    if os.environ.get("BUILDER"):
        with open(os.environ["BUILDER"], "w") as f:
            json.dump({"builder": builder, "workers": workers}, f)
    if joiner is not None:
        joiner.terminate()
        joiner.wait(timeout=30)
    print("total", total)
    print("done")
    client.close()
    if cluster is not None:
        cluster.close()
    sys.exit(3)

if __name__ == "__main__":
    main()
'''


@pytest.fixture
def py311():
    interp = Interpreter("py311")
    check = interp.run(["-c", "import distributed"])
    if check.returncode != 0:
        pytest.skip("no dask.distributed for %s (Debian's python3-distributed; scripts/setup.sh installs it)"
                    % interp.python)
    return interp


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cluster:
    """A scheduler and workers, each its own process on 127.0.0.1; the
    scheduler and the ``profiled`` workers run under vantelo run
    --multiple-jobs."""

    def __init__(self, interp, tmp_path, profiled=2, plain=0, **env):
        self.interp, self.procs, self.env = interp, [], env
        self.address = "tcp://127.0.0.1:%d" % _free_port()
        self.logs = tmp_path / "logs"
        self.logs.mkdir(exist_ok=True)
        under = ["-m", "vantelo", "run", "--multiple-jobs"]
        port = self.address.rsplit(":", 1)[1]
        self._start("scheduler", under + ["-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                          "--port", port, "--no-dashboard"])
        worker = ["-m", "distributed.cli.dask_worker", self.address, "--host", "127.0.0.1", "--nthreads", "1",
                  "--no-dashboard"]
        for i in range(profiled):
            self._start("worker-%d" % i, under + worker)
        for i in range(plain):
            self._start("plain-worker-%d" % i, worker)

    def _start(self, name, args):
        log = open(self.logs / (name + ".log"), "w")
        self.procs.append(subprocess.Popen([self.interp.python] + args, stdout=log, stderr=subprocess.STDOUT,
                                           env=self.interp.env(**self.env), cwd=str(self.logs)))

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


@pytest.fixture
def cluster_of(py311, tmp_path):
    clusters = []

    def start(**kwargs):
        clusters.append(Cluster(py311, tmp_path, **kwargs))
        return clusters[-1]

    yield start
    for c in clusters:
        c.close()


def _client(interp, tmp_path, where, out, under=(), timeout=180, **env):
    script = tmp_path / "client.py"
    script.write_text(CLIENT)
    return interp.run(list(under) + [str(script), where, str(out)], timeout=timeout, **env)


def _prof_amount(path, function):
    """Bytes (or samples) of the stacks whose innermost Python frame is ``function``."""
    total = 0
    for line in path.read_text().splitlines():
        stack, _, count = line.rpartition(" ")
        frames = [f for f in stack.split(";") if re.search(r"\(\w+\)$", f)]
        if frames and frames[-1].endswith("(%s)" % function):
            total += int(count)
    return total


def _finds(node, prefix):
    return node["n"].startswith(prefix) or any(_finds(c, prefix) for c in node["c"])


def _check_report(out, builder, addresses):
    """The cluster report names every worker, puts the 150 MiB of
    build_partition on the worker that ran it and crunch in the runtime
    graph; returns its summary.json."""
    summary = json.loads((out / "summary.json").read_text())
    named = sorted(a for w in summary["workers"] for a in w["addresses"])
    assert named == sorted(addresses)
    page = (out / "index.html").read_text()
    for address in addresses:
        assert address in page
    built = {a: _prof_amount(out / w["report"] / "peak-memory.prof", "build_partition")
             for w in summary["workers"] for a in w["addresses"]}
    assert abs(built[builder] - 150 * MIB) <= 0.03 * 150 * MIB, built
    reports = {w["report"] for w in summary["workers"]}
    if len(reports) > 1:
        others = [w for w in summary["workers"] if builder not in w["addresses"]]
        assert all(_prof_amount(out / w["report"] / "peak-memory.prof", "build_partition") == 0 for w in others)
    assert any(_prof_amount(out / r / "performance.prof", "crunch") > 0 for r in reports)
    data = re.search(r'<script id="data" type="application/json">(.*?)</script>', page, re.S).group(1)
    crunched = [root["n"] for root in json.loads(data)["c"] if _finds(root, "crunch (")]
    assert len(crunched) == 1 and crunched[0].startswith("Worker tcp://127.0.0.1:"), crunched
    for w in summary["workers"]:
        assert w["peak_memory"]["bytes"] > 0 and w["cpu_seconds"] is not None
        assert w["memory_limit"]["dask_bytes"] > 0
        assert (out / w["report"] / "peak-memory.svg").is_file()
        assert 'href="%s/peak-memory.svg"' % w["report"] in page
    return summary


def test_separate_workers_give_one_cluster_report_and_merge_gives_the_same(py311, cluster_of, tmp_path):
    cluster = cluster_of()
    plain = _client(py311, tmp_path, cluster.address, "-")
    out = tmp_path / "cluster-report"
    builder_file = tmp_path / "builder.json"
    profiled = _client(py311, tmp_path, cluster.address, out, BUILDER=builder_file)
    assert (profiled.returncode, profiled.stdout) == (plain.returncode, plain.stdout) == (3, plain.stdout)
    assert "=Vantelo= Cluster report: %s" % (out / "index.html") in profiled.stderr
    assert "Not profiled" not in profiled.stderr
    run = json.loads(builder_file.read_text())
    summary = _check_report(out, run["builder"], run["workers"])
    assert len(summary["workers"]) == 2 and summary["notices"] == []
    assert [w["via"] for w in summary["workers"]] == ["scheduler", "scheduler"]
    # Closest to its limit first: the same limit each, so the 150 MiB.
    assert summary["workers"][0]["addresses"] == [run["builder"]]
    shares = [w["memory_limit"]["peak_share"] for w in summary["workers"]]
    assert shares[0] > shares[1] > 0
    # Each worker's process tree (nanny and the worker process it spawned)
    # has its own report, with the worker's pid in it.
    for w in summary["workers"]:
        assert len(w["worker_pids"]) == 1 and w["worker_pids"][0] != w["pid"]
        children = json.loads((out / w["report"] / "summary.json").read_text())["children"]
        assert w["worker_pids"][0] in [c["pid"] for c in children]

    merged = tmp_path / "merged"
    result = py311.run(["-m", "vantelo", "merge", str(merged)] + [str(out / w["report"]) for w in summary["workers"]])
    assert result.returncode == 0, result.stderr
    again = json.loads((merged / "summary.json").read_text())
    assert again == summary
    assert (merged / "index.html").read_text() == (out / "index.html").read_text()

    if not (shutil.which("node") and (BROWSER_CHECKS / "node_modules" / "playwright-core").is_dir()
            and Path("/usr/bin/chromium").exists()):
        # The browser stage of the test script asks for the check by name.
        assert os.environ.get("VANTELO_REQUIRE_BROWSER") != "1", "the browser check needs tests/browser/prepare.sh"
        pytest.skip("no browser check here (tests/browser/prepare.sh installs Chromium and playwright-core)")
    check = subprocess.run(["node", str(BROWSER_CHECKS / "check_cluster_html.mjs"), str(out / "index.html"), "2"],
                           capture_output=True, text=True, timeout=120)
    assert check.returncode == 0, check.stdout + check.stderr


def test_local_cluster_in_a_profiled_client(py311, tmp_path):
    plain = _client(py311, tmp_path, "local", "-")
    out = tmp_path / "cluster-report"
    builder_file = tmp_path / "builder.json"
    profiled = _client(py311, tmp_path, "local", out, under=["-m", "vantelo", "run", "--multiple-jobs"],
                       BUILDER=builder_file)
    assert (profiled.returncode, profiled.stdout) == (plain.returncode, plain.stdout) == (3, plain.stdout)
    run = json.loads(builder_file.read_text())
    summary = _check_report(out, run["builder"], run["workers"])
    # Both workers are children of the client's process: one report.
    (host,) = summary["workers"]
    assert len(host["worker_pids"]) == 2


@pytest.mark.parametrize("watch", [False, True], ids=["no-checkpoint", "checkpoint"])
def test_a_killed_worker_is_one_line_and_an_unprofiled_one_a_warning(py311, cluster_of, tmp_path, watch):
    cluster = cluster_of(profiled=2, plain=1, **({"VANTELO_WATCH": "1"} if watch else {}))
    out = tmp_path / "cluster-report"
    builder_file, killed_file = tmp_path / "builder.json", tmp_path / "killed.json"
    result = _client(py311, tmp_path, cluster.address, out, WORKERS=3, BUILDER=builder_file, KILL_OTHER=killed_file)
    assert result.returncode == 3, result.stderr
    run, victim = json.loads(builder_file.read_text()), json.loads(killed_file.read_text())["victim"]
    summary = json.loads((out / "summary.json").read_text())
    by_address = {w["addresses"][0]: w for w in summary["workers"]}
    assert sorted(by_address) == sorted([run["builder"]] + ([victim] if watch else []))
    built = _prof_amount(out / by_address[run["builder"]]["report"] / "peak-memory.prof", "build_partition")
    assert abs(built - 150 * MIB) <= 0.03 * 150 * MIB
    died = [n for n in summary["notices"] if "died" in n]
    assert len(died) == 1 and victim in died[0], summary["notices"]
    assert died[0] in (out / "index.html").read_text()
    if watch:
        assert "from the last checkpoint" in died[0] and by_address[victim]["via"] == "checkpoint"
        kept = json.loads((out / by_address[victim]["report"] / "summary.json").read_text())
        assert kept["checkpoint"]["program_ended"] == "ended by SIGKILL"
    else:
        assert "left no report" in died[0]
    warnings = [line for line in result.stderr.splitlines() if "Not profiled, skipped" in line]
    assert len(warnings) == 1
    plain_worker = [a for a in json.loads(subprocess.run(
        [py311.python, "-c", "import json,sys; from distributed import Client; c = Client(sys.argv[1]); "
         "print(json.dumps(sorted(c.scheduler_info()['workers'])))", cluster.address],
        capture_output=True, text=True, env=py311.env(), timeout=60).stdout) if a != run["builder"]]
    assert len(plain_worker) == 1 and plain_worker[0] in warnings[0]


def test_a_worker_that_joins_during_the_block_is_in_the_report(py311, cluster_of, tmp_path):
    cluster = cluster_of(profiled=1)
    out = tmp_path / "cluster-report"
    result = _client(py311, tmp_path, cluster.address, out, WORKERS=1, JOIN=1, BUILDER=tmp_path / "builder.json")
    assert result.returncode == 3, result.stderr
    run = json.loads((tmp_path / "builder.json").read_text())
    assert len(run["workers"]) == 2
    _check_report(out, run["builder"], run["workers"])


def test_merge_refuses_what_is_no_report(py311, tmp_path):
    (tmp_path / "empty").mkdir()
    for args in (["only-out"], [str(tmp_path / "out"), str(tmp_path / "empty")],
                 [str(tmp_path / "out"), str(tmp_path / "missing")]):
        result = py311.run(["-m", "vantelo", "merge"] + args)
        assert result.returncode == 2 and len(result.stderr.splitlines()) == 1, result.stderr


def test_with_storage_credentials_reports_travel_through_the_service(py311, cluster_of, tmp_path):
    from test_storage import ACCESS_KEY, SECRET

    data = tmp_path / "service"
    data.mkdir()
    (data / "credentials").write_text("%s %s\n" % (ACCESS_KEY, SECRET))
    service = subprocess.Popen([py311.python, "-m", "vantelo", "serve-storage", "--port", "0", "--data", str(data)],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=py311.env())
    try:
        url = service.stdout.readline().split()[4]
        cluster = cluster_of(profiled=1, VANTELO_SERVER=url, VANTELO_ACCESS_KEY=ACCESS_KEY,
                             VANTELO_ACCESS_SECRET=SECRET)
        out = tmp_path / "cluster-report"
        result = _client(py311, tmp_path, cluster.address, out, WORKERS=1, BUILDER=tmp_path / "builder.json")
        assert result.returncode == 3, result.stderr
        (worker,) = json.loads((out / "summary.json").read_text())["workers"]
        assert worker["via"] == "storage"
        assert len(list((data / "reports").glob("*.orv1"))) == 1
        built = _prof_amount(out / worker["report"] / "peak-memory.prof", "build_partition")
        assert abs(built - 150 * MIB) <= 0.03 * 150 * MIB
    finally:
        service.terminate()
        service.wait(timeout=10)


def test_merge_of_reports_gathered_by_hand(tmp_path):
    # Reports of jobs that no cluster API started: each is named by the
    # host and pid its own report shows, the larger peak first.
    interp = Interpreter("py311")
    script = tmp_path / "hold.py"
    script.write_text("import os, sys, time\n"
                      "block = bytearray(int(sys.argv[1]) << 20)\n"
                      "block[::4096] = b'x' * len(block[::4096])\n"
                      "time.sleep(0.3)\n"  # sampled, so that its timelines name its pid
                      "print(os.getpid())\n")
    pids = {}
    for name, mib in (("small", 8), ("large", 40)):
        r = interp.profile(script, str(mib), options=["-o", str(tmp_path / name)])
        assert r.returncode == 0, r.stderr
        pids[name] = int(r.stdout.strip())
    result = interp.run(["-m", "vantelo", "merge", str(tmp_path / "merged"), str(tmp_path / "small"),
                         str(tmp_path / "large")])
    assert result.returncode == 0, result.stderr
    summary = json.loads((tmp_path / "merged" / "summary.json").read_text())
    assert [(w["report"], w["pid"], w["host"]) for w in summary["workers"]] == [
        ("workers/large", pids["large"], socket.gethostname()), ("workers/small", pids["small"], socket.gethostname())]
    assert summary["workers"][0]["peak_memory"]["bytes"] >= 39 * MIB
