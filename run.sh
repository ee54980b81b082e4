#!/usr/bin/env bash
# The door bell on this machine: installs what is missing, builds with the host preset
# and starts the test image. Type s2 or s3 and Enter to press a button; Ctrl-C stops.
# Arguments go to the image (see --help).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
[ -f build/host/build.ninja ] || cmake --preset host
cmake --build --preset host --target doorbell-test
exec build/host/doorbell-test "$@"
