#!/usr/bin/env bash
# ./run.sh shows the image's reasons beside the console: with a world whose access point
# has another passphrase than the build, `--press 1` fails after its bounded wait and
# standard error says why; the console (standard output) has none of it.
# usage: run_sh_reasons_test.sh RUN_SH BUILD_DIR
set -uo pipefail
run_sh=$1
build_dir=$2
launcher="$build_dir/world/doorbell-world"
settings="$build_dir/doorbell-settings.json"
ssid=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["doorbell"]["ap_ssid"])' "$settings")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/doorbell-run-sh-reasons.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

"$launcher" create "$tmp/world" --time-scale 0.01 --settings "$settings" --ap-passphrase not-the-built-one \
  >/dev/null 2>&1 || { echo "cannot create a world" >&2; exit 1; }
timeout --kill-after=5 60 "$run_sh" --build-dir "$build_dir" --world "$tmp/world" --press 1 --timeout 2 \
  >"$tmp/out" 2>"$tmp/err"
code=$?
[ "$code" -eq 1 ] || fail "exit $code, expected 1"
line="network processor: join \"$ssid\" refused: wrong passphrase"
grep -qxF -- "$line" "$tmp/err" || fail "standard error lacks '$line': $(cat "$tmp/err")"
grep -qF "did not join the access point" "$tmp/err" || fail "standard error lacks run.sh's own reason"
grep -qF "Device started as STATION" "$tmp/out" || fail "the console is not printed"
! grep -qF "network processor:" "$tmp/out" || fail "a reason reached standard output"
exit $((failures > 0))
