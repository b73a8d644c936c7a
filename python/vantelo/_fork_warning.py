"""CPython 3.12 and later warn at fork() when the process has more than one
thread ("This process (pid=...) is multi-threaded, use of fork() may lead to
deadlocks in the child."), counting every thread of the process. The
profiler's own threads must not make that warning appear for a program that
runs a single thread (a DeprecationWarning a script shows, an error under
``-W error`` or a test runner's strict filters). Before each fork, one
filter at the front of the program's filters ignores exactly that message
if the program runs a single thread of its own, and is taken away if it
runs more: a program with threads of its own gets the warning exactly as
without the profiler."""

import os
import sys
import warnings

# Names the profiler gives its threads (the report's compression workers
# inherit their creator's).
_PROFILER_PREFIXES = ("vantelo-", "PerformanceTrac")


def _program_thread_count():
    count = 0
    try:
        tasks = os.listdir("/proc/self/task")
    except OSError:
        return None
    for task in tasks:
        try:
            with open("/proc/self/task/%s/comm" % task) as f:
                name = f.read().strip()
        except OSError:  # the thread has ended
            continue
        if not name.startswith(_PROFILER_PREFIXES):
            count += 1
    return count


_MESSAGE = r"This process \(pid=\d+\) is multi-threaded, use of fork\(\) may lead to deadlocks"


def install():
    if sys.version_info < (3, 12):
        return
    current = []

    def before():
        # The warning comes after the fork, after the hooks of the parent on
        # 3.13: the filter stays until the next fork decides again, and it
        # matches nothing else.
        while current:
            try:
                warnings.filters.remove(current.pop())
            except ValueError:  # the program replaced its filters meanwhile
                pass
        if _program_thread_count() == 1:
            warnings.filterwarnings("ignore", message=_MESSAGE, category=DeprecationWarning)
            current.append(warnings.filters[0])
        warnings._filters_mutated()

    os.register_at_fork(before=before)
