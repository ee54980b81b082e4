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
# playwright-core from the npm registry, installed here the first time (one installer at a
# time: the cases run in parallel; the installer marks the end of its work, since the
# package's directory appears while npm is still filling it); offline the cases are
# skipped, saying why.
if [ ! -f "$here/node_modules/.doorbell-complete" ]; then
  exec 9>"$here/.npm-install.lock"
  flock 9
  if [ ! -f "$here/node_modules/.doorbell-complete" ] && ! "$here/../../../scripts/install-deps.sh" --board-tests; then
    echo "SKIP: playwright-core is not installed and could not be fetched from the npm registry (see above)"
    exit 77
  fi
  exec 9>&-
fi
exec node "$here/board_test.mjs" --build-dir "$1" --case "$2" --out "$3" --chromium "$browser"
