#!/usr/bin/env bash
# The main job: builds the profiler for the one interpreter it runs, profiles
# examples/pipeline.py and prints where its report is.
#
# Only what this run needs is installed and built: the packages that build
# the library, and the optimised library for /usr/bin/python3 (the library
# itself unpacks the report; the vantelo-unpack tool is not needed). Every
# other interpreter, the checked builds, the unit tests and the benchmarks are
# built by scripts/build.sh and scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=/usr/bin/python3
bash scripts/setup.sh --library
TAG="$("$PYTHON" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')"
# A build/ configured before (by scripts/build.sh, with every interpreter) is
# used as it is, so that the two never undo each other's configuration.
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DVANTELO_PYTHONS=$PYTHON" \
    -DVANTELO_BUILD_TESTS=OFF -DVANTELO_BUILD_BENCH=OFF >/dev/null
fi
echo "demo: building the library for $PYTHON ($TAG)"
ninja -C build "vantelo_$TAG"
OUT="${1:-$PWD/vantelo-report}"
PYTHONPATH="$PWD/python" "$PYTHON" -m vantelo run --output "$OUT" --job-id pipeline-demo examples/pipeline.py
echo "Report directory: $OUT"
