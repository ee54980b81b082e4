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
  qemu-system-arm gdb-multiarch
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The board's browser tests alone need playwright-core from the npm registry (it drives
# the system's Chromium; no browser is downloaded): `--board-tests` installs it from its
# lock file, and the tests do so themselves when it is missing. Nothing else needs the
# network beyond Debian's archive, so ./run.sh and ./test.sh work offline once the
# Debian packages are there.
npm_deps() {
  local dir log
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/board"
  # The mark is written once npm is done: a directory alone may be one npm is filling.
  [ -f "$dir/node_modules/.doorbell-complete" ] && return 0
  if ! command -v npm >/dev/null; then
    if [ "$(id -u)" -ne 0 ] && [ ${#as_root[@]} -eq 0 ]; then
      echo "install-deps: the board's browser tests need npm (Debian package npm); run this as root to install it" >&2
      return 1
    fi
    "${as_root[@]}" apt-get install -y --no-install-recommends npm >&2 || {
      echo "install-deps: could not install npm (offline?); the board's browser tests need it" >&2
      return 1
    }
  fi
  echo "install-deps: npm ci in $dir (playwright-core, for the board's browser tests)" >&2
  log=$(mktemp)
  if ! (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error) >"$log" 2>&1; then
    echo "install-deps: npm could not fetch playwright-core from the npm registry (offline?)." >&2
    echo "install-deps: only the board's browser tests need it; they are skipped until it is there" >&2
    echo "install-deps: (again when online: scripts/install-deps.sh --board-tests; npm's log: $log)" >&2
    rm -rf "$dir/node_modules"
    return 1
  fi
  rm -f "$log"
  : >"$dir/node_modules/.doorbell-complete"
}
board_tests=no
case "${1:-}" in
  --board-tests) board_tests=yes ;;
  -h|--help)
    echo "usage: scripts/install-deps.sh [--board-tests]"
    echo "Installs the missing Debian packages (as root or through sudo); --board-tests also"
    echo "the npm package the board's browser tests need (playwright-core, from the npm registry)."
    exit 0 ;;
  "") ;;
  *) echo "install-deps: unknown argument '$1' (try --help)" >&2; exit 2 ;;
esac
finish() {
  [ "$board_tests" = no ] || npm_deps
}
as_root=()
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null; then as_root=(sudo); fi
if [ ${#missing[@]} -eq 0 ]; then
  finish
  exit 0
fi
if [ "$(id -u)" -ne 0 ] && [ ${#as_root[@]} -eq 0 ]; then
  echo "install-deps: missing ${missing[*]}; run this as root" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
finish
