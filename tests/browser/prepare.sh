# Sourced by each browser check's run.sh, with $repo and $build set: installs
# what is missing (Chromium from Debian; playwright-core from npm into
# tests/browser/node_modules, which every check here imports from) and
# configures $build if it has no build files yet.
browser_checks="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ ! -x /usr/bin/chromium ]]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y chromium
fi
if [[ ! -d "$browser_checks/node_modules/playwright-core" ]]; then
  (cd "$browser_checks" && npm ci --no-audit --no-fund)
fi
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DVANTELO_BUILD_PRELOAD=OFF
fi
