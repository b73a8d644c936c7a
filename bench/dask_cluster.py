"""Wall time of one Dask task graph on a cluster whose workers run under
the profiler against the same graph on an unprofiled cluster, interleaved.

Two clusters on 127.0.0.1 run side by side (a scheduler and two one-thread
workers each; the profiled cluster's workers under ``vantelo run
--multiple-jobs``). Each round runs the graph on the plain cluster, on the
profiled one with no job running (workers profiled, idle), and on the
profiled one inside ``profile_cluster`` (job start, the graph, the end of
the job and the cluster report); medians and their ratios to the plain run.

    /usr/bin/python3 bench/dask_cluster.py [rounds] [scale]

``scale`` multiplies the work of each task (default 1: about 0.8 s a graph).
"""

import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))


def _port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_cluster(profiled, env, logs):
    port = _port()
    under = [sys.executable, "-m", "vantelo", "run", "--multiple-jobs"] if profiled else [sys.executable]
    procs = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                               "--port", str(port), "--no-dashboard"], stdout=logs, stderr=logs, env=env)]
    for _ in range(2):
        procs.append(subprocess.Popen(under + ["-m", "distributed.cli.dask_worker", "tcp://127.0.0.1:%d" % port,
                                               "--host", "127.0.0.1", "--nthreads", "1", "--no-dashboard"],
                                      stdout=logs, stderr=logs, env=env))
    return "tcp://127.0.0.1:%d" % port, procs


def partition(i, scale):
    rows = [(j * 7919 + i) % 1000 for j in range(400_000 * scale)]
    return sorted(rows)[:1000]


def crunch(rows):
    total = 0
    for _ in range(30):
        total += sum(r * r for r in rows)
    return total


SCALE = {"scale": 1}


def graph(client):
    parts = [client.submit(partition, i, SCALE["scale"], pure=False) for i in range(16)]
    sums = [client.submit(crunch, p, pure=False) for p in parts]
    return sum(client.gather(sums))


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def main():
    from distributed import Client

    from vantelo.dask import profile_cluster

    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    SCALE["scale"] = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    logs = open(os.devnull, "w")
    plain_address, plain_procs = start_cluster(False, env, logs)
    prof_address, prof_procs = start_cluster(True, env, logs)
    try:
        plain, prof = Client(plain_address), Client(prof_address)
        for c in (plain, prof):
            c.wait_for_workers(2, timeout=60)
            graph(c)  # warm: imports and the functions' first shipping
        out = tempfile.mkdtemp(prefix="vantelo-dask-bench-")
        times = {"plain": [], "idle": [], "in_job": [], "job": []}
        for r in range(rounds):
            times["plain"].append(timed(lambda: graph(plain)))
            times["idle"].append(timed(lambda: graph(prof)))

            def in_job():
                with profile_cluster(prof, job_id="bench", output_path=os.path.join(out, str(r))):
                    times["in_job"].append(timed(lambda: graph(prof)))

            times["job"].append(timed(in_job))
        base = statistics.median(times["plain"])
        print("unprofiled cluster: %.3f s (median of %d, interleaved)" % (base, rounds))
        for name, what in (("idle", "profiled workers, no job"), ("in_job", "the graph inside profile_cluster"),
                           ("job", "the whole profile_cluster block, report included")):
            m = statistics.median(times[name])
            print("%s: %.3f s, ratio %.3f" % (what, m, m / base))
        plain.close()
        prof.close()
    finally:
        for p in plain_procs + prof_procs:
            p.send_signal(signal.SIGTERM)
        for p in plain_procs + prof_procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()


if __name__ == "__main__":
    main()
