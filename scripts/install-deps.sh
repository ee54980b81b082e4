#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the world need, only the
# ones missing. Needs root (or sudo) only when something is missing.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ clang
  libgtest-dev libgmock-dev libbenchmark-dev
  libjsmn-dev libmbedtls-dev libcpp-httplib-dev libssl-dev nlohmann-json3-dev
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  chrony curl openssl valgrind libclang-rt-14-dev python3
  chromium nodejs
  socat faketime
  acl
  nginx
  qemu-system-arm
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The board's browser test drives the system's Chromium with playwright-core from the
# npm registry (no browser download), installed from its lock file when missing.
npm_deps() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/board"
  [ -d "$dir/node_modules/playwright-core" ] && return 0
  command -v npm >/dev/null || "${as_root[@]}" apt-get install -y --no-install-recommends npm
  echo "install-deps: npm ci in $dir" >&2
  (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund >&2)
}
as_root=()
[ ${#missing[@]} -eq 0 ] && { npm_deps; exit 0; }

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    as_root=(sudo)
  else
    echo "install-deps: missing ${missing[*]}; run this as root" >&2
    exit 1
  fi
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
npm_deps
