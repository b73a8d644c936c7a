"""The cluster report: one page over the reports of a job's workers.

Written by ``vantelo.dask.profile_cluster`` and by ``vantelo merge OUT
REPORT_DIR...``, which builds the same page from reports gathered by hand.
``OUT/workers/<host>-<pid>/`` holds each worker's own report, whole (its
page, its peak-memory flamegraph, its timelines); ``worker.json`` beside it
says which Dask workers ran in that process (their addresses, pids and
``memory_limit``), when the report came from ``profile_cluster``.

``OUT/index.html`` lists every worker (address, host, pid, peak memory and
when, its memory limits from Dask and from its cgroup, its CPU time), the
one that came closest to a limit first; then the runtime flamegraph of the
whole cluster, one root per worker, and each worker's timelines under a
heading of its own. ``OUT/summary.json`` holds the same list (see
``docs/summary-json.md``).
"""

import html
import json
import os
import re
import shutil
import sys

from . import _compare, _summary

WORKERS_DIR = "workers"
WORKER_JSON = "worker.json"
RUNTIME_PROF = "performance.prof"
FORMAT = 1


def _slug(text):
    return re.sub(r"[^A-Za-z0-9_.-]+", "_", text).strip("_") or "worker"


def worker_directory(out, hostname, pid):
    """A fresh directory for the report of host process ``pid``."""
    directory = os.path.join(out, WORKERS_DIR, "%s-%d" % (_slug(hostname), pid))
    if os.path.isdir(directory):
        shutil.rmtree(directory)
    os.makedirs(directory)
    return directory


def write_files(directory, files):
    """Writes a report's ``files`` ({relative path: bytes}) into ``directory``."""
    for name, data in files.items():
        path = os.path.normpath(os.path.join(directory, name))
        if not path.startswith(directory + os.sep):
            continue  # a name that climbs out of the report is not one of ours
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def write_worker_info(directory, hostname, pid, workers, via):
    """``worker.json``: the Dask workers the report covers, and how it came
    (``via``: "scheduler" or "storage")."""
    keep = ("address", "name", "host", "pid", "nanny", "memory_limit")
    info = {"hostname": hostname, "pid": pid, "via": via, "workers": [{k: w.get(k) for k in keep} for w in workers]}
    with open(os.path.join(directory, WORKER_JSON), "w", encoding="utf-8") as f:
        json.dump(info, f, indent=1)


def _read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
    except (OSError, ValueError):
        return None
    return value if isinstance(value, dict) else None


# The job's own process heads its timelines: "Process 10830 — python3 -m ...";
# a job without children has only its threads, the main one's id its pid.
_OWN_PROCESS = re.compile(r'<h4 class="timeline-headline">Process (\d+) '
                          r'|<h5 class="timeline-headline">Thread (\d+) \(MainThread\)')
_TIMELINE_SECTION = re.compile(r"<h2>Runtime performance: per-thread timeline</h2>(.*?)(?=<h2>|\Z)", re.S)
_TIMELINE_ITEM = re.compile(
    r'<h[45] class="timeline-headline"[^>]*>.*?</h[45]>'
    r'|<object data="performance/[^"]+" type="image/svg\+xml"[^>]*></object>'
    r'|<img src="performance/[^"]+"[^>]*>',
    re.S,
)


def _timeline_items(page):
    section = _TIMELINE_SECTION.search(page)
    return _TIMELINE_ITEM.findall(section.group(1)) if section else []


