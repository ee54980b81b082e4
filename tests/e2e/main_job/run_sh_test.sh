#!/usr/bin/env bash
# The README's first command against worlds of its own: scripted presses of either
# image, a run that must fail with a reason, and keys from standard input. After each,
# nothing it started is left running.
# usage: run_sh_test.sh RUN_SH BUILD_DIR CASE
set -uo pipefail
run_sh=$1
build_dir=$2
case_name=$3
launcher="$build_dir/world/doorbell-world"
settings="$build_dir/doorbell-settings.json"
# A setting of the production image, from the build's settings file.
setting() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["doorbell"][sys.argv[2]])' "$settings" "$1"; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/doorbell-run-sh-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
world="$tmp/world"
failures=0
fail() {
  echo "FAIL ($case_name): $*" >&2
  failures=$((failures + 1))
}

# The world's time scale as the other end-to-end tests take it (world_fixture.h): 0.05,
# stretched below four cores, under a load above the machine's cores and under
# ThreadSanitizer (DOORBELL_TIME_SCALE_FACTOR replaces the machine's factor); at most 1.
tsan=0
grep -qs 'fsanitize=thread' "$build_dir/CMakeCache.txt" && tsan=1
scale=$(awk -v cores="$(nproc)" -v online="$(nproc --all)" -v tsan=$tsan -v forced="${DOORBELL_TIME_SCALE_FACTOR:-}" 'BEGIN {
  getline load < "/proc/loadavg"; split(load, l, " ")
  f = 4 / cores; if (f < 1) f = 1
  if (l[1] > online) f *= (l[1] / online > 4 ? 4 : l[1] / online)
  if (tsan) f *= 2
  if (forced + 0 > 0) f = forced + 0
  s = 0.05 * f; if (s > 1) s = 1
  print s
}')
# Seconds of one silent NTP attempt (its 10-s receive time-out at that scale), rounded up.
attempt=$(awk -v s="$scale" 'BEGIN { a = 10 * s; print (a == int(a)) ? a : int(a) + 1 }')
"$launcher" create "$world" --time-scale "$scale" --settings "$settings" >/dev/null 2>&1 ||
  { echo "cannot create a world" >&2; exit 1; }

# run.sh with a bound of its own, so a hang fails the case instead of the suite.
run() { timeout --kill-after=5 90 "$run_sh" --build-dir "$build_dir" --world "$world" "$@" >"$tmp/out" 2>"$tmp/err"; }
expect_exit() {
  local want=$1 got=$2
  [ "$got" -eq "$want" ] || fail "exit $got, expected $want; stderr: $(cat "$tmp/err")"
}
expect_out() { grep -qF -- "$1" "$tmp/out" || fail "standard output lacks '$1'"; }
expect_err() { grep -qF -- "$1" "$tmp/err" || fail "standard error lacks '$1': $(cat "$tmp/err")"; }
count_out() { grep -acF -- "$1" "$tmp/out" || true; }

