#!/usr/bin/env bash
# Whole-program overhead of the frame evaluation hook on both interpreters.
# Needs the preloaded library built into build/ (scripts/build.sh).
# Usage: bench/run_python_calls.sh [--rounds N] [--scale S]
set -euo pipefail
cd "$(dirname "$0")/.."
PY38="${VANTELO_PY38:-$(pyenv prefix 3.8.18 2>/dev/null || echo "$HOME/.pyenv/versions/3.8.18")/bin/python3}"
exec /usr/bin/python3 bench/measure_python_calls.py "$@" "$PY38" /usr/bin/python3
