"""One report for a job that runs on a Dask cluster.

Workers run under the profiler with ``vantelo run --multiple-jobs -m
distributed.cli.dask_worker SCHEDULER``. A job runs in a profiled process
that is not a child of another one: the nanny (its worker process, which
the nanny spawns, is followed as the nanny's child and lands in the nanny's
report), a worker started with ``--no-nanny``, or, for a
``LocalCluster(processes=True)``, the client's own process, whose nannies
spawn every worker. Such a process is a worker's *host* here, and each host
writes one report.

``profile_cluster`` starts a job with the given id in every profiled host
(through ``client.run`` and a nanny plugin, so that a worker that joins
during the block starts it too), finishes them at the end, brings each
report back (as bytes through the scheduler, or, when the host has storage
credentials, from the storage service, with only the keys through the
scheduler), and writes the cluster report (``vantelo._cluster_report``).
Workers that do not run under the profiler are named in one warning line
and skipped. A host that died during the block is one line in the report;
when its launcher watched it (``VANTELO_WATCH=1``) and runs on this
machine, the report it wrote from the job's last checkpoint is included.
"""

import contextlib
import os
import shutil
import socket
import sys
import tempfile
import time

__all__ = ["profile_cluster"]

# In a host process: {job id: the directory its report is written to}.
_HOSTED = {}
# A report larger than this is not sent through the scheduler: the
# scheduler's messages are held in its memory whole.
MAX_REPORT_BYTES = 256 << 20
# How long a dead worker's launcher may take to write its checkpoint report.
WATCHER_WAIT_SECONDS = 30


def _warn(line):
    sys.stderr.write("=Vantelo= %s\n" % line)
    sys.stderr.flush()


def _identity():
    # The watcher: the launcher that stays the worker's parent and writes a
    # killed job's report from its checkpoint (VANTELO_WATCH=1).
    watcher = os.environ.get("__VANTELO_WATCHER_PID", "")
    return {"pid": os.getpid(), "hostname": socket.gethostname(),
            "watcher": int(watcher) if watcher.isdigit() else None}


def _host_start(job_id):
    """In a host: starts the job unless this process runs it already.
    Returns what the client needs to know of this host."""
    out = _identity()
    if "__VANTELO_LOADED_LIBRARY" not in os.environ:
        out["profiled"] = False
        return out
    out["profiled"] = True
    import vantelo.api

    if job_id in _HOSTED:
        out["started"], out["directory"] = True, _HOSTED[job_id]
        return out
    status = vantelo.api.job_status()
    if status.get("in_job"):
        out["error"] = "its process runs job %s already (start it with 'vantelo run --multiple-jobs')" % (
            status.get("id"))
        return out
    directory = tempfile.mkdtemp(prefix="vantelo-dask-")
    try:
        vantelo.api.start_job(job_id, output_path=directory)
    except RuntimeError as e:
        shutil.rmtree(directory, ignore_errors=True)
        out["error"] = str(e)
        return out
    _HOSTED[job_id] = directory
    out["started"], out["directory"] = True, directory
    return out


def _host_finish(job_id):
    """In a host: finishes the job and returns its report's files as
    {relative path: bytes}, or the reason there are none."""
    out = _identity()
    directory = _HOSTED.pop(job_id, None)
    if directory is None:
        out["error"] = "no job %s ran here" % job_id
        return out
    import vantelo.api

    # The report leaves this host once read: the usual "Report: DIR" lines
    # would name a directory that is gone. The client prints where the
    # cluster report is.
    outcome = {}
    previous = vantelo.api._RESULT_SINK["sink"]
    vantelo.api._RESULT_SINK["sink"] = lambda path, peak_kb, error: outcome.update(error=error)
    try:
        vantelo.api.finish_job()
    finally:
        vantelo.api._RESULT_SINK["sink"] = previous
    download_key, decryption_key = vantelo.api._RESULT_SINK.pop("stored", (None, None))
    if download_key and decryption_key:
        # Stored with the service: the client fetches it from there, and
        # the scheduler carries only the keys.
        shutil.rmtree(directory, ignore_errors=True)
        out["stored"] = {"download_key": download_key, "decryption_key": decryption_key,
                         "server": os.environ.get("VANTELO_SERVER")}
        return out
    if outcome.get("error"):
        out["error"] = "the report could not be written: %s" % outcome["error"]
        return out
    try:
        files, total = {}, 0
        for root, _, names in os.walk(directory):
            for name in names:
                path = os.path.join(root, name)
                total += os.path.getsize(path)
                if total > MAX_REPORT_BYTES:
                    out["error"] = "report larger than %d MiB, left in %s" % (MAX_REPORT_BYTES >> 20, directory)
                    return out
                with open(path, "rb") as f:
                    files[os.path.relpath(path, directory)] = f.read()
        out["files"] = files
    except OSError as e:
        out["error"] = "cannot read the report in %s: %s" % (directory, e)
        return out
    shutil.rmtree(directory, ignore_errors=True)
    return out


