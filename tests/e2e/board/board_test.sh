#!/usr/bin/env bash
# Runs the board's browser test: skipped (exit 77) only where no Chromium is installed.
# usage: board_test.sh BUILD_DIR CASE OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
browser=${DOORBELL_CHROMIUM:-}
if [ -z "$browser" ]; then
  for name in chromium chromium-browser; do
    browser=$(command -v "$name" || true)
    [ -z "$browser" ] || break
  done
fi
if [ -z "$browser" ]; then
  echo "SKIP: no chromium on PATH (nor DOORBELL_CHROMIUM); scripts/install-deps.sh installs Debian's"
  exit 77
fi
command -v node >/dev/null || { echo "FAIL: no node on PATH; scripts/install-deps.sh installs it" >&2; exit 1; }
[ -d "$here/node_modules/playwright-core" ] ||
  { echo "FAIL: $here/node_modules lacks playwright-core; run scripts/install-deps.sh" >&2; exit 1; }
exec node "$here/board_test.mjs" --build-dir "$1" --case "$2" --out "$3" --chromium "$browser"
