"""Installing the checkout as people install profilers: pip, into a fresh
virtual environment, with the library built by CMake inside pip. The one
build makes a wheel from a read-only copy of the checkout, as a team would
build it once for all its machines; the wheel and the checkout itself are
then installed into fresh environments, the second reusing the first's
CMake build."""

import os
import re
import subprocess
import time

import pytest
from conftest import ROOT

PROGRAM = """
import os, sys
block = bytearray(40 * 1024 * 1024)
print(sys.argv[1:], os.environ["__VANTELO_LOADED_LIBRARY"])
sys.exit(7)
"""

STAGES = ("configuring the build of the library", "compiling the library", "compiled in", "added libvantelo.so")


def _tree(root):
    """Every directory and file below ROOT with its modification time."""
    return {
        os.path.relpath(os.path.join(d, f), root): os.stat(os.path.join(d, f)).st_mtime_ns
        for d, dirs, files in os.walk(root)
        for f in dirs + files
    }


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """(wheel, read-only source copy, environment, pip's output)."""
    tmp = tmp_path_factory.mktemp("install")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH" and "VANTELO" not in k}
    # The default CMake build directory, in a cache of this test's own: the
    # library really is built inside pip, and the second install finds it.
    env["XDG_CACHE_HOME"] = str(tmp / "cache")
    source = tmp / "src"
    listed = subprocess.run(["git", "ls-files", "-z", "-co", "--exclude-standard"], cwd=ROOT, check=True,
                            capture_output=True).stdout.decode().split("\0")  # fmt: skip
    source.mkdir()
    subprocess.run(["cp", "--parents", "-t", str(source)] + [f for f in listed if f and (ROOT / f).exists()],
                   cwd=ROOT, check=True)  # fmt: skip
    subprocess.run(["chmod", "-R", "a-w", str(source)], check=True)
    before = _tree(source)
    started = time.monotonic()
    pip = subprocess.run(
        ["/usr/bin/python3", "-m", "pip", "wheel", "-v", "--no-build-isolation", "--no-deps", "--no-index",
         "-w", str(tmp / "wheels"), str(source)],
        capture_output=True, text=True, env=env, cwd=tmp, timeout=1500,
    )  # fmt: skip
    assert pip.returncode == 0, pip.stdout[-3000:] + pip.stderr[-3000:]
    print("pip wheel took %.0f s" % (time.monotonic() - started))
    # Root ignores the missing write bits, so the tree is compared as well.
    assert _tree(source) == before
    (wheel,) = (tmp / "wheels").iterdir()
    yield wheel, source, env, pip.stderr  # where pip passes the build's output on
    subprocess.run(["chmod", "-R", "u+w", str(source)], check=True)


@pytest.mark.slow
def test_verbose_build_prints_each_stage_and_makes_a_wheel_for_this_interpreter(built):
    wheel, _, _, output = built
    lines = [line.strip() for line in output.splitlines() if line.strip().startswith("vantelo: ")]
    assert len(lines) == len(STAGES) and all(stage in line for stage, line in zip(STAGES, lines)), lines
    assert re.fullmatch(r"vantelo-[0-9.]+-cp311-cp311-linux_x86_64\.whl", wheel.name)


@pytest.mark.slow
@pytest.mark.parametrize("install_from", ["wheel", "read-only checkout"])
def test_installed_vantelo_command_works_anywhere(built, tmp_path, install_from):
    wheel, source, env, _ = built
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True, env=env)
    target = [str(wheel)] if install_from == "wheel" else ["-v", "--no-build-isolation", str(source)]
    pip = subprocess.run(
        [str(venv / "bin" / "pip"), "install", "--no-index"] + target,
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=1500,
    )  # fmt: skip
    assert pip.returncode == 0, pip.stdout[-3000:] + pip.stderr[-3000:]
    if install_from != "wheel":
        # The wheel's CMake build is found again: nothing is compiled twice.
        assert "vantelo: compiled in" in pip.stderr and "Building CXX" not in pip.stderr

    work = tmp_path / "elsewhere"
    work.mkdir()
    (work / "prog.py").write_text(PROGRAM)
    site = subprocess.run(
        [str(venv / "bin" / "python"), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        capture_output=True, text=True, env=env, check=True,
    ).stdout.strip()  # fmt: skip
    installed_library = os.path.join(site, "vantelo", "_libs", "cp311", "libvantelo.so")

    # The console script, and the module under an isolated interpreter (no
    # current directory, no PYTHONPATH: only the installed package).
    for command in ([str(venv / "bin" / "vantelo")], [str(venv / "bin" / "python"), "-I", "-m", "vantelo"]):
        r = subprocess.run(command + ["run", "prog.py", "x", "--y"], capture_output=True, text=True, env=env, cwd=work)
        assert r.returncode == 7, r.stderr
        assert r.stdout == "['x', '--y'] %s\n" % installed_library
        report = re.search(r"^=Vantelo= Report: (.*)/index.html$", r.stderr, re.M).group(1)
        assert os.path.dirname(report) == str(work / "vantelo-reports")
        assert os.path.isfile(os.path.join(report, "index.html"))
    version = subprocess.run([str(venv / "bin" / "vantelo"), "--version"], capture_output=True, text=True, env=env)
    init = (ROOT / "python" / "vantelo" / "__init__.py").read_text()
    assert '__version__ = "%s"' % version.stdout.split()[1] in init

    # `vantelo fetch` unpacks with the package's own tool.
    tool = subprocess.run(
        [str(venv / "bin" / "python"), "-I", "-c", "from vantelo import _library; print(_library.unpack_tool_path())"],
        capture_output=True, text=True, env=env, check=True, cwd=work,
    ).stdout.strip()  # fmt: skip
    assert tool == os.path.join(site, "vantelo", "_libs", "bin", "vantelo-unpack")
    usage = subprocess.run([tool], capture_output=True, text=True)
    assert (usage.returncode, usage.stderr.split(":")[0]) == (2, "usage")

    # The pytest plugin comes with the package (its pytest11 entry point),
    # and naming it with -p as well loads it once.
    (work / "test_limit.py").write_text(
        "import pytest\n\n@pytest.mark.vantelo_limit(memory='10 MiB')\n"
        "def test_big():\n    data = bytearray(40 << 20)\n"
    )
    for extra in ([], ["-p", "vantelo.pytest_plugin"]):
        r = subprocess.run([str(venv / "bin" / "python"), "-m", "pytest", "-p", "no:cacheprovider", "--vantelo",
                            "test_limit.py"] + extra, capture_output=True, text=True, env=env, cwd=work)  # fmt: skip
        assert r.returncode == 1, r.stdout + r.stderr
        assert "vantelo_limit: peak memory 4" in r.stdout and "test_limit.py:5 test_big" in r.stdout, r.stdout
