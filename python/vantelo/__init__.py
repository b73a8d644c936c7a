"""Vantelo: find out where a Python batch job's memory and time went.

Start a program under the profiler with ``python -m vantelo run script.py``;
see ``vantelo.api`` for running several profiling jobs inside one process.
"""

# The one place the version is written: the build reads it for the library
# and its report, and the installer for the package's metadata.
__version__ = "2023.3.4"


def load_ipython_extension(ipython):
    """``%load_ext vantelo``: the ``%%vantelo`` cell magic (see
    ``vantelo._notebook``; IPython is imported only from here)."""
    from vantelo import _notebook

    _notebook.load(ipython)
