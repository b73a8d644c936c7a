"""Running notebooks on a real kernel for the notebook tests (and the
browser check of the inline report): the profiled kernel installed with
``vantelo kernel install`` into a Jupyter data directory of the test's own,
and cells executed through nbclient, as Jupyter runs them.

Needs nbclient and nbformat in the interpreter running this, and IPython
with ipykernel in the kernel's interpreter."""

import os
import subprocess

# A cell with this tag is interrupted (the kernel's interrupt button, as
# nbclient presses it on a timeout) after INTERRUPT_AFTER seconds.
INTERRUPT_TAG = "interrupt"
INTERRUPT_AFTER = 3


def missing_packages(python):
    """Why notebooks cannot run here, or None: the packages missing from
    this interpreter (the client) or from ``python`` (the kernel's)."""
    try:
        import nbclient  # noqa: F401
        import nbformat  # noqa: F401
    except ImportError as e:
        return "no nbclient/nbformat for the tests' interpreter (Debian: python3-nbclient, python3-nbformat): %s" % e
    probe = subprocess.run([python, "-c", "import IPython, ipykernel, jupyter_client"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "no IPython kernel for %s (Debian: python3-ipykernel, python3-jupyter-client): %s" % (
            python, probe.stderr.strip().splitlines()[-1:])
    return None


def install_kernel(python, env, data_dir):
    """``vantelo kernel install --user`` into ``data_dir``; returns the
    completed process."""
    env = dict(env, JUPYTER_DATA_DIR=str(data_dir))
    return subprocess.run([python, "-m", "vantelo", "kernel", "install", "--user"], capture_output=True, text=True,
                          env=env, timeout=60)


def execute(sources, kernel_name, cwd, env, data_dir, timeout=120):
    """Runs a notebook of code cells (each a source text, or (source, tags))
    on the kernel ``kernel_name`` in ``cwd``, errors allowed; returns the
    executed notebook."""
    import nbclient
    import nbformat

    cells = []
    for source in sources:
        text, tags = source if isinstance(source, tuple) else (source, [])
        cells.append(nbformat.v4.new_code_cell(text, metadata={"tags": list(tags)}))
    nb = nbformat.v4.new_notebook(cells=cells)
    client = nbclient.NotebookClient(
        nb,
        kernel_name=kernel_name,
        allow_errors=True,
        interrupt_on_timeout=True,
        timeout_func=lambda cell: INTERRUPT_AFTER if INTERRUPT_TAG in cell.metadata.get("tags", []) else timeout,
        resources={"metadata": {"path": str(cwd)}},
    )
    # The client finds the kernel spec through the environment of this
    # process; the kernel gets env.
    saved = os.environ.get("JUPYTER_DATA_DIR")
    os.environ["JUPYTER_DATA_DIR"] = str(data_dir)
    try:
        client.execute(env=dict(env, JUPYTER_DATA_DIR=str(data_dir)))
    finally:
        if saved is None:
            del os.environ["JUPYTER_DATA_DIR"]
        else:
            os.environ["JUPYTER_DATA_DIR"] = saved
    return nb


class Outputs:
    """What a cell showed: its standard output and error, the text of its
    displays and of its result, its HTML displays, and its error."""

    def __init__(self, cell):
        self.stdout = self.stderr = ""
        self.displays, self.html, self.results = [], [], []
        self.error = None
        for out in cell.outputs:
            if out.output_type == "stream":
                if out.name == "stdout":
                    self.stdout += out.text
                else:
                    self.stderr += out.text
            elif out.output_type == "display_data":
                self.displays.append(out.data.get("text/plain", ""))
                self.html.append(out.data.get("text/html", ""))
            elif out.output_type == "execute_result":
                self.results.append(out.data.get("text/plain", ""))
            elif out.output_type == "error":
                self.error = out

    def __repr__(self):
        return "Outputs(stdout=%r, stderr=%r, displays=%r, results=%r, error=%r)" % (
            self.stdout, self.stderr, self.displays, self.results,
            self.error and (self.error.ename, self.error.evalue))
