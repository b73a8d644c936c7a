"""The report shows the program, not the profiler: the program's first frame
is the root of its stacks, and the profiler's own Python code (the launcher,
the end of the job at exit, the exception hand-over) is in no graph, profile
file, speedscope file or timeline."""

import re
import signal

import pytest

# Work in the module, in an exit handler and, with --interrupt, in the
# program's own exception hook reached by a KeyboardInterrupt at the end.
PROGRAM = """\
import atexit, sys, time

def spin(seconds):
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass

def at_exit_work():
    global kept_at_exit
    kept_at_exit = bytearray(24 * 1024 * 1024)
    spin(0.5)

def hook(exc_type, value, tb):
    spin(0.5)
    sys.__excepthook__(exc_type, value, tb)

atexit.register(at_exit_work)
data = bytearray(16 * 1024 * 1024)
spin(0.5)
if "--interrupt" in sys.argv:
    sys.excepthook = hook
    raise KeyboardInterrupt
"""

PROFILER_FRAME = re.compile(
    r"vantelo/(_bootstrap|api|_watcher|_cli|_summary|_child_site/sitecustomize)\.py|__magic_vantelo_profile|"
    r"exec\(code, namespace\)"
)


def report_texts(out):
    """name -> text of every profile, graph, speedscope file and timeline."""
    texts = {}
    for path in out.rglob("*"):
        if path.suffix in (".prof", ".svg", ".json") and path.is_file():
            texts[str(path.relative_to(out))] = path.read_text()
    return texts


def root_functions(prof_text):
    """The function of the outermost frame of each stack of a .prof file."""
    roots = set()
    for line in prof_text.splitlines():
        if line.startswith("No "):
            continue
        first = line.rsplit(" ", 1)[0].split(";", 1)[0]
        match = re.fullmatch(r".*:\d+ \((.*)\)", first)
        assert match, line
        roots.add(match.group(1))
    return roots


@pytest.mark.parametrize(
    "form, interrupt",
    [("script", False), ("script", True), ("module", False), ("code", True)],
)
def test_the_program_is_the_root_of_its_stacks_and_the_profiler_is_nowhere(interp, write_script, tmp_path, form,
                                                                           interrupt):
    out = tmp_path / "report"
    if form == "script":
        target = [str(write_script(PROGRAM))]
    elif form == "module":
        write_script(PROGRAM, name="progmod.py")
        target = ["-m", "progmod"]
    else:
        target = ["-c", PROGRAM]
    args = ["--interrupt"] if interrupt else []
    r = interp.run(["-m", "vantelo", "run", "-o", str(out)] + target + args)
    assert r.returncode == (-signal.SIGINT if interrupt else 0), r.stderr
    if interrupt:
        assert "KeyboardInterrupt" in r.stderr

    texts = report_texts(out)
    assert "peak-memory.prof" in texts and "performance.prof" in texts
    assert any(name.endswith(".speedscope.json") for name in texts)
    assert any(name.startswith("performance/") and name.endswith(".svg") for name in texts), sorted(texts)
    for name, text in texts.items():
        found = PROFILER_FRAME.search(text)
        assert found is None, (name, text[max(0, found.start() - 300) : found.end() + 100])

    # The module's stacks start at the module; the exit handler and the
    # exception hook, called by the interpreter, are roots of their own and
    # are still shown: they are the program's work.
    expected = {"<module>", "at_exit_work"} | ({"hook"} if interrupt else set())
    for prof in ("performance.prof", "peak-memory.prof"):
        roots = root_functions(texts[prof])
        assert roots <= expected, (prof, roots)
    assert root_functions(texts["performance.prof"]) == expected
    assert root_functions(texts["peak-memory.prof"]) == {"<module>", "at_exit_work"}
