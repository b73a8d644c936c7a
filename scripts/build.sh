#!/usr/bin/env bash
# Builds every variant: the preloaded library (optimised and checked) for each
# interpreter found, the unit tests and the benchmarks into build/, and the unit tests
# under ASan+UBSan into build-asan/ (with --asan).
set -euo pipefail
cd "$(dirname "$0")/.."
# One interpreter per minor version from 3.8 to 3.13 (scripts/find_pythons.py
# says which and prints a line for each version it skips).
FINDER=/usr/bin/python3
[ -x "$FINDER" ] || FINDER=python3
PYTHONS="$("$FINDER" scripts/find_pythons.py --cmake)"
if [ -z "$PYTHONS" ]; then
  echo "build: no CPython from 3.8 to 3.13 found" >&2
  exit 1
fi
echo "build: the library for ${PYTHONS//;/ }"
JOBS="${VANTELO_JOBS:-$(nproc)}"
# Tests and benchmarks named explicitly: build/ may have been configured by
# scripts/demo.sh, which leaves them out.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTELO_WERROR=ON "-DVANTELO_PYTHONS=$PYTHONS" \
  -DVANTELO_BUILD_TESTS=ON -DVANTELO_BUILD_BENCH=ON >/dev/null
ninja -C build -j "$JOBS"
if [ "${1:-}" = "--asan" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTELO_WERROR=ON -DVANTELO_SANITIZE=ON >/dev/null
  ninja -C build-asan -j "$JOBS"
fi
