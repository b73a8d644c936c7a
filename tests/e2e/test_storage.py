"""Report storage end to end: jobs with credentials against the reference
service (a real HTTP server on 127.0.0.1), ``python -m vantelo fetch``, and
a service that is wrong or down. The access secret must appear nowhere."""

import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import ROOT

ACCESS_KEY = "e2e-key"
SECRET = "e2e-Secret-9f8e7d6c5b4a"

PROGRAM = """
import sys, time
from vantelo.api import job_status
data = [bytearray(1 << 20) for _ in range(20)]
# Registration runs in the background while the job runs.
deadline = time.time() + 20
while job_status()["download_key"] == "N/A" and time.time() < deadline:
    time.sleep(0.05)
status = job_status()
print("REGISTERED", status["download_key"] != "N/A", status["decryption_key"] != "N/A")
sys.exit(int(sys.argv[1]) if len(sys.argv) > 1 else 0)
"""


def storage_python(args, **kw):
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    return subprocess.run([sys.executable, "-m", "vantelo"] + args, capture_output=True, text=True, env=env,
                          timeout=120, **kw)


@pytest.fixture
def storage(tmp_path):
    data = tmp_path / "service"
    data.mkdir()
    (data / "credentials").write_text("# access key, secret\n%s %s\n" % (ACCESS_KEY, SECRET))
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    proc = subprocess.Popen([sys.executable, "-m", "vantelo", "serve-storage", "--port", "0", "--data", str(data)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    line = proc.stdout.readline()
    assert line.startswith("Serving report storage on http://127.0.0.1:"), line + proc.stderr.read()
    url = line.split()[4]
    yield url, data
    proc.terminate()
    _, service_log = proc.communicate(timeout=10)
    assert SECRET not in service_log


def closed_port_url():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return "http://127.0.0.1:%d" % port


def keys_from(stderr):
    keys = {}
    for line in stderr.splitlines():
        for name in ("Download key", "Decryption key"):
            if line.startswith("=Vantelo= %s: " % name):
                keys[name] = line.split(": ", 1)[1]
    return keys


def tree(root):
    # The report's files; the list of them that a local report directory
    # keeps for the next report into it is bookkeeping, not report content.
    return {
        str(p.relative_to(root)): p.read_bytes()
        for p in sorted(Path(root).rglob("*"))
        if p.is_file() and p.name != ".vantelo-report-files"
    }


def assert_no_secret(*texts, dirs=()):
    for text in texts:
        assert SECRET not in text
    for d in dirs:
        for name, content in tree(d).items():
            assert SECRET.encode() not in content, name


def run_job(interp, script, out, server, secret=SECRET, exit_code=0):
    return interp.profile(script, str(exit_code), options=["--output", str(out)], VANTELO_SERVER=server,
                          VANTELO_ACCESS_KEY=ACCESS_KEY, VANTELO_ACCESS_SECRET=secret, VANTELO_LOG="trace")


def test_a_stored_report_is_fetched_identical_to_the_local_copy(interp, write_script, tmp_path, storage):
    url, data = storage
    out = tmp_path / "report"
    r = run_job(interp, write_script(PROGRAM), out, url)
    assert r.returncode == 0, r.stderr
    assert "REGISTERED True True" in r.stdout, r.stdout + r.stderr
    keys = keys_from(r.stderr)
    assert set(keys) == {"Download key", "Decryption key"}, r.stderr
    assert "Register job, HTTP call{base_url=%s, api_access_key=%s}" % (url, ACCESS_KEY) in r.stderr
    assert "Failed to generate or upload" not in r.stderr and "Failed to register" not in r.stderr
    assert list((data / "reports").glob("*.orv1"))

    fetched = tmp_path / "fetched"
    f = storage_python(["fetch", "--server", url, keys["Download key"], keys["Decryption key"], str(fetched)])
    assert f.returncode == 0, f.stderr
    local = tree(out)
    assert "index.html" in local
    assert tree(fetched) == local
    assert_no_secret(r.stdout, r.stderr, f.stdout, f.stderr, dirs=[out, fetched, data / "jobs"])

    if interp.name != "py311":
        return
    # fetch refuses in one line, with status 2.
    stored = next((data / "reports").glob("*.orv1"))
    damaged_key = "damagedDamagedDamaged"
    damaged = bytearray(stored.read_bytes())
    damaged[len(damaged) // 2] ^= 1
    (data / "reports" / (damaged_key + ".orv1")).write_bytes(bytes(damaged))
    other_key = keys["Decryption key"][:-4] + ("AAAA" if not keys["Decryption key"].endswith("AAAA") else "BBBB")
    cases = [
        ("wrong key", [url, keys["Download key"], other_key], "decryption failure"),
        ("damaged archive", [url, damaged_key, keys["Decryption key"]], "decryption failure"),
        ("unknown download key", [url, "x" * 32, keys["Decryption key"]], "no report is stored"),
        # Keys may begin with "-" (about one in 32 does): still a key, not an option.
        ("key that begins with -", [url, "-" + "x" * 31, keys["Decryption key"]], "no report is stored"),
        ("unreachable server", [closed_port_url(), keys["Download key"], keys["Decryption key"]], "cannot reach"),
        ("over the bound", [url, keys["Download key"], keys["Decryption key"], "--max-unpacked-bytes", "1000"],
         "1000 bytes"),
    ]
    for what, (server, download, decryption, *extra), message in cases:
        target = tmp_path / what.replace(" ", "_")
        f = storage_python(["fetch", "--server", server] + extra + [download, decryption, str(target)])
        assert f.returncode == 2, what
        assert f.stderr.count("\n") == 1 and message in f.stderr, (what, f.stderr)
        assert not (target / "index.html").exists(), what


def test_wrong_credentials_fail_the_upload_but_keep_the_local_report(interp, write_script, tmp_path, storage):
    url, _ = storage
    out = tmp_path / "report"
    r = run_job(interp, write_script(PROGRAM), out, url, secret="not-the-secret", exit_code=3)
    assert r.returncode == 3, r.stderr
    assert "REGISTERED False False" in r.stdout
    assert ("=Vantelo= Failed to generate or upload Vantelo report: Error:\n"
            "Failed to authenticate: Make sure you're using the correct API key and secret.") in r.stderr
    assert "Registration status:\nauthorization failure (" in r.stderr
    assert keys_from(r.stderr) == {}
    assert (out / "index.html").is_file()
    assert "=Vantelo= Report: %s" % (out / "index.html") in r.stderr
    assert "not-the-secret" not in r.stderr


def test_a_service_down_for_the_whole_job_costs_about_five_seconds(interp, write_script, tmp_path):
    script = write_script(
        "import sys, time\ndata = [bytearray(1 << 20) for _ in range(20)]\nprint(time.time())\nsys.exit(4)\n")

    def end_latency(out, **env):
        r = interp.profile(script, options=["--output", str(out)], **env)
        return r, time.time() - float(r.stdout.split()[0])

    plain, plain_latency = end_latency(tmp_path / "plain")
    out = tmp_path / "report"
    r, latency = end_latency(out, VANTELO_SERVER=closed_port_url(), VANTELO_ACCESS_KEY=ACCESS_KEY,
                             VANTELO_ACCESS_SECRET=SECRET, VANTELO_LOG="trace")
    assert plain.returncode == 4 and r.returncode == 4, r.stderr
    assert "Failed to generate or upload Vantelo report: Error:\nRegistration failed: error sending request" in r.stderr
    assert (out / "index.html").is_file()
    assert "=Vantelo= Report: %s" % (out / "index.html") in r.stderr
    # The end of the job waits 100 x 50 ms for a registration that never
    # comes, and not much more.
    assert latency >= 5.0 and latency - plain_latency < 15.0, (latency, plain_latency)
    assert_no_secret(r.stdout, r.stderr, dirs=[out])


@pytest.fixture
def hanging_upload():
    """A service that registers jobs and then never answers their upload."""
    import http.server
    import json
    import threading

    release = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            if self.path == "/v1/jobs/create":
                body = json.dumps({"id": "8d3e4f5a-1b2c-4d5e-8f90-a1b2c3d4e5f6", "download_key": "k" * 32}).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            else:
                release.wait(700)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield "http://127.0.0.1:%d" % server.server_address[1]
    release.set()
    server.shutdown()


def test_a_hanging_upload_is_abandoned_after_the_upload_timeout(interp, write_script, tmp_path, hanging_upload):
    script = write_script(
        "import sys, time\ndata = [bytearray(1 << 20) for _ in range(20)]\ntime.sleep(1)\n"
        "print(time.time())\nsys.exit(4)\n")
    out = tmp_path / "report"
    r = interp.profile(script, options=["--output", str(out)], VANTELO_SERVER=hanging_upload,
                       VANTELO_ACCESS_KEY=ACCESS_KEY, VANTELO_ACCESS_SECRET=SECRET, VANTELO_UPLOAD_TIMEOUT="5")
    latency = time.time() - float(r.stdout.split()[0])
    assert r.returncode == 4, r.stderr
    said = [l for l in r.stderr.splitlines() if "Upload" in l or "or upload" in l]
    assert said == ["=Vantelo= Upload abandoned after 5 s (VANTELO_UPLOAD_TIMEOUT); the report was not stored "
                    "with the service."], r.stderr
    assert "=Vantelo= Report: %s" % (out / "index.html") in r.stderr and (out / "index.html").is_file()
    assert 5.0 <= latency < 12.0, latency
    assert_no_secret(r.stdout, r.stderr, dirs=[out])


@pytest.mark.parametrize("value", ["soon", "-1", "1e3", ""])
def test_an_upload_timeout_that_is_not_seconds_is_a_configuration_error(interp, write_script, value):
    r = interp.profile(write_script("print('ran')\n"), VANTELO_UPLOAD_TIMEOUT=value)
    assert r.returncode == 1 and r.stdout == "", r.stderr
    assert r.stderr.startswith("Vantelo configuration error, exiting!")
    assert "VANTELO_UPLOAD_TIMEOUT must be a number of seconds" in r.stderr


def _address_of_this_machine():
    """A non-loopback IPv4 address of this machine, or None."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.connect(("192.0.2.1", 9))  # no packet is sent
        address = s.getsockname()[0]
    except OSError:
        return None
    finally:
        s.close()
    return None if address.startswith("127.") else address


@pytest.mark.parametrize("allowed", [False, True])
def test_credentials_go_over_plain_http_only_to_this_machine_or_when_allowed(interp, write_script, tmp_path, allowed):
    address = _address_of_this_machine()
    if address is None:
        pytest.skip("this machine has no address besides loopback")
    data = tmp_path / "service"
    data.mkdir()
    (data / "credentials").write_text("%s %s\n" % (ACCESS_KEY, SECRET))
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    proc = subprocess.Popen([sys.executable, "-m", "vantelo", "serve-storage", "--host", address, "--port", "0",
                             "--data", str(data)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        url = proc.stdout.readline().split()[4]
        assert url.startswith("http://%s:" % address), url
        out = tmp_path / "report"
        extra = {"VANTELO_ALLOW_INSECURE_SERVER": "1"} if allowed else {}
        r = interp.profile(write_script(PROGRAM), options=["--output", str(out)], VANTELO_SERVER=url,
                           VANTELO_ACCESS_KEY=ACCESS_KEY, VANTELO_ACCESS_SECRET=SECRET, VANTELO_LOG="trace", **extra)
    finally:
        proc.terminate()
        proc.communicate(timeout=10)
    assert r.returncode == 0, r.stderr
    assert (out / "index.html").is_file()
    refusal = [l for l in r.stderr.splitlines() if "Not sending the storage credentials" in l]
    if allowed:
        assert refusal == [] and set(keys_from(r.stderr)) == {"Download key", "Decryption key"}, r.stderr
    else:
        assert refusal == ["=Vantelo= Not sending the storage credentials to %s: plain http to another machine "
                           "would show the secret to anyone on the way (use https, or set "
                           "VANTELO_ALLOW_INSECURE_SERVER=1); the report is kept locally only." % url], r.stderr
        assert "Register job" not in r.stderr and keys_from(r.stderr) == {}
        assert not (data / "jobs").exists() or list((data / "jobs").iterdir()) == []
    assert_no_secret(r.stdout, r.stderr, dirs=[out])


def test_the_storage_threads_are_not_shown_as_the_programs(interp, write_script, tmp_path):
    # A service that is down keeps the registration thread retrying while the
    # job is sampled: it is the profiler's, not one of the program's threads.
    script = write_script("import time\nuntil = time.time() + 1.5\nwhile time.time() < until:\n    pass\n")
    out = tmp_path / "report"
    r = interp.profile(script, options=["--output", str(out)], VANTELO_SERVER=closed_port_url(),
                       VANTELO_ACCESS_KEY=ACCESS_KEY, VANTELO_ACCESS_SECRET=SECRET)
    assert r.returncode == 0, r.stderr
    assert "Registration failed" in r.stderr
    page = (out / "index.html").read_text(encoding="utf-8")
    assert "libstdc++" not in page and not list((out / "performance").glob("nativethreads-*")), page.count("libstdc")
