"""A suite whose outcomes depend on whether the profiler is loaded, so that
compare.py can be shown to notice each kind of difference."""

import os
import unittest

PROFILED = "__VANTELO_LOADED_LIBRARY" in os.environ


class SeesProfiler(unittest.TestCase):
    def test_same_both_ways(self):
        pass

    def test_fails_when_profiled(self):
        self.assertFalse(PROFILED)

    def test_errors_when_profiled(self):
        if PROFILED:
            raise RuntimeError("profiled")

    def test_skipped_when_profiled(self):
        if PROFILED:
            self.skipTest("profiled")

    @unittest.skipIf(True, "always")
    def test_skipped_both_ways(self):
        pass


if __name__ == "__main__":
    unittest.main()
