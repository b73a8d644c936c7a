#!/usr/bin/env bash
# Runs every test layer and fails when one test fails:
#   format check, layer check of src/, unit tests and line-table checks
#   (optimised and ASan+UBSan builds), end-to-end tests (all of them on 3.8
#   and 3.11, the core on the other versions), CPython's own suites of
#   signals, threads, descriptors, children, forked pools and tracing with
#   and without the profiler (3.8 and 3.13), browser checks of the report
#   (and of the report inside a notebook).
set -euo pipefail
cd "$(dirname "$0")/.."
stage() { echo; echo "=== $1"; STAGE_START=$(date +%s); }
done_stage() { echo "=== done in $(( $(date +%s) - STAGE_START ))s"; }

stage "install packages"
VANTELO_BROWSER_TESTS=1 bash scripts/setup.sh
done_stage

stage "format check"
git ls-files '*.cpp' '*.h' | xargs -r clang-format --dry-run --Werror
done_stage

stage "layers: every include of src/ runs to a lower floor (src/README.md)"
/usr/bin/python3 scripts/check_layers.py
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/layers
done_stage

stage "build (every interpreter found; checked builds for 3.8 and 3.11) and ASan+UBSan units"
bash scripts/build.sh --asan
done_stage

stage "unit tests"
ctest --test-dir build --output-on-failure -j2
done_stage

stage "unit tests under ASan+UBSan"
ctest --test-dir build-asan --output-on-failure -j2
done_stage

stage "end-to-end tests on 3.8 and 3.11 (with a wheel built by pip from a read-only copy, which builds the library again, installed into fresh venvs)"
VANTELO_SLOW_TESTS=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
done_stage

# The other versions run the tests of what differs between versions (see
# tests/e2e/conftest.py); a version missing on this machine is skipped.
stage "end-to-end core tests on 3.9, 3.10, 3.12, 3.13 and another 3.11 patch release"
VANTELO_E2E_CORE_ONLY=1 VANTELO_E2E_INTERPRETERS=py39,py310,py311-pyenv,py312,py313 VANTELO_SLOW_TESTS=1 \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
done_stage

# The stack source that is not the default, on the versions that have two
# (the frames source on 3.11, the frame hook on 3.12 and 3.13), so that both
# stay covered.
stage "end-to-end core tests with the other stack source (frames on 3.11, the hook on 3.12 and 3.13)"
VANTELO_E2E_CORE_ONLY=1 VANTELO_E2E_INTERPRETERS=py311 VANTELO_E2E_STACKS=frames VANTELO_SLOW_TESTS=1 \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
VANTELO_E2E_CORE_ONLY=1 VANTELO_E2E_INTERPRETERS=py312,py313 VANTELO_E2E_STACKS=hook VANTELO_SLOW_TESTS=1 \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
done_stage

# The oldest and the newest supported version side by side; the suites
# mostly wait, so two at a time give the same outcomes in about half the
# time. The longest run takes about 70 s: a run still going after 300 s
# hangs, and its threads' stacks land in the log.
stage "CPython's own suites with and without the profiler (3.8 and 3.13)"
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/cpython_suites/test_compare.py
/usr/bin/python3 tests/cpython_suites/compare.py --python 3.8 --python 3.13 --jobs 2 --timeout 300
done_stage

stage "browser checks"
bash tests/browser/run.sh
bash tests/browser/report_page/run.sh
bash tests/browser/notebook/run.sh
# The cluster page is drawn from a real cluster's reports, so its check runs
# inside that end-to-end test, now that the browser is in place.
VANTELO_REQUIRE_BROWSER=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  "tests/e2e/test_dask.py::test_separate_workers_give_one_cluster_report_and_merge_gives_the_same"
done_stage
echo
echo "ALL TESTS PASSED"
