#!/usr/bin/env bash
# The CMake cache holds the build's secrets from the first configure on: configured into
# a fresh directory with a permissive umask and the build's settings, with no build
# step, CMakeCache.txt is 0600 at once, and stays so when a configure rewrites it.
# usage: configure_mode_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
settings_cache="$2/doorbell-settings.cmake"
command -v setfacl >/dev/null || { echo "FAIL: setfacl missing (Debian package acl); run scripts/install-deps.sh" >&2; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/doorbell-configure-mode.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
check() {  # what, file
  local mode
  mode=$(stat -c %a "$2" 2>/dev/null) || { echo "FAIL ($1): $2 is missing" >&2; failures=$((failures + 1)); return; }
  [ "$mode" = 600 ] || { echo "FAIL ($1): $2 has mode $mode, not 600" >&2; failures=$((failures + 1)); }
}
umask 022
cmake -S "$src" -B "$tmp/build" -C "$settings_cache" >"$tmp/configure.log" 2>&1 ||
  { echo "FAIL: configure failed:" >&2; tail -20 "$tmp/configure.log" >&2; exit 1; }
check "first configure" "$tmp/build/CMakeCache.txt"
check "first configure" "$tmp/build/doorbell-settings.json"
# A changed value makes CMake write its cache again, as a new file.
cmake "$tmp/build" -DDOORBELL_CONFIGURE_MODE_PROBE=1 >"$tmp/reconfigure.log" 2>&1 ||
  { echo "FAIL: reconfigure failed:" >&2; tail -20 "$tmp/reconfigure.log" >&2; exit 1; }
grep -q DOORBELL_CONFIGURE_MODE_PROBE "$tmp/build/CMakeCache.txt" || { echo "FAIL: the cache was not rewritten" >&2; exit 1; }
check "second configure" "$tmp/build/CMakeCache.txt"
exit $((failures > 0))
