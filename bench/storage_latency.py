"""End-of-job latency with a storage session against the reference service,
side by side with the same job without one: the report-latency benchmark's
program (5,000 distinct call stacks held at the peak, 8 threads), runs
alternating between the two so that both see the same machine load.

    /usr/bin/python3 bench/storage_latency.py [python] [rounds]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report_latency import PROGRAM, ROOT  # noqa: E402


def latency(python, script, out, env):
    r = subprocess.run([python, "-m", "vantelo", "run", "--output", out, script], env=env, capture_output=True,
                       text=True, check=True)
    done = time.time()
    assert "Failed to generate or upload" not in r.stderr, r.stderr
    return done - float(r.stdout.split()[1]), r.stderr


def main():
    python = sys.argv[1] if len(sys.argv) > 1 else "/usr/bin/python3"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    with tempfile.TemporaryDirectory() as d:
        data = os.path.join(d, "service")
        os.mkdir(data)
        with open(os.path.join(data, "credentials"), "w") as f:
            f.write("bench bench-secret\n")
        service = subprocess.Popen([sys.executable, "-m", "vantelo", "serve-storage", "--port", "0", "--data", data,
                                    "--quiet"], stdout=subprocess.PIPE, text=True, env=env)
        try:
            url = service.stdout.readline().split()[4]
            script = os.path.join(d, "many_stacks.py")
            with open(script, "w") as f:
                f.write(PROGRAM)
            session_env = dict(env, VANTELO_SERVER=url, VANTELO_ACCESS_KEY="bench", VANTELO_ACCESS_SECRET="bench-secret")
            plain, stored = [], []
            for i in range(rounds):
                plain.append(latency(python, script, os.path.join(d, "p%d" % i), env)[0])
                t, err = latency(python, script, os.path.join(d, "s%d" % i), session_env)
                assert "Download key: " in err, err
                stored.append(t)
                print("round %d: no session %.2fs, session %.2fs" % (i + 1, plain[-1], t), flush=True)
            size = max(os.path.getsize(os.path.join(data, "reports", n)) for n in os.listdir(os.path.join(data, "reports")))
        finally:
            service.terminate()
            service.wait()
    mp, ms = statistics.median(plain), statistics.median(stored)
    print("end-of-job latency, median of %d alternating runs: no session %.2fs, with session %.2fs, ratio %.3f "
          "(archive %d bytes)" % (rounds, mp, ms, ms / mp, size))
    print("  no session: %s" % " ".join("%.2f" % t for t in plain))
    print("  session:    %s" % " ".join("%.2f" % t for t in stored))


if __name__ == "__main__":
    main()