def _on_worker(function):
    """``function`` as client.run calls it: with the nanny or worker it runs on."""

    def run(job_id, dask_worker=None):
        return function(job_id)

    run.__name__ = "vantelo_" + function.__name__.lstrip("_")
    return run


class _JobStarter:
    """A nanny plugin: every nanny it is attached to, now or when it joins
    later, starts the job in its process."""

    name = "vantelo-profile-cluster"
    restart = False

    def __init__(self, job_id, client):
        self.job_id = job_id
        self.client = client  # the client's identity

    def setup(self, nanny):
        if _is_local(self.client):
            return  # a LocalCluster's nanny: the client starts the job in its own process
        result = _host_start(self.job_id)
        if result.get("error"):
            _warn("cannot start job %s in this worker: %s" % (self.job_id, result["error"]))

    def teardown(self, nanny):
        pass


def _is_local(identity):
    return identity["pid"] == os.getpid() and identity["hostname"] == socket.gethostname()


class ClusterJob:
    """The state of one ``profile_cluster`` block, seen from the client."""

    def __init__(self, client, job_id, output_path):
        self.client = client
        self.job_id = job_id
        self.output_path = os.path.abspath(str(output_path))
        # {(hostname, pid): {"workers": {address: scheduler info}, ...}}
        self.hosts = {}
        self.unprofiled = []
        self.notices = []
        self.local_started = False
        self.local_error = None
        self.plugin_registered = False

    def _workers(self):
        info = self.client.scheduler_info()["workers"]
        # The scheduler knows no worker's pid; the worker itself does.
        pids = self.client.run(os.getpid, workers=list(info), on_error="return") if info else {}
        for address, pid in pids.items():
            if isinstance(pid, int) and address in info:
                info[address]["pid"] = pid
        return info

    def _run(self, function, workers, info):
        """{address: result or exception} of ``function`` in the hosts of
        ``workers``: nannies where there are, else the workers themselves."""
        results = {}
        with_nanny = [w for w in workers if info[w].get("nanny")]
        without = [w for w in workers if not info[w].get("nanny")]
        for group, nanny in ((with_nanny, True), (without, False)):
            if group:
                results.update(
                    self.client.run(_on_worker(function), self.job_id, workers=group, nanny=nanny, on_error="return")
                )
        return results

    def _note(self, info, results):
        for address, result in results.items():
            if isinstance(result, BaseException) or not isinstance(result, dict):
                self.notices.append("Worker %s did not answer: %s" % (address, result))
                continue
            if not result.get("profiled"):
                if address not in self.unprofiled:
                    self.unprofiled.append(address)
                continue
            key = (result["hostname"], result["pid"])
            host = self.hosts.setdefault(key, {"workers": {}, "error": None, "started": False})
            host["workers"][address] = dict(info.get(address, {}), address=address)
            for field in ("directory", "watcher"):
                host[field] = result.get(field) or host.get(field)
            if result.get("started"):
                host["started"] = True
            elif result.get("error") and not host["started"]:
                host["error"] = result["error"]

    def start(self):
        if self.job_id is None:
            raise ValueError("profile_cluster needs a job_id")
        os.makedirs(self.output_path, exist_ok=True)
        try:
            self.client.register_worker_plugin(_JobStarter(self.job_id, _identity()), name=_JobStarter.name, nanny=True)
            self.plugin_registered = True
        except Exception as e:  # an older scheduler without nanny plugins: no joiners then
            self.notices.append("Workers that join during the job are not profiled: %s" % e)
        info = self._workers()
        # A LocalCluster's nannies live in this process: the job starts here,
        # outside the event loop the client.run call would hold.
        probe = self._run(_identity_and_profiled, list(info), info)
        for address, result in probe.items():
            if isinstance(result, dict) and _is_local(result) and result.get("profiled"):
                self._start_local()
        self._note(info, self._run(_host_start, [a for a in info if not _local_result(probe.get(a))], info))
        self._note(info, {a: dict(r, started=self.local_started, error=self.local_error)
                          for a, r in probe.items() if _local_result(r)})
        if self.unprofiled:
            _warn("Not profiled, skipped: %s (start workers with 'vantelo run --multiple-jobs')"
                  % ", ".join(sorted(self.unprofiled)))

    def _start_local(self):
        # A client in single-job mode runs its own job, which has these
        # workers already: the end of the block says so, in one line.
        if not self.local_started and self.local_error is None:
            result = _host_start(self.job_id)
            self.local_started = bool(result.get("started"))
            self.local_error = result.get("error")

    def _checkpoint_report(self, key, host):
        """The report a dead worker's watcher wrote from its checkpoint,
        moved into the cluster report; None when there is none here."""
        hostname, pid = key
        if hostname != socket.gethostname() or not host.get("watcher") or not host.get("directory"):
            return None
        deadline = time.monotonic() + WATCHER_WAIT_SECONDS
        while _running(host["watcher"]) and time.monotonic() < deadline:
            time.sleep(0.05)
        if _running(host["watcher"]) or not os.path.isfile(os.path.join(host["directory"], "index.html")):
            return None
        from . import _cluster_report

        directory = _cluster_report.worker_directory(self.output_path, hostname, pid)
        os.rmdir(directory)
        shutil.move(host["directory"], directory)
        workers = sorted(host["workers"].values(), key=lambda w: w["address"])
        _cluster_report.write_worker_info(directory, hostname, pid, workers, "checkpoint")
        return directory

    def finish(self):
        from . import _cluster_report

        if self.plugin_registered:
            try:
                self.client.unregister_worker_plugin(_JobStarter.name, nanny=True)
            except Exception:
                pass  # the plugin only starts jobs; the finish below ends them
        info = self._workers()
        probe = self._run(_identity_and_profiled, list(info), info)
        # Joined during the block: their nanny plugin started the job.
        self._note(info, {a: dict(r, started=True) for a, r in probe.items()
                          if isinstance(r, dict) and r.get("profiled") and r.get("in_job") == self.job_id})
        alive = {}
        for address, result in probe.items():
            if isinstance(result, dict):
                alive.setdefault((result["hostname"], result["pid"]), address)
        reports, failed, directories = [], [], []
        for key, host in sorted(self.hosts.items()):
            if not host["started"]:
                failed.append("Worker %s: the job did not start: %s" % (_addresses(host), host["error"]))
                continue
            if key not in alive:
                rescued = self._checkpoint_report(key, host)
                if rescued is not None:
                    directories.append(rescued)
                failed.append("Worker %s (host %s, pid %d) died during the job; %s" % (
                    _addresses(host), key[0], key[1], _checkpoint_words(rescued, host)))
                continue
            if _is_local({"hostname": key[0], "pid": key[1]}):
                result = _host_finish(self.job_id)
            else:
                result = self._run(_host_finish, [alive[key]], info).get(alive[key])
            if isinstance(result, BaseException) or not isinstance(result, dict):
                failed.append("Worker %s (host %s, pid %d) died at the end of the job: %s"
                              % (_addresses(host), key[0], key[1], result))
            elif result.get("error"):
                failed.append("Worker %s: no report (%s)" % (_addresses(host), result["error"]))
            else:
                reports.append((key, host, result))
        for (hostname, pid), host, result in reports:
            workers = sorted(host["workers"].values(), key=lambda w: w["address"])
            directory = _cluster_report.worker_directory(self.output_path, hostname, pid)
            if "stored" in result:
                stored = result["stored"]
                try:
                    _fetch_stored(stored, directory)
                except Exception as e:
                    failed.append("Worker %s: its report is stored with the service but could not be fetched (%s); "
                                  "vantelo fetch %s %s DIR" % (_addresses(host), e, stored["download_key"],
                                                               stored["decryption_key"]))
                    shutil.rmtree(directory, ignore_errors=True)
                    continue
                via = "storage"
            else:
                _cluster_report.write_files(directory, result["files"])
                via = "scheduler"
            _cluster_report.write_worker_info(directory, hostname, pid, workers, via)
            directories.append(directory)
        self.notices.extend(failed)
        if self.unprofiled:
            self.notices.append("Not profiled, skipped: %s" % ", ".join(sorted(self.unprofiled)))
        page = _cluster_report.build(self.output_path, directories, self.job_id, self.notices)
        _warn("Cluster report: %s" % page)
        for line in failed:
            _warn(line)
        return page


