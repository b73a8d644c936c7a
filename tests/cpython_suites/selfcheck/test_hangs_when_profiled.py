"""A suite that hangs when the profiler is loaded, in the runner and in a
child it forked."""

import os
import time
import unittest

PROFILED = "__VANTELO_LOADED_LIBRARY" in os.environ


def child_waits():
    time.sleep(600)


def parent_waits():
    time.sleep(600)


class HangsWhenProfiled(unittest.TestCase):
    def test_hangs(self):
        if PROFILED:
            if os.fork() == 0:
                child_waits()
                os._exit(0)
            parent_waits()


if __name__ == "__main__":
    unittest.main()
