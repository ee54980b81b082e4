#!/usr/bin/env bash
# ./run.sh shows the image's reasons beside the console: with a world whose access point
# has another passphrase than the build, `--press 1` fails as soon as the refusal comes
# (not after its time-out) and standard error says why, the reason before run.sh's own
# line; the console (standard output) has none of it.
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
# Its own time-out is far beyond ours: waiting it out shows as our 124.
timeout --kill-after=5 60 "$run_sh" --build-dir "$build_dir" --world "$tmp/world" --press 1 --timeout 3600 \
  >"$tmp/out" 2>"$tmp/err"
code=$?
[ "$code" -eq 1 ] || fail "exit $code, expected 1 (124: it waited out its time-out)"
line="network processor: join \"$ssid\" refused: wrong passphrase"
grep -qxF -- "$line" "$tmp/err" || fail "standard error lacks '$line': $(cat "$tmp/err")"
grep -qF "did not join the access point: join \"$ssid\" refused: wrong passphrase" "$tmp/err" ||
  fail "standard error lacks run.sh's own reason: $(cat "$tmp/err")"
[ "$(grep -nxF -- "$line" "$tmp/err" | head -n 1 | cut -d: -f1)" -lt "$(grep -nF "did not join" "$tmp/err" | cut -d: -f1)" ] ||
  fail "the reason did not come as it happened, before run.sh's end: $(cat "$tmp/err")"
grep -qF "Device started as STATION" "$tmp/out" || fail "the console is not printed"
! grep -qF "network processor:" "$tmp/out" || fail "a reason reached standard output"
exit $((failures > 0))