class Worker:
    """One worker's report as the cluster page shows it."""

    def __init__(self, directory):
        self.directory = directory
        self.summary = _summary.read_summary(directory)
        if self.summary is None:
            raise _compare.CompareError("%s: not a report (no readable summary.json)" % directory)
        self.info = _read_json(os.path.join(directory, WORKER_JSON)) or {}
        try:
            with open(os.path.join(directory, "index.html"), encoding="utf-8", errors="replace") as f:
                page = f.read()
        except OSError:
            page = ""
        self.timelines = _timeline_items(page)
        own = _OWN_PROCESS.search(page)
        self.pid = self.info.get("pid") or (int(own.group(1) or own.group(2)) if own else None)
        self.hostname = self.info.get("hostname") or (self.summary.get("host") or {}).get("name")
        self.dask = self.info.get("workers") or []
        self.addresses = [w["address"] for w in self.dask if w.get("address")]
        self.worker_pids = [w["pid"] for w in self.dask if w.get("pid")]
        peak = self.summary.get("peak_memory") or {}
        self.peak_bytes = peak.get("bytes") or 0
        self.peak_text = peak.get("text") or "-"
        self.peak_at = peak.get("at_seconds")
        self.cgroup_limit = (self.summary.get("memory_limit") or {}).get("bytes")
        limits = [w.get("memory_limit") for w in self.dask]
        # The host's process tree holds every worker it runs: their limits add up.
        self.dask_limit = sum(limits) if limits and all(limits) else None
        self.runtime = self._stacks(RUNTIME_PROF)
        cpu = self._stacks(_compare.TIME_PROF)
        # The CPU time the Python threads of the host and its children used,
        # as sampled: the report's own CPU figure counts only the processes
        # it waited for, and a nanny never waits for its worker.
        self.cpu_seconds = sum(amount for _, amount in cpu) / 1e6 if cpu is not None else None

    def _stacks(self, name):
        path = os.path.join(self.directory, name)
        return _compare._read_prof(path) if os.path.isfile(path) else None

    def limit_share(self):
        """Peak over the nearest limit; None without one."""
        limits = [x for x in (self.dask_limit, self.cgroup_limit) if x]
        return self.peak_bytes / min(limits) if limits and self.peak_bytes else None

    def label(self):
        who = ", ".join(self.addresses) or os.path.basename(self.directory.rstrip("/"))
        return "Worker %s (host %s, pid %s)" % (who, self.hostname, self.pid)

    def relative(self, out):
        return os.path.relpath(self.directory, out)

    def entry(self, out):
        """The worker's row of summary.json."""
        return {
            "addresses": self.addresses,
            "host": self.hostname,
            "pid": self.pid,
            "worker_pids": self.worker_pids,
            "report": self.relative(out),
            "peak_memory": {"bytes": self.peak_bytes, "text": self.peak_text, "at_seconds": self.peak_at},
            "memory_limit": {"dask_bytes": self.dask_limit, "cgroup_bytes": self.cgroup_limit,
                             "peak_share": self.limit_share()},
            "cpu_seconds": self.cpu_seconds,
            "wall_seconds": self.summary.get("wall_seconds"),
            "via": self.info.get("via"),
        }


def _order(workers):
    """Closest to a limit first; then by peak; those without a limit last."""
    return sorted(workers, key=lambda w: (w.limit_share() is None, -(w.limit_share() or 0), -w.peak_bytes))


def _mib(value):
    return "%.1f MiB" % (value / 1048576.0) if value else "-"


def _short_frames(worker):
    """The worker's runtime stacks with each Python frame as the report
    shows it, "function (file:line)", the file relative to its roots."""
    stacks = worker.runtime or []
    matches = [[_compare._FRAME.match(f) for f in frames] for frames, _ in stacks]
    roots = [r for r in worker.summary.get("path_roots", []) if isinstance(r, str)]
    names = _compare.relative_names({m.group(1) for ms in matches for m in ms if m}, roots)
    for (frames, amount), ms in zip(stacks, matches):
        yield [("%s (%s:%s)" % (m.group(3), names[m.group(1)], m.group(2)) if m else f)
               for f, m in zip(frames, ms)], amount


