"""The launcher as the profiled program's parent.

Instead of replacing itself with the profiled interpreter, the launcher
starts it as a child, passes signals on to it, and waits. While the job
runs, the library keeps checkpoints of its report in two files of a private
directory of the launcher's (``__VANTELO_CHECKPOINT`` names them without
their ".0"/".1"), and empties them once the job's own report is written. A
whole checkpoint left when the program has ended means the program never
got to write its report (killed by a signal, ``os._exit``, a crash in native
code): the launcher then puts the report from the checkpoint into the output
directory, marked as such, and ends as the program ended.
"""

import _signal
import io
import os
import sys
import time

CHECKPOINT_ENV = "__VANTELO_CHECKPOINT"
WATCHER_ENV = "__VANTELO_WATCHER_PID"
CHECKPOINT_NAME = "checkpoint"
_INFO = "vantelo-checkpoint/info"
_OUTPUT = "vantelo-checkpoint/output"
# After the tar: magic, sequence number, tar length (little-endian).
_TRAILER_MAGIC = b"VANTELO-CKPT-V1\n"
_TRAILER = len(_TRAILER_MAGIC) + 16


def latest_checkpoint(path):
    """(sequence, tar bytes) of the newest whole checkpoint among PATH.0 and
    PATH.1, or None."""
    best = None
    for name in (path + ".0", path + ".1"):
        try:
            with open(name, "rb") as f:
                data = f.read()
        except OSError:
            continue
        if len(data) < _TRAILER or data[-_TRAILER : -16] != _TRAILER_MAGIC:
            continue
        sequence = int.from_bytes(data[-16:-8], "little")
        length = int.from_bytes(data[-8:], "little")
        if length != len(data) - _TRAILER:
            continue
        if best is None or sequence > best[0]:
            best = (sequence, data[:length])
    return best


def checkpoint_info(tar_bytes):
    """The checkpoint's own facts: seconds, peak_kb, create_output."""
    import tarfile

    with tarfile.open(fileobj=io.BytesIO(tar_bytes), mode="r:") as tar:
        return _parse_info(tar.extractfile(_INFO).read())


def _parse_info(data):
    return dict(line.split("=", 1) for line in data.decode().splitlines() if "=" in line)

# Passed on when a process sends them to the launcher. The terminal's own
# signals (Ctrl-C, Ctrl-\, a hang-up) reach the whole foreground process
# group, the program included, and are not passed on a second time.
# Signals come from the C module: the launcher runs on every job, and the
# ``signal`` module's enums (with the import of enum) cost it a few
# milliseconds for names it prints only for a killed job.
_FORWARDED = tuple(
    getattr(_signal, name) for name in ("SIGHUP", "SIGINT", "SIGQUIT", "SIGTERM", "SIGUSR1", "SIGUSR2")
)


def _say(line):
    sys.stderr.write("=Vantelo= %s\n" % line)


def _signal_name(signum):
    import signal

    try:
        return signal.Signals(signum).name
    except ValueError:
        return "signal %d" % signum


