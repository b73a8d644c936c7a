"""Vantelo: find out where a Python batch job's memory and time went.

Start a program under the profiler with ``python -m vantelo run script.py``;
see ``vantelo.api`` for running several profiling jobs inside one process.
"""

# The one place the version is written: the build reads it for the library
# and its report, and the installer for the package's metadata.
__version__ = "2023.3.4"
