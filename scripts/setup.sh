#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only missing ones);
# with --library only those that build the library (what scripts/demo.sh runs).
set -euo pipefail
library_packages=(cmake ninja-build g++ pkg-config python3-dev libzstd-dev libsodium-dev libcurl4-openssl-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libasio-dev libxxhash-dev libpcg-cpp-dev libkainjow-mustache-dev)
packages=("${library_packages[@]}" libgtest-dev libgmock-dev libbenchmark-dev clang-format
  python3-pytest python3-numpy python3-pandas python3-distributed
  python3-venv python3-setuptools python3-wheel python3-pip strace
  python3-sphinx black
  python3-ipykernel python3-jupyter-client python3-nbclient python3-nbformat python3-nbconvert)
if [ "${VANTELO_BROWSER_TESTS:-0}" = "1" ]; then packages+=(chromium nodejs npm); fi
if [ "${1:-}" = "--library" ]; then packages=("${library_packages[@]}"); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# nodejs/npm may come from outside Debian on this image; only need the commands.
if [ "${VANTELO_BROWSER_TESTS:-0}" = "1" ] && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
