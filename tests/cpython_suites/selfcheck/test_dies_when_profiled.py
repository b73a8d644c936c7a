"""A suite whose process dies midway when the profiler is loaded."""

import os
import unittest

PROFILED = "__VANTELO_LOADED_LIBRARY" in os.environ


class DiesWhenProfiled(unittest.TestCase):
    def test_1_before(self):
        pass

    def test_2_dies(self):
        if PROFILED:
            os.abort()

    def test_3_after(self):
        pass


if __name__ == "__main__":
    unittest.main()
