#!/usr/bin/env bash
# Prints the project's version, as the top-level CMakeLists.txt's project() gives it.
set -euo pipefail
sed -n 's/^project([^)]* VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt" | head -n 1