def run(executable, command, env):
    """Runs ``command`` with ``env`` as a watched child; does not return."""
    private = _private_directory()
    checkpoint = os.path.join(private, CHECKPOINT_NAME)
    for suffix in (".0", ".1"):
        os.close(os.open(checkpoint + suffix, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    env = dict(env)
    env[CHECKPOINT_ENV] = checkpoint
    # The program dies with the launcher if the launcher is killed outright.
    env[WATCHER_ENV] = str(os.getpid())
    watched = set(_FORWARDED) | {_signal.SIGCHLD}
    # Blocked before the child exists, so that none is missed; the child
    # gets the mask the launcher was started with.
    original_mask = _signal.pthread_sigmask(_signal.SIG_BLOCK, watched)
    from vantelo import _summary

    limit = _summary.memory_limit_bytes()  # the program's too: it runs in the same cgroup
    started = time.monotonic()
    try:
        pid = os.posix_spawn(executable, command, env, setsigmask=original_mask)
    except OSError as e:
        _remove(private)
        sys.stderr.write("vantelo: error: cannot start %s: %s\n" % (executable, e.strerror or e))
        sys.exit(2)
    status, usage = _wait(pid, watched)
    wall = time.monotonic() - started
    try:
        latest = latest_checkpoint(checkpoint)
        if latest is not None:
            _report_from_checkpoint(latest[1], status, wall, usage, limit)
    finally:
        _remove(private)
    _end_as(status, original_mask)


def _wait(pid, watched):
    while True:
        info = _signal.sigwaitinfo(watched)
        if info.si_signo == _signal.SIGCHLD:
            done, status, usage = os.wait4(pid, os.WNOHANG)
            if done == pid:
                return status, usage
            continue
        if info.si_code <= 0:  # sent by a process (kill, sigqueue), not by the terminal
            try:
                os.kill(pid, info.si_signo)
            except ProcessLookupError:
                pass


def _end_as(status, original_mask):
    """Exits with the child's status, or dies of the signal that killed it."""
    sys.stdout.flush()
    sys.stderr.flush()
    if os.WIFSIGNALED(status):
        signum = os.WTERMSIG(status)
        try:
            _signal.signal(signum, _signal.SIG_DFL)
        except (OSError, ValueError):
            pass  # SIGKILL's action is the default already
        try:
            _signal.pthread_sigmask(_signal.SIG_SETMASK, set(original_mask) - {signum})
            os.kill(os.getpid(), signum)
        except (OSError, ValueError):
            pass
        os._exit(128 + signum)  # a signal whose default is not to end the process
    os._exit(os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else os.WEXITSTATUS(status))


def _temporary_directories():
    """Where tempfile looks first: $TMPDIR, $TEMP, $TMP, then the usual
    places."""
    for name in ("TMPDIR", "TEMP", "TMP"):
        value = os.environ.get(name)
        if value:
            yield os.path.abspath(value)
    yield from ("/tmp", "/var/tmp", "/usr/tmp")


def _private_directory():
    """A new directory of the launcher's alone (mode 0700), as
    ``tempfile.mkdtemp(prefix="vantelo-watch-")`` makes it. tempfile itself
    only where these places fail: its import (shutil, random) costs the
    launcher several milliseconds of CPU time on every job."""
    for base in _temporary_directories():
        for _ in range(100):
            path = os.path.join(base, "vantelo-watch-" + os.urandom(6).hex())
            try:
                os.mkdir(path, 0o700)
                return path
            except FileExistsError:
                continue
            except OSError:
                break
    import tempfile

    return tempfile.mkdtemp(prefix="vantelo-watch-")


def _remove(directory):
    for name in os.listdir(directory):
        try:
            os.unlink(os.path.join(directory, name))
        except OSError:
            pass
    try:
        os.rmdir(directory)
    except OSError:
        pass


def _how_it_ended(status):
    if os.WIFSIGNALED(status):
        return "ended by %s" % _signal_name(os.WTERMSIG(status))
    return "ended with exit status %d" % os.WEXITSTATUS(status)


def _report_from_checkpoint(tar_bytes, status, wall, usage, limit):
    import tarfile
    from html import escape

    from vantelo import _summary

    with tarfile.open(fileobj=io.BytesIO(tar_bytes), mode="r:") as tar:
        members = tar.getmembers()
        by_name = {m.name: m for m in members}
        info = _parse_info(tar.extractfile(by_name[_INFO]).read())
        output = by_name.get(_OUTPUT)
        output = os.fsdecode(tar.extractfile(output).read()) if output is not None else None
        how = "%s after %.1f s; report from the checkpoint at %.1f s" % (
            _how_it_ended(status),
            wall,
            float(info.get("seconds", "0")),
        )
        _say("The program %s." % how)
        if output is None:
            _say("No local report was written (no output directory configured).")
            return
        try:
            _make_output_directory(output, info.get("create_output") == "1")
            for member in members:
                if member.name in (_INFO, _OUTPUT):
                    continue
                data = tar.extractfile(member).read()
                if member.name == "index.html":
                    data = _with_banner(data, "The program %s." % escape(how))
                elif member.name == _summary.SUMMARY_JSON:
                    data = _with_ending(data, status, wall, float(info.get("seconds", "0")))
                _write_file(output, member.name, data)
        except OSError as e:
            _say("Could not write the report from the checkpoint into %s: %s" % (output, e.strerror or e))
            return
    peak_kb = int(info.get("peak_kb", "0"))
    _say("Report: %s" % os.path.join(output, "index.html"))
    from vantelo.api import _format_mib

    _say(_summary.peak_line(_format_mib(peak_kb), output))
    try:
        # The program's whole life, as the launcher saw it end: the
        # checkpoint's figures stop at the checkpoint (summary.json keeps
        # both).
        lines = _summary.summary_lines(
            (0.0, 0.0, 0.0), (wall, usage.ru_utime, usage.ru_stime), peak_kb, output, limit, report_figures=False
        )
    except Exception:  # the summary is a courtesy: the report is written
        lines = []
    for line in lines:
        _say(line)


def _with_ending(data, status, wall, checkpoint_seconds):
    """summary.json of a checkpoint, with how the program ended: its figures
    are those of the checkpoint, a little before the end."""
    import json

    try:
        summary = json.loads(data.decode("utf-8"))
    except ValueError:
        return data
    summary["checkpoint"] = {
        "at_seconds": checkpoint_seconds,
        "program_ended": _how_it_ended(status),
        "after_seconds": wall,
    }
    return (json.dumps(summary, indent=2) + "\n").encode("utf-8")


def _make_output_directory(path, create):
    if create and not os.path.lexists(path):
        os.mkdir(path)
    if os.path.islink(path) or not os.path.isdir(path):
        raise OSError(0, "not a directory of its own")


def _write_file(directory, name, data):
    # Names come from our own checkpoint; still, nothing leaves the directory
    # and nothing is written through a link.
    parts = name.split("/")
    if name.startswith("/") or any(p in ("", ".", "..") for p in parts):
        raise OSError(0, "unexpected file name %r in the checkpoint" % name)
    for depth in range(1, len(parts)):
        sub = os.path.join(directory, *parts[:depth])
        if not os.path.isdir(sub) or os.path.islink(sub):
            os.mkdir(sub)
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0)
    fd = os.open(os.path.join(directory, name), flags, 0o644)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


_BANNER = (
    '<div id="vantelo-checkpoint-banner" style="background:#fff3cd;border:1px solid #d9a400;'
    'padding:8px 12px;margin:8px;font:14px sans-serif">%s</div>'
)


def _with_banner(page, text):
    banner = (_BANNER % text).encode()
    start = page.find(b"<body")
    end = page.find(b">", start) if start >= 0 else -1
    if end < 0:
        return banner + page
    return page[: end + 1] + banner + page[end + 1 :]
