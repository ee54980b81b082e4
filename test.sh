#!/usr/bin/env bash
# Installs what is missing, builds everything with the host preset and runs the whole
# test suite with CTest, then the qemu-m4 build and its QEMU tests.
set -euo pipefail
cd "$(dirname "$0")"
case "${1:-}" in
  -h|--help)
    cat <<'USAGE'
usage: ./test.sh
Installs the missing Debian packages (scripts/install-deps.sh), builds the host preset,
runs the whole host suite with CTest (as many jobs as this process may use cores), then
builds the qemu-m4 preset and runs its QEMU tests. Exit 0 only if every test passed.
Single tests: ctest --preset host -R REGEX (or -L LABEL); see README.md.
  -h, --help     this text
  --version      the project's version
USAGE
    exit 0 ;;
  --version) echo "test.sh $(scripts/project-version.sh)"; exit 0 ;;
  "") ;;
  *) echo "test.sh: unknown argument '$1' (try ./test.sh --help)" >&2; exit 2 ;;
esac
scripts/install-deps.sh
cmake --preset host
cmake --build --preset host
status=0
# As many jobs as this process may use cores (nproc follows taskset and cgroups).
ctest --preset host -j "$(nproc)" || status=$?
# The Cortex-M4 port under QEMU (label qemu; skipped only where qemu-system-arm is missing).
# It takes the host build's settings, so both targets meet the same worlds.
{ cmake --preset qemu-m4 -C build/host/doorbell-settings.cmake && cmake --build --preset qemu-m4 &&
  ctest --preset qemu-m4 -j "$(nproc)"; } || status=1
# The fault matrix's table, one row per fault (CTest keeps every test's output in its log).
sed -n '/^fault matrix (/,/^\[/p' build/host/Testing/Temporary/LastTest.log | sed '$d' || true
exit "$status"
