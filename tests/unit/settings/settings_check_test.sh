#!/usr/bin/env bash
# Every setting is checked when the build is configured: a bad value stops the configure
# step with the setting's name and a value that works, before anything is built; a good
# one gets through, and the test image's access point follows the production image's.
# usage: settings_check_test.sh SOURCE_DIR
set -uo pipefail
src=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/doorbell-settings-check.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
n=0
# Configures the probe with the given -D options (and -C FILE); the output in $tmp/out.
configure() {
  n=$((n + 1))
  cmake -S "$src/tests/unit/settings/probe" -B "$tmp/b$n" -DDOORBELL_SOURCE_DIR="$src" "$@" >"$tmp/out" 2>&1
}
# One refused value: -Dname=value, and what the message must hold (CMake wraps its lines,
# so the message is compared with its white space folded).
refused() {
  local setting=$1 want=$2
  shift 2
  if configure "-D$setting" "$@"; then
    fail "-D$setting was accepted"
    return
  fi
  local said
  said=$(tr -s ' \n' ' ' <"$tmp/out")
  [[ "$said" == *"$want"* ]] || fail "-D$setting: the message lacks '$want': $said"
}

refused 'DOORBELL_RECIPIENT=123' "setting DOORBELL_RECIPIENT = '123' must be a mobile number of ten digits, national format; for example -DDOORBELL_RECIPIENT=0412345678"
refused 'DOORBELL_TEST_RECIPIENT=04123456789' "setting DOORBELL_TEST_RECIPIENT = '04123456789' must be a mobile number of ten digits"
refused 'DOORBELL_MESSAGE=Say "hi"' "setting DOORBELL_MESSAGE = 'Say \"hi\"' may hold no double quote and no backslash"
refused 'DOORBELL_MESSAGE=back\slash' "may hold no double quote and no backslash (it goes into the SMS's JSON body as it is); for example -DDOORBELL_MESSAGE='Knock, knock!'"
refused 'DOORBELL_MESSAGE=' "setting DOORBELL_MESSAGE = '' must have 1 to 900 characters (it has 0)"
refused 'DOORBELL_GMT_DIFF_HR=24' "setting DOORBELL_GMT_DIFF_HR = '24' must be hours from UTC, 0 to 23 ahead or -1 to -23 behind"
refused 'DOORBELL_GMT_DIFF_HR=-24' "setting DOORBELL_GMT_DIFF_HR = '-24' must be hours from UTC"
refused 'DOORBELL_GMT_DIFF_HR=-0' "setting DOORBELL_GMT_DIFF_HR = '-0' must be hours from UTC"
refused 'DOORBELL_TEST_GMT_DIFF_HR=five' "setting DOORBELL_TEST_GMT_DIFF_HR = 'five' must be hours from UTC"
refused 'DOORBELL_GMT_DIFF_MIN=60' "setting DOORBELL_GMT_DIFF_MIN = '60' must be 0 to 59 minutes"
refused 'DOORBELL_GMT_DIFF_MIN=-30' "setting DOORBELL_GMT_DIFF_MIN = '-30' must be 0 to 59 minutes, on the side of UTC that DOORBELL_GMT_DIFF_HR gives"
refused 'DOORBELL_AP_PASSPHRASE=short' "setting DOORBELL_AP_PASSPHRASE must have 8 to 63 characters (a WPA2 passphrase; it has 5); for example -DDOORBELL_AP_PASSPHRASE=MyOwnPass11"
refused 'DOORBELL_AP_SSID=' "setting DOORBELL_AP_SSID = '' must have 1 to 32 characters (it has 0); for example -DDOORBELL_AP_SSID=MyHomeNet"
refused 'DOORBELL_AP_SSID=abcdefghijklmnopqrstuvwxyz0123456' "must have 1 to 32 characters (it has 33)"
refused 'DOORBELL_AP_SECURITY=7' "setting DOORBELL_AP_SECURITY = '7' must be a security type"
refused 'DOORBELL_NTP_SERVER=ntp example net' "setting DOORBELL_NTP_SERVER = 'ntp example net' must be a host name"
refused 'DOORBELL_NTP_SERVER=a-very-long-ntp-server.example.net' "must have 1 to 24 characters (it has 34)"
refused 'DOORBELL_TEST_GATEWAY_HOST=-bad.example' "setting DOORBELL_TEST_GATEWAY_HOST = '-bad.example' must be a host name"
refused 'DOORBELL_CA_FILE=cert/orv.crt' "setting DOORBELL_CA_FILE = 'cert/orv.crt' must be an absolute path on the device's file system"
refused 'DOORBELL_CA_FILE=/cert/../x' "no . or .. parts"
refused 'DOORBELL_SMS_TARGET=/v1/sms messages' "setting DOORBELL_SMS_TARGET = '/v1/sms messages' must be a request target"
refused 'DOORBELL_TOKEN_PATH=/v1/oauth/token?x=1' "setting DOORBELL_TOKEN_PATH = '/v1/oauth/token?x=1' may hold no query"
refused 'DOORBELL_CLIENT_SECRET=has space' "setting DOORBELL_CLIENT_SECRET must be letters and digits only; for example -DDOORBELL_CLIENT_SECRET=Rk5pNc2TyW8bLq3J"
refused 'DOORBELL_RESPONSE_DEADLINE_S=0' "setting DOORBELL_RESPONSE_DEADLINE_S = '0' must be 1 to 3600 seconds"
refused 'DOORBELL_DEVICE_NAME=abcdefghijklmnopqrstuvwxyz0123456' "setting DOORBELL_DEVICE_NAME = 'abcdefghijklmnopqrstuvwxyz0123456' must have 1 to 32 characters"
refused "DOORBELL_APP_TITLE=two$(printf '\t')words" "may not hold control characters"
# The test image on the production image's access point with a passphrase of its own.
refused 'DOORBELL_TEST_AP_PASSPHRASE=OtherPass99' "give access point 'BN' another passphrase or security type than DOORBELL_AP_PASSPHRASE"
# A secret is never shown.
refused 'DOORBELL_AP_PASSPHRASE=sh0rt' "setting DOORBELL_AP_PASSPHRASE must have 8 to 63"
! grep -q sh0rt "$tmp/out" || fail "the refused passphrase was shown: $(cat "$tmp/out")"

