"""The reference storage service: ``python -m vantelo serve-storage``.

A small real HTTP service that stores report archives for jobs run with
storage credentials, and serves them back by download key:

    POST /v1/jobs/create            Basic auth; -> {"id": UUID, "download_key": KEY}
    POST /v1/jobs/{id}/report       Basic auth, the caller's own job; body: the
                                    archive (may be empty); -> null
    GET  /v1/reports/{download_key} -> the archive (the key is the permission)

Credentials come from a file of ``ACCESS_KEY SECRET`` lines (``#`` starts a
comment). Everything lives under ``--data``: ``jobs/{id}.json`` per job and
``reports/{download_key}.orv1`` per stored archive. The service only ever
sees encrypted archives; it never has the decryption key. Standard library
only, so that it runs wherever the launcher runs.
"""

import argparse
import base64
import binascii
import hmac
import json
import os
import re
import secrets
import shutil
import sys
import tempfile
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_MAX_REPORT_BYTES = 1 << 30
_JOB_REPORT = re.compile(r"^/v1/jobs/([0-9a-f-]{36})/report$")
_REPORT = re.compile(r"^/v1/reports/([A-Za-z0-9_-]{16,128})$")


def load_credentials(path):
    """Reads ``ACCESS_KEY SECRET`` lines into a dict."""
    credentials = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 2:
                raise ValueError("%s:%d: expected 'ACCESS_KEY SECRET'" % (path, number))
            credentials[parts[0]] = parts[1]
    return credentials


class Store:
    """Jobs and archives on disk. Writes go to a temporary file first and are
    renamed into place, so a reader never sees half an archive."""

    def __init__(self, root):
        self.jobs = os.path.join(root, "jobs")
        self.reports = os.path.join(root, "reports")
        os.makedirs(self.jobs, exist_ok=True)
        os.makedirs(self.reports, exist_ok=True)

    def _write(self, directory, name, chunks):
        fd, tmp = tempfile.mkstemp(dir=directory, prefix=".incoming-")
        try:
            with os.fdopen(fd, "wb") as f:
                for chunk in chunks:
                    f.write(chunk)
            os.replace(tmp, os.path.join(directory, name))
        except BaseException:
            os.unlink(tmp)
            raise

    def create_job(self, owner):
        job = {"id": str(uuid.uuid4()), "download_key": secrets.token_urlsafe(24), "owner": owner,
               "created": int(time.time())}
        self._write(self.jobs, job["id"] + ".json", [json.dumps(job).encode()])
        return job

    def job(self, job_id):
        try:
            with open(os.path.join(self.jobs, job_id + ".json"), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def store_report(self, job, chunks):
        self._write(self.reports, job["download_key"] + ".orv1", chunks)

    def report_path(self, download_key):
        path = os.path.join(self.reports, download_key + ".orv1")
        return path if os.path.isfile(path) else None


def make_handler(store, credentials, max_report_bytes, quiet):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "vantelo-storage"

        def log_message(self, fmt, *args):  # request lines only: no header is ever logged
            if not quiet:
                sys.stderr.write("serve-storage: %s\n" % (fmt % args))

        def _reply(self, status, body=None, content_type="application/json"):
            data = b"" if body is None else body
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def _json(self, status, value):
            self._reply(status, json.dumps(value).encode())

        def _caller(self):
            """The authenticated access key, or None."""
            header = self.headers.get("Authorization", "")
            if not header.startswith("Basic "):
                return None
            try:
                user, _, password = base64.b64decode(header[6:], validate=True).decode("utf-8").partition(":")
            except (binascii.Error, UnicodeDecodeError):
                return None
            expected = credentials.get(user)
            # Compare in constant time, and as much work for an unknown user.
            if not hmac.compare_digest((expected or "\0" + password).encode(), password.encode()):
                return None
            return user if expected is not None else None

        def _body_chunks(self, length):
            remaining = length
            while remaining > 0:
                chunk = self.rfile.read(min(remaining, 1 << 20))
                if not chunk:
                    raise ConnectionError("the client closed the connection mid-body")
                remaining -= len(chunk)
                yield chunk

        def _content_length(self):
            try:
                length = int(self.headers.get("Content-Length", "0"))
            except ValueError:
                return None
            return length if length >= 0 else None

        def do_POST(self):
            length = self._content_length()
            if length is None:
                self.close_connection = True
                return self._json(400, {"error": "bad Content-Length"})
            caller = self._caller()
            if caller is None:
                self.close_connection = True  # the body is not read
                self.send_response(401)
                self.send_header("WWW-Authenticate", 'Basic realm="vantelo"')
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if self.path == "/v1/jobs/create":
                for _ in self._body_chunks(length):
                    pass
                job = store.create_job(caller)
                return self._json(200, {"id": job["id"], "download_key": job["download_key"]})
            match = _JOB_REPORT.match(self.path)
            job = store.job(match.group(1)) if match else None
            if job is None or not hmac.compare_digest(job["owner"], caller):
                self.close_connection = True
                return self._json(404, {"error": "no such job"})
            if length > max_report_bytes:
                self.close_connection = True
                return self._json(413, {"error": "report larger than %d bytes" % max_report_bytes})
            store.store_report(job, self._body_chunks(length))
            return self._json(200, None)

        def do_GET(self):
            match = _REPORT.match(self.path)
            path = store.report_path(match.group(1)) if match else None
            if path is None:
                return self._json(404, {"error": "no report under that download key"})
            with open(path, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                shutil.copyfileobj(f, self.wfile, 1 << 20)

    return Handler


def main(argv):
    p = argparse.ArgumentParser(prog="python -m vantelo serve-storage",
                                description="Run the reference report storage service.")
    p.add_argument("--port", type=int, required=True, help="TCP port (0: any free port)")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--data", required=True, metavar="DIR", help="directory for jobs and archives")
    p.add_argument("--credentials", metavar="FILE",
                   help="file of 'ACCESS_KEY SECRET' lines (default DIR/credentials)")
    p.add_argument("--max-report-bytes", type=int, default=DEFAULT_MAX_REPORT_BYTES,
                   help="largest archive accepted (default 1 GiB)")
    p.add_argument("--quiet", action="store_true", help="do not log requests")
    args = p.parse_args(argv)
    credentials_path = args.credentials or os.path.join(args.data, "credentials")
    try:
        credentials = load_credentials(credentials_path)
        store = Store(args.data)
        server = ThreadingHTTPServer((args.host, args.port),
                                     make_handler(store, credentials, args.max_report_bytes, args.quiet))
    except (OSError, ValueError) as e:
        sys.stderr.write("vantelo: error: %s\n" % e)
        sys.exit(2)
    host, port = server.server_address[:2]
    print("Serving report storage on http://%s:%d (data in %s)" % (host, port, os.path.abspath(args.data)), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
