#!/usr/bin/env bash
# The soak: 500 presses in a row against a world of its own (S2 and S3 in turn, each
# after the previous end banner), checking after every run that exactly one more
# message arrived, the arena is back at its idle level and the network processor's
# sockets and the image's descriptors are unchanged. Prints the figures.
#
#   bench/soak.sh [--presses N] [--preset PRESET | --build-dir DIR] [--verbose]
#
# The preset's build directory is configured and built as needed (default: host);
# --build-dir builds the soak's targets in an existing build directory instead.
set -euo pipefail
cd "$(dirname "$0")/.."

presses=500
preset=host
build_dir=
quiet=--quiet
while [ $# -gt 0 ]; do
  case "$1" in
    --presses) presses=${2:?--presses needs a number}; shift 2 ;;
    --preset) preset=${2:?--preset needs a name}; shift 2 ;;
    --build-dir) build_dir=${2:?--build-dir needs a directory}; shift 2 ;;
    --verbose) quiet=; shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "soak.sh: unknown option '$1' (try --help)" >&2; exit 2 ;;
  esac
done

if [ -z "$build_dir" ]; then
  cmake --preset "$preset" >/dev/null
  build_dir=build/$preset
fi
cmake --build "$build_dir" --target doorbell_soak doorbell doorbell-world >/dev/null
exec "$build_dir/tests/e2e/soak/doorbell_soak" --presses "$presses" $quiet