case "$case_name" in
  press)
    run --press 2; expect_exit 0 $?
    [ "$(count_out 'Button Pressed End')" -eq 2 ] || fail "expected 2 end banners"
    # The console first, then the gateway's two messages.
    expect_out "==== messages received by the world"
    [ "$(sed -n '/^==== messages/,$p' "$tmp/out" | grep -cF "\"body\": \"$(setting message)\"")" -eq 2 ] ||
      fail "expected two messages after the console"
    ;;
  test-image)
    run --image doorbell-test --press 1; expect_exit 0 $?
    expect_out "==== requests received by the world"
    expect_out '"method": "GET"'
    expect_out '"method": "POST"'
    expect_out '"target": "/1bshqxx1"'
    ;;
  refused)
    # After power-up the device has no token; the gateway refuses it, and nothing arrives.
    "$launcher" ctl "$world" gateway token-401 >/dev/null
    run --press 1 --timeout 2; expect_exit 1 $?
    expect_err "0 of 1 messages arrived"
    [ "$(count_out 'Button Pressed End')" -eq 1 ] || fail "the console is printed even so"
    ;;
  no-time)
    # Bounded past the first silent attempt, so its retry line is on the console.
    "$launcher" ctl "$world" ntp silent >/dev/null
    run --press 1 --timeout $((attempt + 2)); expect_exit 1 $?
    expect_err "press 1: no end banner within $((attempt + 2)) s"
    expect_out "Failed to get time from SNTP server. Retrying."
    ;;
  keys)
    # Keys from a pipe: one press of S2, then the end of the input.
    printf 2 | timeout --kill-after=5 90 "$run_sh" --build-dir "$build_dir" --world "$world" >"$tmp/out" 2>"$tmp/err"
    expect_exit 0 $?
    expect_out "Button Pressed End"
    expect_err "---- the world received:"
    expect_err "SMS to $(setting recipient): $(setting message)"
    ;;
  board)
    # The board page's API drives the same run that keys would: a press through it gives
    # the SMS; without the token nothing happens. Only SIGTERM ends it.
    timeout --kill-after=5 90 "$run_sh" --build-dir "$build_dir" --world "$world" --board </dev/null >"$tmp/out" 2>"$tmp/err" &
    pid=$!
    url=""
    for _ in $(seq 600); do
      url=$(sed -n 's/^run.sh: board at //p' "$tmp/err")
      [ -z "$url" ] && kill -0 $pid 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$url" ] || fail "no board URL: $(cat "$tmp/err")"
    origin=${url%%/?token=*}
    token=${url##*token=}
    token=${token%%&*}
    api() { curl -s --max-time 10 -o "$tmp/api" -w '%{http_code}' "$@"; }
    for _ in $(seq 600); do
      api "$origin/api/state?token=$token" >/dev/null
      grep -q '"connection":"joined' "$tmp/api" && break
      sleep 0.1
    done
    grep -q '"connection":"joined' "$tmp/api" || fail "the board never showed the join: $(cat "$tmp/api")"
    [ "$(api -X POST -d '{"button":"S2"}' "$origin/api/press")" = 403 ] || fail "a press without the token was taken"
    [ "$(api -X POST -H "X-Board-Token: $token" -d '{"button":"S2"}' "$origin/api/press")" = 200 ] ||
      fail "the press was refused: $(cat "$tmp/api")"
    "$launcher" ctl "$world" wait-messages 1 --timeout 30 >/dev/null || fail "no SMS after the board's press"
    sleep 0.5
    [ "$("$launcher" ctl "$world" messages | grep -c '"received_at"')" -eq 1 ] || fail "expected exactly one SMS"
    kill -0 $pid 2>/dev/null || fail "run.sh --board ended by itself: $(cat "$tmp/err")"
    kill -TERM $pid
    wait $pid
    status=$?
    [ "$status" -eq 130 ] || fail "exit $status after SIGTERM, expected 130"
    expect_out "Button Pressed End"
    [ ! -e "$world/run/board.url" ] || fail "the board's URL file is left behind"
    ;;
  second)
    # A second run.sh beside a first one: it never takes the first's world. Given the
    # running world, it refuses and names it; with a fresh world (in a clone of its own
    # here, where its worlds/ go) it takes the next one, and the first goes on working.
    "$launcher" run "$world" --settings "$settings" >/dev/null 2>&1 &
    world_pid=$!
    for _ in $(seq 300); do grep -qs "\"pid\":$world_pid" "$world/run/ready" && break; sleep 0.1; done
    run --press 1; expect_exit 1 $?
    expect_err "the world $world is running already (doorbell-world pid $world_pid)"
    grep -qs "\"pid\":$world_pid" "$world/run/ready" || fail "the running world lost its ready file"
    kill "$world_pid"; wait "$world_pid" 2>/dev/null

    mkdir "$tmp/clone"
    cp "$run_sh" "$tmp/clone/run.sh"
    mkfifo "$tmp/keys"
    exec 7<>"$tmp/keys"
    timeout --kill-after=5 90 "$tmp/clone/run.sh" --build-dir "$build_dir" --time-scale "$scale" \
      <"$tmp/keys" >"$tmp/out1" 2>"$tmp/err1" &
    first=$!
    for _ in $(seq 600); do grep -qs "keys: 2 = S2" "$tmp/err1" && break; kill -0 $first 2>/dev/null || break; sleep 0.1; done
    grep -qs "keys: 2 = S2" "$tmp/err1" || fail "the first run.sh never took keys: $(cat "$tmp/err1")"
    timeout --kill-after=5 90 "$tmp/clone/run.sh" --build-dir "$build_dir" --time-scale "$scale" --press 1 \
      >"$tmp/out" 2>"$tmp/err"
    expect_exit 0 $?
    # The pid it names is the first run.sh (below our timeout).
    holder=$(sed -n 's/^run.sh: worlds\/doorbell is in use (run.sh pid \([0-9]*\) runs in it); taking the next$/\1/p' "$tmp/err")
    [ -n "$holder" ] && [ "$(ps -o ppid= -p "$holder" | tr -d ' ')" = "$first" ] ||
      fail "the refusal does not name the first run.sh: $(cat "$tmp/err")"
    expect_err "creating the world $tmp/clone/worlds/doorbell-2"
    printf 2 >&7
    for _ in $(seq 600); do grep -qs -- "---- the world received:" "$tmp/err1" && break; sleep 0.1; done
    grep -qs "SMS to $(setting recipient)" "$tmp/err1" || fail "the first run.sh's press gave no SMS: $(cat "$tmp/err1")"
    printf q >&7
    wait $first
    status=$?
    [ "$status" -eq 0 ] || fail "the first run.sh exited $status: $(cat "$tmp/err1")"
    exec 7>&-
    ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac

# Whatever run.sh started has been stopped: the world took its ready file with it and the
# image its control socket.
[ ! -e "$world/run/ready" ] || fail "the world is still running: $(cat "$world/run/ready")"
[ ! -e "$world/device/control.sock" ] || fail "the image left its control socket"
exit $((failures > 0))
