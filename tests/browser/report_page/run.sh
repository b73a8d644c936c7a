#!/usr/bin/env bash
# Browser check of the report page: installs what is missing (Chromium from
# Debian, playwright-core from npm), builds the sample writer, writes two
# sample reports (offline, and with a version-check address) and drives them
# in headless Chromium. Exits non-zero when anything fails. Screenshots land
# in $OUT_DIR (default: <build>/browser-report-page).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../../.." && pwd)"
build="${BUILD_DIR:-$repo/build}"
out="${OUT_DIR:-$build/browser-report-page}"
rm -rf "$out"
mkdir -p "$out"

source "$here/../prepare.sh"
ninja -C "$build" -j2 report-page-sample

version_url="https://index.invalid/pypi/vantelo/json"
"$build/src/report-page-sample" "$out/offline" > /dev/null
"$build/src/report-page-sample" "$out/with-version-check" "$version_url" > /dev/null

node "$here/check_report_page.mjs" "$out/offline" "$out/with-version-check" "$version_url" "$out/screenshots"

# A real report: profile the example program and check the page it gets.
if [[ -f "$build/lib/cp311/libvantelo.so" ]]; then
  PYTHONPATH="$repo/python" /usr/bin/python3 -m vantelo run --output "$out/real" --job-id "browser <check> & co" \
    "$repo/examples/pipeline.py" > /dev/null
  node "$here/check_real_report.mjs" "$out/real" "$out/real-report.png"
fi
