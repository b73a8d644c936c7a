#!/usr/bin/env bash
# Browser check of the report shown inside a notebook: runs a notebook with a
# `%%vantelo --inline` cell on the profiled kernel (Debian's 3.11, with
# IPython), exports it with nbconvert and opens the export in headless
# Chromium. Installs what is missing as the other checks do; needs the 3.11
# library built. Exits non-zero when anything fails. Output and screenshots
# land in $OUT_DIR (default: <build>/browser-notebook).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../../.." && pwd)"
build="${BUILD_DIR:-$repo/build}"
out="${OUT_DIR:-$build/browser-notebook}"
rm -rf "$out"
mkdir -p "$out"

source "$here/../prepare.sh"
if [[ ! -f "$build/lib/cp311/libvantelo.so" ]]; then
  echo "no $build/lib/cp311/libvantelo.so: build the library for /usr/bin/python3 first" >&2
  exit 1
fi
VANTELO_LIBRARY="$build/lib/cp311/libvantelo.so" PYTHONPATH="$repo/python" /usr/bin/python3 "$here/write_notebook.py" "$out"
node "$here/check_inline_report.mjs" "$out/notebook.html" "$out/screenshots"
