#!/usr/bin/env bash
# Installs what is missing, builds everything with the host preset and runs the whole
# test suite with CTest.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake --preset host
cmake --build --preset host
ctest --preset host
