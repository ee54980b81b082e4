#!/usr/bin/env bash
# The suite's end-to-end tests on builds with settings of their own, as a user makes the
# door bell theirs: one setting changed at a time (the passphrase, the SSID, the
# recipient, a time zone behind UTC) and all of them at once, each row a preset of a
# CMakeUserPresets.json in one copy of the tree, so the tree's own (uncommitted) presets
# and builds are left alone. The row with all settings also runs the budget report.
#   tests/own_settings/check.sh [--keep] [--jobs N] [ROW...]    rows: see --list
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
keep=no
jobs=$(nproc)
rows=()
# name|what the user changed|cache variables (JSON members)
table=(
  'passphrase|DOORBELL_AP_PASSPHRASE alone|"DOORBELL_AP_PASSPHRASE": "MyOwnPass11"'
  'ssid|DOORBELL_AP_SSID alone|"DOORBELL_AP_SSID": "Kelpie Net 5"'
  'recipient|DOORBELL_RECIPIENT alone|"DOORBELL_RECIPIENT": "0498765432"'
  'west|a zone behind UTC: DOORBELL_GMT_DIFF_HR -5 and DOORBELL_TEST_GMT_DIFF_HR -3, MIN 30|"DOORBELL_GMT_DIFF_HR": "-5", "DOORBELL_TEST_GMT_DIFF_HR": "-3", "DOORBELL_TEST_GMT_DIFF_MIN": "30"'
  'all|passphrase, SSID, recipient, client id and secret, offset, for both images|"DOORBELL_AP_SSID": "Kelpie Net 5", "DOORBELL_TEST_AP_SSID": "Kelpie Net 5", "DOORBELL_AP_PASSPHRASE": "tide-over-7-rocks", "DOORBELL_TEST_AP_PASSPHRASE": "tide-over-7-rocks", "DOORBELL_RECIPIENT": "0487654321", "DOORBELL_CLIENT_ID": "Mn4Pq7Rs1Tv3Wx6Yz9Ab2Cd5Ef8Gh0Jk", "DOORBELL_CLIENT_SECRET": "Lw3Vx8Qz1Nb6Hs4T", "DOORBELL_GMT_DIFF_HR": "5", "DOORBELL_GMT_DIFF_MIN": "45", "DOORBELL_TEST_GMT_DIFF_HR": "5", "DOORBELL_TEST_GMT_DIFF_MIN": "45"'
)
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=yes; shift ;;
    --jobs) jobs=${2:-}; shift 2 || true ;;
    --list) for r in "${table[@]}"; do IFS='|' read -r n w _ <<<"$r"; printf '%-11s %s\n' "$n" "$w"; done; exit 0 ;;
    -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "own-settings: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) rows+=("$1"); shift ;;
  esac
done
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "own-settings: --jobs needs a number" >&2; exit 2; }
if [ ${#rows[@]} -eq 0 ]; then
  for r in "${table[@]}"; do rows+=("${r%%|*}"); done
fi
row_of() {
  local r
  for r in "${table[@]}"; do [ "${r%%|*}" = "$1" ] && { echo "$r"; return 0; }; done
  return 1
}
for name in "${rows[@]}"; do
  row_of "$name" >/dev/null || { echo "own-settings: no row $name (see --list)" >&2; exit 2; }
done

copy=$(mktemp -d "${TMPDIR:-/tmp}/doorbell-own-settings.XXXXXX")
cleanup() { if [ "$keep" = yes ]; then echo "own-settings: kept $copy" >&2; else rm -rf "$copy"; fi; }
trap cleanup EXIT

echo "own-settings: copying the tree to $copy" >&2
(cd "$src" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - --no-recursion) |
  tar -xf - -C "$copy"

# One configure, build and test preset per row, each in build/own-ROW.
{
  echo '{'
  echo '  "version": 6,'
  echo '  "configurePresets": ['
  sep=''
  for name in "${rows[@]}"; do
    IFS='|' read -r _ _ vars <<<"$(row_of "$name")"
    printf '%s    {"name": "own-%s", "inherits": "host", "binaryDir": "${sourceDir}/build/own-%s", "cacheVariables": {%s}}' \
      "$sep" "$name" "$name" "$vars"
    sep=$',\n'
  done
  printf '\n  ],\n  "buildPresets": [\n'
  sep=''
  for name in "${rows[@]}"; do
    printf '%s    {"name": "own-%s", "configurePreset": "own-%s"}' "$sep" "$name" "$name"
    sep=$',\n'
  done
  printf '\n  ],\n  "testPresets": [\n'
  sep=''
  for name in "${rows[@]}"; do
    printf '%s    {"name": "own-%s", "inherits": "host", "configurePreset": "own-%s"}' "$sep" "$name" "$name"
    sep=$',\n'
  done
  printf '\n  ]\n}\n'
} >"$copy/CMakeUserPresets.json"

cd "$copy"
results=()
status=0
for name in "${rows[@]}"; do
  IFS='|' read -r _ what _ <<<"$(row_of "$name")"
  echo "own-settings: row $name ($what): configuring and building" >&2
  result=green
  if ! cmake --preset "own-$name" >/dev/null || ! cmake --build --preset "own-$name" -j "$jobs"; then
    result="red (configure or build)"
  else
    echo "own-settings: row $name: the end-to-end tests" >&2
    ctest --preset "own-$name" -L e2e -j "$jobs" || result="red (end-to-end tests)"
    if [ "$result" = green ] && [ "$name" = all ]; then
      echo "own-settings: row $name: the budget report" >&2
      target/budgets.sh --host-build "build/own-$name" || result="red (budget report)"
    fi
  fi
  [ "$result" = green ] || status=1
  note=""
  [ "$result" = green ] || note=" ${result#red }"
  results+=("$(printf '%-11s %-6s %s%s' "$name" "${result%% *}" "$what" "$note")")
done
echo
echo "own-settings: rows"
printf '%s\n' "${results[@]}"
exit "$status"