# Values that work, each alone; what the images get is in the settings file.
setting_of() {  # IMAGE KEY: the value in the last configure's doorbell-settings.json
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]][sys.argv[3]])' \
    "$tmp/b$n/doorbell-settings.json" "$1" "$2"
}
expect() {  # IMAGE KEY VALUE
  local got
  got=$(setting_of "$1" "$2")
  [ "$got" = "$3" ] || fail "after configure #$n: $1 $2 is '$got', expected '$3'"
}
configure || fail "the defaults are refused: $(cat "$tmp/out")"
expect doorbell-test ap_passphrase HarbourLk42
configure -DDOORBELL_AP_PASSPHRASE=MyOwnPass11 || fail "a passphrase alone is refused: $(cat "$tmp/out")"
expect doorbell ap_passphrase MyOwnPass11
expect doorbell-test ap_passphrase MyOwnPass11
configure "-DDOORBELL_AP_SSID=Kelpie Net 5" || fail "an SSID alone is refused: $(cat "$tmp/out")"
expect doorbell-test ap_ssid "Kelpie Net 5"
configure -DDOORBELL_TEST_AP_SSID=BN-test -DDOORBELL_TEST_AP_PASSPHRASE=OtherPass99 ||
  fail "the test image's own access point is refused: $(cat "$tmp/out")"
expect doorbell-test ap_passphrase OtherPass99
expect doorbell ap_passphrase HarbourLk42
configure -DDOORBELL_GMT_DIFF_HR=-3 -DDOORBELL_GMT_DIFF_MIN=30 -DDOORBELL_TEST_GMT_DIFF_HR=+5 ||
  fail "zones behind and ahead of UTC are refused: $(cat "$tmp/out")"
expect doorbell gmt_diff_hr -3
expect doorbell-test gmt_diff_hr 5
configure '-DDOORBELL_MESSAGE=Knock, knock! Who'"'"'s there?' || fail "a message with an apostrophe is refused"
# A cache written before the test image's access point followed: its untouched default
# follows now, so a changed production passphrase does not split the access point.
printf 'set(DOORBELL_TEST_AP_PASSPHRASE "HarbourLk42" CACHE STRING "Access point passphrase")\n' >"$tmp/old-cache.cmake"
configure -C "$tmp/old-cache.cmake" -DDOORBELL_AP_PASSPHRASE=MyOwnPass11 ||
  fail "an old cache's default does not follow: $(cat "$tmp/out")"
expect doorbell-test ap_passphrase MyOwnPass11

echo "$n configures, $failures failed"
exit $((failures > 0))
