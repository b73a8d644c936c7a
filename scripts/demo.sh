#!/usr/bin/env bash
# The main job: builds the profiler, profiles examples/pipeline.py and prints
# where its report is.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
OUT="${1:-$PWD/vantelo-report}"
PYTHONPATH="$PWD/python" /usr/bin/python3 -m vantelo run --output "$OUT" --job-id pipeline-demo examples/pipeline.py
echo "Report directory: $OUT"
