#!/usr/bin/env bash
# Builds every variant: the preloaded library (optimised and checked) for each
# interpreter, the unit tests and the benchmarks into build/, and the unit tests
# under ASan+UBSan into build-asan/ (with --asan).
set -euo pipefail
cd "$(dirname "$0")/.."
PY38="${VANTELO_PY38:-$(pyenv prefix 3.8.18 2>/dev/null || echo "$HOME/.pyenv/versions/3.8.18")/bin/python3}"
PYTHONS="$PY38;/usr/bin/python3"
JOBS="${VANTELO_JOBS:-$(nproc)}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTELO_WERROR=ON "-DVANTELO_PYTHONS=$PYTHONS" >/dev/null
ninja -C build -j "$JOBS"
if [ "${1:-}" = "--asan" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTELO_WERROR=ON -DVANTELO_SANITIZE=ON >/dev/null
  ninja -C build-asan -j "$JOBS"
fi