def _runtime_tree(workers):
    root = {"n": "all workers", "v": 0, "c": {}}
    for w in workers:
        for frames, amount in _short_frames(w):
            node = root
            node["v"] += amount
            for name in [w.label()] + frames:
                node = node["c"].setdefault(name, {"n": name, "v": 0, "c": {}})
                node["v"] += amount

    def finish(node):
        node["c"] = sorted((finish(c) for c in node["c"].values()), key=lambda c: -c["v"])
        return node

    return finish(root)


_PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Cluster report: %(job)s</title>
<style>
body { font: 14px sans-serif; margin: 16px; }
table { border-collapse: collapse; }
td, th { border: 1px solid #ccc; padding: 3px 8px; text-align: left; }
.notice { background: #fff3cd; padding: 6px 10px; border: 1px solid #e0c060; margin: 4px 0; }
.graph { position: relative; border: 1px solid #ccc; margin-bottom: 24px; }
.frame { position: absolute; height: 17px; box-sizing: border-box; border: 1px solid #fff; overflow: hidden;
         white-space: nowrap; font: 11px monospace; line-height: 15px; padding-left: 2px; cursor: pointer; }
.worker-timelines { border-top: 2px solid #888; margin-top: 24px; }
/* As in each worker's own page: a timeline scrolls within its box. */
.svg-container { max-height: 360px; resize: vertical; overflow-y: scroll; height: fit-content; }
</style>
</head>
<body>
<h1>Cluster report: %(job)s</h1>
%(notices)s
<h2>Workers</h2>
<table id="workers">
<tr><th>Worker</th><th>Host</th><th>Pid</th><th>Peak memory</th><th>Peak at</th><th>Limit (Dask)</th>
<th>Limit (cgroup)</th><th>Peak of nearest limit</th><th>CPU time</th><th>Report</th></tr>
%(rows)s
</table>
<h2>Runtime performance: combined flamegraph</h2>
<p>One root per worker; widths are the 47 ms samples of every thread. Click a frame to zoom.
<button id="reset">Reset zoom</button></p>
<div class="graph" id="runtime-graph"></div>
<h2>Runtime performance: per-thread timeline</h2>
%(timelines)s
<script id="data" type="application/json">%(data)s</script>
<script>
(function () {
  var root = JSON.parse(document.getElementById("data").textContent);
  var box = document.getElementById("runtime-graph");
  var ROW = 18;
  function depth(node) {
    var d = 0;
    node.c.forEach(function (c) { d = Math.max(d, depth(c)); });
    return d + 1;
  }
  function hue(name) {
    var h = 0;
    for (var i = 0; i < name.length; i++) h = (h * 31 + name.charCodeAt(i)) %% 360;
    return "hsl(" + (h %% 50 + 10) + ",80%%,70%%)";
  }
  function draw(top) {
    box.textContent = "";
    var width = box.clientWidth;
    box.style.height = (depth(top) * ROW + 2) + "px";
    if (top.v <= 0) { box.textContent = "No runtime samples."; return; }
    function place(node, x, level) {
      var w = node.v / top.v * width;
      if (w < 0.5) return;
      var div = document.createElement("div");
      div.className = "frame";
      div.style.left = x + "px";
      div.style.top = (level * ROW) + "px";
      div.style.width = w + "px";
      div.style.background = hue(node.n);
      div.title = node.n + "\\n" + node.v + " samples (" + (100 * node.v / root.v).toFixed(1) + "%%)";
      if (w > 30) div.textContent = node.n;
      div.addEventListener("click", function () { draw(node); });
      box.appendChild(div);
      var cx = x;
      node.c.forEach(function (c) { place(c, cx, level + 1); cx += c.v / top.v * width; });
    }
    place(top, 0, 0);
  }
  document.getElementById("reset").addEventListener("click", function () { draw(root); });
  draw(root);
})();
</script>
</body>
</html>
"""

_ITEM_PATH = re.compile(r'((?:data|src)=")(performance/[^"]+")')


def _row(w, out):
    share = w.limit_share()
    report = html.escape(w.relative(out))
    return "<tr>%s</tr>" % "".join(
        "<td>%s</td>" % cell
        for cell in (
            html.escape(", ".join(w.addresses) or "-"),
            html.escape(str(w.hostname)),
            html.escape(" / ".join(str(p) for p in [w.pid] + [p for p in w.worker_pids if p != w.pid])),
            html.escape(w.peak_text),
            "%.2f s" % w.peak_at if w.peak_at is not None else "-",
            _mib(w.dask_limit),
            _mib(w.cgroup_limit),
            "%.0f%%" % (100 * share) if share is not None else "-",
            _summary.format_seconds(w.cpu_seconds) if w.cpu_seconds is not None else "-",
            '<a href="%s/peak-memory.svg">peak-memory flamegraph</a> · <a href="%s/index.html">full report</a>'
            % (report, report),
        )
    )


def _timelines(w, out):
    prefix = w.relative(out) + "/"
    items = [_ITEM_PATH.sub(lambda m: m.group(1) + html.escape(prefix) + m.group(2), item) for item in w.timelines]
    return '<div class="worker-timelines">\n<h3 class="worker-headline">%s</h3>\n%s\n</div>' % (
        html.escape(w.label()), "\n".join(items) or "<p>No timelines in this report.</p>")


def build(out, directories, job_id=None, notices=()):
    """Writes ``out/index.html`` and ``out/summary.json`` over the reports in
    ``directories``; returns the page's path."""
    workers = _order([Worker(d) for d in directories])
    if job_id is None:
        ids = sorted({w.summary.get("job_id") for w in workers if w.summary.get("job_id")})
        job_id = ", ".join(ids) or "unknown"
    notices = list(notices)
    page = _PAGE % {
        "job": html.escape(job_id),
        "notices": "\n".join('<p class="notice">%s</p>' % html.escape(n) for n in notices),
        "rows": "\n".join(_row(w, out) for w in workers) or '<tr><td colspan="10">No worker reports.</td></tr>',
        "timelines": "\n".join(_timelines(w, out) for w in workers),
        "data": json.dumps(_runtime_tree(workers), separators=(",", ":")).replace("</", "<\\/"),
    }
    os.makedirs(out, exist_ok=True)
    summary = {"format": FORMAT, "kind": "cluster", "job_id": job_id, "notices": notices,
               "workers": [w.entry(out) for w in workers]}
    with open(os.path.join(out, _summary.SUMMARY_JSON), "w", encoding="utf-8") as f:
        json.dump(summary, f, indent=1)
    path = os.path.join(out, "index.html")
    with open(path, "w", encoding="utf-8") as f:
        f.write(page)
    return path


def merge(argv):
    """``vantelo merge OUT REPORT_DIR...``; returns the exit status."""
    if len(argv) < 2 or any(a.startswith("-") for a in argv):
        sys.stderr.write("usage: vantelo merge OUT REPORT_DIR...\n")
        return _compare.EXIT_BAD_INPUT
    out, sources = os.path.abspath(argv[0]), [os.path.abspath(a) for a in argv[1:]]
    target_root = os.path.join(out, WORKERS_DIR)
    directories = []
    try:
        for source in sources:
            if not os.path.isdir(source):
                raise _compare.CompareError("%s: not a report directory" % source)
            Worker(source)  # refuse a directory that is no report before copying anything
            if os.path.dirname(source) == target_root:
                directories.append(source)
                continue
            name = _slug(os.path.basename(source))
            target = os.path.join(target_root, name)
            n = 1
            while os.path.exists(target) or target in directories:
                n += 1
                target = os.path.join(target_root, "%s-%d" % (name, n))
            shutil.copytree(source, target)
            directories.append(target)
        page = build(out, directories)
    except (_compare.CompareError, OSError) as e:
        sys.stderr.write("vantelo merge: error: %s\n" % e)
        return _compare.EXIT_BAD_INPUT
    print("Cluster report: %s" % page)
    return 0


def main(argv):
    sys.exit(merge(argv))