def _running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    # A zombie has ended: the watcher's own parent has yet to reap it.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def _checkpoint_words(rescued, host):
    if rescued is not None:
        return "its report is the one its launcher wrote from the last checkpoint"
    if host.get("watcher") and host.get("directory"):
        return "a report from its last checkpoint, if its launcher could write one, is in %s on its host" % (
            host["directory"])
    return "it left no report (start workers with VANTELO_WATCH=1 to keep a checkpoint of a running job)"


def _fetch_stored(stored, directory):
    from . import _fetch

    server = stored["server"] or os.environ.get("VANTELO_SERVER") or _fetch.DEFAULT_SERVER
    _fetch.fetch(server, stored["download_key"], stored["decryption_key"], directory,
                 _fetch.DEFAULT_MAX_UNPACKED_BYTES)


def _identity_and_profiled(job_id):
    out = _identity()
    out["profiled"] = "__VANTELO_LOADED_LIBRARY" in os.environ
    out["in_job"] = job_id if job_id in _HOSTED else None
    out["directory"] = _HOSTED.get(job_id)
    return out


def _local_result(result):
    return isinstance(result, dict) and result.get("profiled") and _is_local(result)


def _addresses(host):
    return ", ".join(sorted(host["workers"]))


@contextlib.contextmanager
def profile_cluster(client, job_id, output_path):
    """Profile the body of a ``with`` block on every profiled worker of
    ``client``'s cluster as one job, and write one cluster report into
    ``output_path``::

        with profile_cluster(client, job_id="nightly-etl", output_path="reports/etl"):
            df.groupby(...).agg(...).compute()
    """
    job = ClusterJob(client, job_id, output_path)
    job.start()
    try:
        yield job
    finally:
        job.finish()
