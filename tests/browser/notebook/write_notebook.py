"""Writes the notebook the inline-report check opens: a cell profiled with
``%%vantelo --inline`` on the profiled kernel, executed through nbclient,
saved, and exported by ``nbconvert --to html``, as a user would share it.

Usage: python3 write_notebook.py OUT_DIR  (writes OUT_DIR/notebook.ipynb and
OUT_DIR/notebook.html; the report lands in OUT_DIR/work/report)."""

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import notebooks  # noqa: E402

DEFINITIONS = """\
import time

def load():
    return bytearray(50 << 20)

def spin(seconds):
    end = time.time() + seconds
    while time.time() < end:
        sum(range(1000))
"""


def main(out):
    out = Path(out).resolve()
    work = out / "work"
    work.mkdir(parents=True, exist_ok=True)
    python = "/usr/bin/python3"
    why = notebooks.missing_packages(python)
    if why:
        sys.exit("write_notebook.py: %s" % why)
    # The kernel keeps VANTELO_LIBRARY, the build run.sh names.
    env = {k: v for k, v in os.environ.items()
           if k == "VANTELO_LIBRARY" or not k.startswith(("VANTELO_", "__VANTELO"))}
    env["PYTHONPATH"] = str(ROOT / "python")
    r = notebooks.install_kernel(python, env, out / "jupyter")
    if r.returncode != 0:
        sys.exit("write_notebook.py: kernel install failed: %s" % r.stderr)
    cells = ["%load_ext vantelo", DEFINITIONS,
             "%%vantelo --inline --job-id inline -o report\ndata = load()\nspin(0.5)\ndel data"]
    nb = notebooks.execute(cells, "vantelo", work, env, out / "jupyter")
    errors = [o for cell in nb.cells for o in cell.outputs if o.output_type == "error"]
    if errors:
        sys.exit("write_notebook.py: a cell failed: %s" % errors)
    import nbformat

    nbformat.write(nb, str(out / "notebook.ipynb"))
    subprocess.run([sys.executable, "-m", "nbconvert", "--to", "html", str(out / "notebook.ipynb")], check=True,
                   capture_output=True)


if __name__ == "__main__":
    main(sys.argv[1])
