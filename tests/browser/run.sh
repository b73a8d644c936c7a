#!/usr/bin/env bash
# Browser checks of the interactive flamegraphs: installs what is missing
# (Chromium from Debian, playwright-core from npm), builds the sample writer,
# writes the sample graphs and drives them in headless Chromium.
# Exits non-zero when anything fails. Screenshots land in $OUT_DIR
# (default: build/browser-flamegraph).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${BUILD_DIR:-$repo/build}"
out="${OUT_DIR:-$build/browser-flamegraph}"
mkdir -p "$out"

source "$here/prepare.sh"
ninja -C "$build" -j2 vantelo_memtrack
c++ -std=c++20 -O1 -Wall -Wextra -Werror -I"$repo" -I"$repo/memtrack/src" -I"$repo/util/include" \
  "$here/write_sample_flamegraphs.cpp" "$build/memtrack/libvantelo_memtrack.a" \
  -o "$out/write_sample_flamegraphs"
"$out/write_sample_flamegraphs" "$out/memory.svg" "$out/timeline.svg"

node "$here/check_flamegraph.mjs" "$out/memory.svg" "$out/timeline.svg" "$out"
