"""Vantelo: find out where a Python batch job's memory and time went.

Start a program under the profiler with ``python -m vantelo run script.py``;
see ``vantelo.api`` for running several profiling jobs inside one process.
"""

__version__ = "0.1.0"
