"""Cases that fail whenever they run profiled; one of them also fails plainly
from its second plain run on (the runs are counted in $SELFCHECK_COUNT), as
a test that is flaky by itself would."""

import os
import unittest

PROFILED = "__VANTELO_LOADED_LIBRARY" in os.environ


class FlakyPlain(unittest.TestCase):
    def test_fails_on_plain_rerun(self):
        if PROFILED:
            self.fail("profiled")
        path = os.environ.get("SELFCHECK_COUNT")
        if not path:
            self.skipTest("SELFCHECK_COUNT names no file")
        runs = int(open(path).read()) if os.path.exists(path) else 0
        with open(path, "w") as f:
            f.write(str(runs + 1))
        self.assertEqual(runs, 0, "a plain run after the first")

    def test_fails_when_profiled(self):
        self.assertFalse(PROFILED)


if __name__ == "__main__":
    unittest.main()
