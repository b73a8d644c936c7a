"""``python -m vantelo fetch``: download a stored report, decrypt it and
unpack it into a directory.

The archive comes from outside, so it is treated as hostile: the download
and the unpacked content are both bounded (``--max-unpacked-bytes``), and the
unpacking is the hardened extraction of the ``vantelo-unpack`` tool (no
path may leave the directory, no symbolic link is followed). Any failure is
one line on standard error and exit status 2.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request

from . import _library

# Keep in step with DEFAULT_SERVER_URL of the library's configuration.
DEFAULT_SERVER = "https://api.vantelo.dev"
DEFAULT_MAX_UNPACKED_BYTES = 1 << 30
EXIT_FAILURE = 2


class FetchError(Exception):
    pass


def _download(url, destination, limit, timeout):
    request = urllib.request.Request(url, headers={"Accept": "application/octet-stream"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            total = 0
            while True:
                chunk = response.read(1 << 20)
                if not chunk:
                    break
                total += len(chunk)
                if total > limit:
                    raise FetchError("the archive is larger than %d bytes (--max-unpacked-bytes)" % limit)
                destination.write(chunk)
    except urllib.error.HTTPError as e:
        if e.code == 404:
            raise FetchError("no report is stored under that download key") from None
        raise FetchError("the storage service answered HTTP %d" % e.code) from None
    except (urllib.error.URLError, OSError) as e:
        reason = getattr(e, "reason", e)
        raise FetchError("cannot reach the storage service at %s: %s" % (url, reason)) from None
    if total == 0:
        raise FetchError("the storage service sent an empty archive")


def fetch(server, download_key, decryption_key, directory, max_bytes, timeout=600):
    if not download_key or "/" in download_key or download_key in (".", ".."):
        raise FetchError("not a download key: %r" % download_key)
    tool = _library.unpack_tool_path()
    url = server + "/v1/reports/" + urllib.parse.quote(download_key, safe="")
    with tempfile.NamedTemporaryFile(prefix="vantelo-fetch-", suffix=".orv1") as archive:
        _download(url, archive, max_bytes, timeout)
        archive.flush()
        # The key goes through standard input, not the command line.
        done = subprocess.run(
            [str(tool), "--max-unpacked-bytes", str(max_bytes), archive.name, "-", directory],
            input=decryption_key.strip() + "\n", capture_output=True, text=True,
        )
    if done.returncode != 0:
        lines = done.stderr.strip().splitlines()
        reason = lines[-1] if lines else "status %d" % done.returncode
        if reason.startswith("vantelo-unpack: "):
            reason = reason[len("vantelo-unpack: "):]
        if reason.startswith("decryption failure"):
            reason += " (wrong decryption key, or a damaged archive)"
        raise FetchError("cannot unpack the report: %s" % reason)
    return done.stdout.strip()


# fetch's own options, and whether each takes a value.
_OPTIONS = {"--server": True, "--max-unpacked-bytes": True, "-h": False, "--help": False}


def _keys_as_given(argv):
    """argv with fetch's own options first, then "--" and the rest: a
    download or decryption key may begin with "-", which argparse would
    take for an option."""
    options, rest = [], []
    i = 0
    while i < len(argv):
        arg = argv[i]
        name = arg.split("=", 1)[0]
        if arg == "--":
            rest.extend(argv[i + 1 :])
            break
        if name in _OPTIONS:
            takes = _OPTIONS[name] and "=" not in arg
            options.extend(argv[i : i + 2] if takes else [arg])
            i += 2 if takes else 1
        else:
            rest.append(arg)
            i += 1
    return options + ["--"] + rest


def main(argv):
    p = argparse.ArgumentParser(prog="python -m vantelo fetch",
                                description="Download a stored report, decrypt it and unpack it into DIR.")
    p.add_argument("--server", metavar="URL",
                   help="storage service base URL (default: $VANTELO_SERVER, else %s)" % DEFAULT_SERVER)
    p.add_argument("--max-unpacked-bytes", type=int, default=DEFAULT_MAX_UNPACKED_BYTES, metavar="N",
                   help="stop if the archive or its content would pass N bytes (default 1 GiB)")
    p.add_argument("download_key")
    p.add_argument("decryption_key")
    p.add_argument("directory", metavar="DIR")
    args = p.parse_args(_keys_as_given(argv))
    server = (args.server or os.environ.get("VANTELO_SERVER") or DEFAULT_SERVER)
    try:
        print(fetch(server, args.download_key, args.decryption_key, args.directory, args.max_unpacked_bytes))
    except (FetchError, _library.LibraryNotFound) as e:
        sys.stderr.write("vantelo: error: %s\n" % e)
        sys.exit(EXIT_FAILURE)
