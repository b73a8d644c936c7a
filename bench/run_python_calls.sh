#!/usr/bin/env bash
# Whole-program overhead of the frame evaluation hook on every interpreter
# found (scripts/find_pythons.py). Needs the benchmark builds of the library
# (ninja -C build vantelo_cp3X_bench for each version).
# Usage: bench/run_python_calls.sh [--rounds N] [--scale S]
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t PYTHONS < <(/usr/bin/python3 scripts/find_pythons.py)
exec /usr/bin/python3 bench/measure_python_calls.py "$@" "${PYTHONS[@]}"
