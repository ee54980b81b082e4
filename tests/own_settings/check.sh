#!/usr/bin/env bash
# The suite's end-to-end tests and the budget report on a build with settings of its own
# (another passphrase, SSID, recipient, client id and secret, time offset), as a user
# makes the door bell theirs: a CMakeUserPresets.json in a copy of the tree, so the
# tree's own (uncommitted) presets and builds are left alone.
#   tests/own_settings/check.sh [--keep]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
keep=no
[ "${1:-}" = --keep ] && keep=yes

copy=$(mktemp -d "${TMPDIR:-/tmp}/doorbell-own-settings.XXXXXX")
cleanup() { if [ "$keep" = yes ]; then echo "own-settings: kept $copy" >&2; else rm -rf "$copy"; fi; }
trap cleanup EXIT

echo "own-settings: copying the tree to $copy" >&2
(cd "$src" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - --no-recursion) |
  tar -xf - -C "$copy"

# Values unlike every default: an SSID with a space, a longer passphrase, an offset with
# minutes. Both images get them (the test image's recipient stays its own dummy).
cat >"$copy/CMakeUserPresets.json" <<'JSON'
{
  "version": 6,
  "configurePresets": [
    {
      "name": "own",
      "inherits": "host",
      "cacheVariables": {
        "DOORBELL_AP_SSID": "Kelpie Net 5",
        "DOORBELL_TEST_AP_SSID": "Kelpie Net 5",
        "DOORBELL_AP_PASSPHRASE": "tide-over-7-rocks",
        "DOORBELL_TEST_AP_PASSPHRASE": "tide-over-7-rocks",
        "DOORBELL_RECIPIENT": "0487654321",
        "DOORBELL_CLIENT_ID": "Mn4Pq7Rs1Tv3Wx6Yz9Ab2Cd5Ef8Gh0Jk",
        "DOORBELL_CLIENT_SECRET": "Lw3Vx8Qz1Nb6Hs4T",
        "DOORBELL_GMT_DIFF_HR": "5",
        "DOORBELL_GMT_DIFF_MIN": "45",
        "DOORBELL_TEST_GMT_DIFF_HR": "5",
        "DOORBELL_TEST_GMT_DIFF_MIN": "45"
      }
    }
  ],
  "buildPresets": [{ "name": "own", "configurePreset": "own" }],
  "testPresets": [{ "name": "own", "inherits": "host", "configurePreset": "own" }]
}
JSON

cd "$copy"
echo "own-settings: configuring and building (preset own)" >&2
cmake --preset own >/dev/null
cmake --build --preset own
echo "own-settings: the end-to-end tests" >&2
ctest --preset own -L e2e
echo "own-settings: the budget report" >&2
target/budgets.sh --host-build build/host
