#!/usr/bin/env bash
# Installs what is missing, builds everything with the host preset and runs the whole
# test suite with CTest.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake --preset host
cmake --build --preset host
status=0
# As many jobs as this process may use cores (nproc follows taskset and cgroups).
ctest --preset host -j "$(nproc)" || status=$?
# The fault matrix's table, one row per fault (CTest keeps every test's output in its log).
sed -n '/^fault matrix (/,/^\[/p' build/host/Testing/Temporary/LastTest.log | sed '$d' || true
exit "$status"
