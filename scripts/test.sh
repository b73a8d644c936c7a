#!/usr/bin/env bash
# Runs every test layer and fails when one test fails:
#   format check, unit tests (optimised and ASan+UBSan builds),
#   end-to-end tests on both interpreters, CPython's test_os with and without
#   the profiler, browser checks of the report.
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

stage "build (both interpreters, optimised and checked) and ASan+UBSan units"
bash scripts/build.sh --asan
done_stage

stage "unit tests"
ctest --test-dir build --output-on-failure -j2
done_stage

stage "unit tests under ASan+UBSan"
ctest --test-dir build-asan --output-on-failure -j2
done_stage

stage "end-to-end tests (with the pip installation into a fresh venv, which builds the library again)"
VANTELO_SLOW_TESTS=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
done_stage

stage "CPython's test_os with and without the profiler (both interpreters)"
/usr/bin/python3 tests/cpython_suites/compare.py test_os
done_stage

stage "browser checks"
bash tests/browser/run.sh
bash tests/browser/report_page/run.sh
done_stage
echo
echo "ALL TESTS PASSED"
