#!/bin/bash
# The door bell's work done the way a Linux user would script it: one SNTP query with
# chronyd (the clock is only read, never set), then curl: the token request and the SMS
# post, TLS 1.2 with AES256-SHA, verified against the world's CA.
#
# Settings come from the environment (press_to_sms.py sets them from the world and the
# build's CMake cache):
#   NTP_ADDRESS NTP_PORT                       the NTP server
#   GATEWAY_NAME GATEWAY_ADDRESS GATEWAY_PORT  the gateway: its certificate's name, where it listens
#   CA_FILE                                    the CA that signed the gateway's certificate
#   CLIENT_ID CLIENT_SECRET                    OAuth client credentials
#   RECIPIENT MESSAGE TOKEN_PATH SMS_TARGET    what to send where
#   MODE   two-step (default): curl fetches the token, a second curl posts the SMS with it
#          (two connections: a token read from a response cannot reach a later request of
#          the same curl run, whose options are all read before the first transfer);
#          one-connection: one curl run does both requests on one connection, the post
#          carrying the token of an earlier run from TOKEN_FILE; the new token goes there.
#   WORK_DIR  a private directory for chronyd's files and TOKEN_FILE
# Secrets and tokens reach curl through its standard input, never its command line, and
# are never printed. Prints "sntp_done=<CLOCK_REALTIME seconds>" once the time is read.
set -euo pipefail

for v in NTP_ADDRESS NTP_PORT GATEWAY_NAME GATEWAY_ADDRESS GATEWAY_PORT CA_FILE CLIENT_ID CLIENT_SECRET \
         RECIPIENT WORK_DIR; do
    if [ -z "${!v:-}" ]; then echo "sms_by_curl.sh: $v is not set" >&2; exit 2; fi
done
MESSAGE=${MESSAGE:-Knock, knock!}
TOKEN_PATH=${TOKEN_PATH:-/v1/oauth/token}
SMS_TARGET=${SMS_TARGET:-/v1/sms/messages}
MODE=${MODE:-two-step}
TOKEN_FILE=${TOKEN_FILE:-$WORK_DIR/token}

# Values that go into curl's config or the JSON body unquoted.
plain() { [[ $2 =~ ^[A-Za-z0-9._~-]+$ ]] || { echo "sms_by_curl.sh: $1 has characters this script does not quote" >&2; exit 2; }; }
plain CLIENT_ID "$CLIENT_ID"; plain CLIENT_SECRET "$CLIENT_SECRET"; plain RECIPIENT "$RECIPIENT"
[[ $MESSAGE =~ ^[A-Za-z0-9\ ,.!?-]+$ ]] || { echo "sms_by_curl.sh: MESSAGE has characters this script does not quote" >&2; exit 2; }

# 1. The time. chronyd drops root; its pid file lives where it may remove it again.
conf=$WORK_DIR/chrony.conf
if [ ! -e "$conf" ]; then
    printf 'server %s port %s iburst maxsamples 1\npidfile %s/chronyd.pid\ncmdport 0\n' \
        "$NTP_ADDRESS" "$NTP_PORT" "$WORK_DIR" > "$conf"
    if [ "$(id -u)" = 0 ] && id _chrony >/dev/null 2>&1; then chown _chrony "$WORK_DIR"; fi
fi
if ! chronyd -Q -f "$conf" -t 10 > "$WORK_DIR/chronyd.log" 2>&1 ||
   ! grep -q 'System clock wrong by' "$WORK_DIR/chronyd.log"; then
    echo "sms_by_curl.sh: no time from $NTP_ADDRESS port $NTP_PORT" >&2; exit 1
fi
echo "sntp_done=$EPOCHREALTIME"

# 2. Token and SMS.
base="https://$GATEWAY_NAME:$GATEWAY_PORT"
tls="tlsv1.2
tls-max = 1.2
ciphers = AES256-SHA
cacert = \"$CA_FILE\"
resolve = \"$GATEWAY_NAME:$GATEWAY_PORT:$GATEWAY_ADDRESS\"
silent
show-error
fail
max-time = 10"
token_url="$base$TOKEN_PATH?client_id=$CLIENT_ID&client_secret=$CLIENT_SECRET&grant_type=client_credentials&scope=SMS"
body="{\"to\":\"$RECIPIENT\",\"body\":\"$MESSAGE\"}"
token_of() { sed -n 's/.*"access_token" *: *"\([A-Za-z0-9._~+\/-]*\)".*/\1/p' "$1"; }
umask 077

case $MODE in
two-step)
    curl -K - -o "$WORK_DIR/token.json" <<EOF
$tls
url = "$token_url"
EOF
    token=$(token_of "$WORK_DIR/token.json")
    [ -n "$token" ] || { echo "sms_by_curl.sh: no access_token in the token response" >&2; exit 1; }
    printf '%s\n' "$token" > "$TOKEN_FILE"
    curl -K - -o /dev/null <<EOF
$tls
url = "$base$SMS_TARGET"
header = "Authorization: Bearer $token"
header = "Content-Type: application/json"
data = "$(printf '%s' "$body" | sed 's/"/\\"/g')"
EOF
    ;;
one-connection)
    [ -s "$TOKEN_FILE" ] || { echo "sms_by_curl.sh: one-connection needs a token in $TOKEN_FILE" >&2; exit 2; }
    token=$(cat "$TOKEN_FILE")
    curl -K - <<EOF
$tls
url = "$token_url"
output = "$WORK_DIR/token.json"
next
$tls
url = "$base$SMS_TARGET"
output = "/dev/null"
header = "Authorization: Bearer $token"
header = "Content-Type: application/json"
data = "$(printf '%s' "$body" | sed 's/"/\\"/g')"
EOF
    token=$(token_of "$WORK_DIR/token.json")
    [ -n "$token" ] || { echo "sms_by_curl.sh: no access_token in the token response" >&2; exit 1; }
    printf '%s\n' "$token" > "$TOKEN_FILE"
    ;;
*)
    echo "sms_by_curl.sh: MODE must be two-step or one-connection" >&2; exit 2 ;;
esac
