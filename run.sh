#!/usr/bin/env bash
# The door bell in its simulated world: installs what is missing, builds with the host
# preset if needed, creates a fresh world, starts it and the production image against it.
# Press 2 or 3 for button S2 or S3, q to quit; each run's console shows here, followed by
# what the world received. `--press N` does N presses of S2 instead, one after the end of
# the run before, prints the console and the gateway's messages, and exits 0 only if N
# messages reached the gateway. See --help.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

usage() {
  cat <<'EOF'
usage: ./run.sh [options]
  --press N          press S2 N times, each after the end of the run before, print the
                     console and what the world received; exit 0 only if N messages
                     (N SMS requests, for the test image) arrived
  --image NAME       doorbell (default: talks to the SMS gateway) or doorbell-test (talks
                     to the request inspector)
  --world DIR        use the world in DIR, creating it if missing (default: a fresh world
                     in worlds/NAME, replaced at every start; while another run.sh of
                     this clone uses it, worlds/NAME-2, -3, ...); refused while the
                     world in DIR is running
  --time-scale X     time scale of a world created here (default 1)
  --timeout S        bound of every wait, in seconds (default 60)
  --build-dir DIR    use the images already built in DIR; install and build nothing
  --board            also serve the board page (buttons, console, phone, the world's
                     switches) on 127.0.0.1 and print its URL; runs until q or Ctrl-C
  --target T         host (default) or qemu: the image built for our Cortex-M4 port,
                     booted under QEMU (machine mps2-an386), its network processor (the
                     emulated one) reached through a bridge on its serial link
  --link L           with --target qemu: what carries the image's link to its network
                     processor, uart1 (default) or ethernet (the board's Ethernet
                     controller on QEMU's stream back-end: whole frames at once)
  --figures          with --target qemu: instead of a run, the QEMU image's measured
                     stack high-water marks and heap peak after boot, join and one
                     press in a fresh world (as the budget report's QEMU rows)
  --scenario FILE    replay a scenario file (see the README) on --target and print
                     its report; exits 0 only when every expectation held
  -h, --help         this text
  --version          the project's version
  -- ARGS...         options for the image itself (see its --help), e.g. -- --trace
A world created here follows the build's settings (access point, host names, CA files,
client id and secret, from the build directory's doorbell-settings.json).
With --press, the image's reasons (a refused join, ...) show on standard error as they
come; a join refused for a wrong passphrase or an unknown SSID ends the wait at once.
Keys, without --press: 2 presses S2, 3 presses S3, q quits. The processes started
here are stopped when it ends.
EOF
}

die() {
  echo "run.sh: $*" >&2
  exit 1
}

presses=""
image=doorbell
world=""
scale=1
timeout=60
build_dir=""
board=""
figures=""
target=host
link=uart1
scenario=""
image_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --press) presses=${2:-}; shift 2 || true ;;
    --image) image=${2:-}; shift 2 || true ;;
    --world) world=${2:-}; shift 2 || true ;;
    --time-scale) scale=${2:-}; shift 2 || true ;;
    --timeout) timeout=${2:-}; shift 2 || true ;;
    --build-dir) build_dir=${2:-}; shift 2 || true ;;
    --board) board=1; shift ;;
    --target) target=${2:-}; shift 2 || true ;;
    --link) link=${2:-}; shift 2 || true ;;
    --figures) figures=1; shift ;;
    --scenario) scenario=${2:-}; shift 2 || true ;;
    -h|--help) usage; exit 0 ;;
    --version) echo "run.sh $(scripts/project-version.sh)"; exit 0 ;;
    --) shift; image_args=("$@"); break ;;
    *) usage >&2; exit 2 ;;
  esac
done
number() { [[ "$1" =~ ^[0-9]+$ ]]; }
if [ -n "$presses" ] && ! { number "$presses" && [ "$presses" -ge 1 ]; }; then
  echo "run.sh: --press needs a number of presses, 1 or more" >&2; exit 2
fi
number "$timeout" && [ "$timeout" -ge 1 ] || { echo "run.sh: --timeout needs whole seconds" >&2; exit 2; }
case "$image" in doorbell|doorbell-test) ;; *) echo "run.sh: --image is doorbell or doorbell-test" >&2; exit 2 ;; esac
[ -z "$board" ] || [ -z "$presses" ] || { echo "run.sh: --board is for presses by hand, not with --press" >&2; exit 2; }
case "$target" in host|qemu) ;; *) echo "run.sh: --target is host or qemu" >&2; exit 2 ;; esac
[ -z "$figures" ] || [ "$target" = qemu ] || { echo "run.sh: --figures is for --target qemu" >&2; exit 2; }
case "$link" in uart1|ethernet) ;; *) echo "run.sh: --link is uart1 or ethernet" >&2; exit 2 ;; esac
if [ "$link" = ethernet ] && { [ "$target" != qemu ] || [ -n "$figures" ] || [ -n "$scenario" ]; }; then
  echo "run.sh: --link ethernet is for a run or --press with --target qemu" >&2; exit 2
fi


qemu_dir=build/qemu-m4
if [ -z "$build_dir" ]; then
  # Standard output is for the console and the world's records; the build talks on stderr.
  echo "run.sh: checking the Debian packages" >&2
  scripts/install-deps.sh >&2
  echo "run.sh: building the images and the world (build/host)" >&2
  [ -f build/host/build.ninja ] || cmake --preset host >&2
  cmake --build --preset host --target doorbell doorbell-test doorbell-world doorbell-netproc-bridge >&2
  build_dir=build/host
  if [ "$target" = qemu ]; then
    # The host build's settings, so the QEMU image meets the world made for them.
    cmake --preset qemu-m4 -C build/host/doorbell-settings.cmake >&2
    cmake --build --preset qemu-m4 --target "$image.elf" >&2
  fi
fi
bin="$build_dir/$image"
launcher="$build_dir/world/doorbell-world"
[ -x "$bin" ] && [ -x "$launcher" ] || die "no $bin or $launcher; build first (or drop --build-dir)"
if [ "$target" = qemu ]; then
  # The image under QEMU (the harness stops QEMU by its pid when it ends), its UART1 on
  # the bridge to the emulated network processor.
  bridge="$build_dir/doorbell-netproc-bridge"
  elf="$qemu_dir/platform/qemu-m4/$image.elf"
  [ -x "$bridge" ] && [ -f "$elf" ] || die "no $bridge or $elf; build first (or drop --build-dir)"
  if [ -n "$figures" ]; then
    echo "run.sh: QEMU (mps2-an386, Cortex-M4): measuring $elf in a fresh world of $build_dir" >&2
    figures_json=$(python3 tests/qemu/qemu_harness.py figures "$elf" --host-build "$build_dir") ||
      die "the QEMU run gave no figures: $figures_json"
    # The harness's JSON as a table, then the JSON itself for scripts.
    python3 - "$figures_json" "$(basename "$elf")" <<'PY'
import json, sys
f = json.loads(sys.argv[1])
print(f"QEMU mps2-an386 (Cortex-M4), {sys.argv[2]}: {f['run']}")
row = lambda what, used, of, unit="bytes": print(f"  {what:<34} {used:>6} of {of:>6} {unit}")
for t in f["tasks"]:
    row(f"stack of task {t['name']}", t["used"], t["stack"])
row("system stack, main", f["system_stack"]["main"], f["system_stack"]["stack"])
row("system stack, handlers", f["system_stack"]["used"], f["system_stack"]["stack"])
row("heap peak", f["heap"]["peak"], 32768)
print(f"  {'heap in use at the end':<34} {f['heap']['in_use']:>6} bytes")
print(f"  {'boot to the join attempt':<34} {f['boot_to_join_ms']:>6} ms wall")
PY
    echo "$figures_json"
    exit 0
  fi
fi

# A scenario: the runner makes its own world (or uses --world), starts what it needs,
# replays the file and stops all of it by pid.
if [ -n "$scenario" ]; then
  # A relative path is the caller's: the script runs from the tree's top.
  case "$scenario" in /*) ;; *) scenario="$OLDPWD/$scenario" ;; esac
  [ -f "$scenario" ] || die "no scenario file $scenario"
  exec python3 world/scenario/doorbell_scenario.py run "$scenario" --target "$target" \
    --build-dir "$build_dir" --qemu-build "$qemu_dir" ${world:+--world "$world"}
fi

# The build's settings (access points, host names, CA files, client id and secret): the
# world made here follows them, and the world's gateway takes the credentials from this
# file (mode 0600), never from a command line.
settings="$build_dir/doorbell-settings.json"
[ -f "$settings" ] || die "no $settings; configure the build again (cmake --preset host)"

# Whose services run in world $1: the pid of a live doorbell-world from its ready file.
world_running() {
  local pid
  pid=$(grep -o '"pid":[0-9]*' "$1/run/ready" 2>/dev/null | head -n 1 | cut -d: -f2)
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null &&
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q doorbell-world && echo "$pid"
}
# A world made here is fresh at every start; a world given with --world is kept as it is.
# Each fresh world is held by the run.sh that made it (a lock beside it, with its pid):
# a second run.sh of this clone takes the next one instead of replacing it.
if [ -z "$world" ]; then
  mkdir -p "$root/worlds"
  for n in "" -2 -3 -4 -5 -6 -7 -8 -9; do
    candidate="$root/worlds/$image$n"
    exec 5>>"$candidate.lock"
    if flock -n 5; then
      running=$(world_running "$candidate" || true)
      if [ -z "$running" ]; then
        world=$candidate
        echo "$$" >"$candidate.lock"
        break
      fi
      why="its services run, doorbell-world pid $running"
    else
      why="run.sh pid $(cat "$candidate.lock" 2>/dev/null || echo '?') runs in it"
    fi
    exec 5>&-
    echo "run.sh: worlds/$image$n is in use ($why); taking the next" >&2
  done
  [ -n "$world" ] || die "every world worlds/$image to worlds/$image-9 is in use; stop a run.sh or give --world DIR"
  if [ -e "$world" ]; then
    [ -f "$world/world.json" ] || die "$world exists and is not a world; not replacing it"
    rm -rf "$world"
  fi
elif running=$(world_running "$world"); then
  die "the world $world is running already (doorbell-world pid $running); stop it first, or give another --world DIR"
fi
if [ ! -f "$world/world.json" ]; then
  mkdir -p "$(dirname "$world")"
  echo "run.sh: creating the world $world" >&2
  "$launcher" create "$world" --time-scale "$scale" --settings "$settings" >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/doorbell-run.XXXXXX")
: >"$work/bridge.err"  # the QEMU bridge's standard error (its network processor's reasons)
console="$work/console"
world_pid=""
bridge_pid=""
image_pid=""
shown_pid=""
reasons_pid=""
tty_state=""
stop_all() {
  local code=$?
  trap - EXIT INT TERM
  [ -n "$tty_state" ] && stty "$tty_state" 2>/dev/null
  stop_pid() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  }
  # The image first, so the console follower (which follows it by pid) prints what the
  # image wrote up to its end and then leaves by itself; killed only if it does not.
  [ -z "$image_pid" ] || stop_pid "$image_pid"
  local follower tries
  for follower in "$shown_pid" "$reasons_pid"; do
    [ -n "$follower" ] || continue
    tries=0
    while kill -0 "$follower" 2>/dev/null && [ $tries -lt 30 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    stop_pid "$follower"
  done
  [ -z "$bridge_pid" ] || stop_pid "$bridge_pid"
  [ -z "$world_pid" ] || stop_pid "$world_pid"
  exec 3>&- 2>/dev/null || true
  rm -rf "$work"
  exit "$code"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Bounded wait: until "$@" succeeds, at most $timeout seconds.
wait_for() {
  local end=$((SECONDS + timeout))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    kill -0 "$image_pid" 2>/dev/null || [ -z "$image_pid" ] || return 1
    sleep 0.1
  done
}
count_in_console() { grep -ac -- "$1" "$console" 2>/dev/null || true; }
ready() { grep -qs "\"pid\":$world_pid[,}]" "$world/run/ready"; }
joined() { [ "$(count_in_console 'Connected to the AP: ')" -ge 1 ]; }
if [ "$target" = qemu ]; then
  # The QEMU image's control socket is the harness's: it asks the port on the host
  # channel (idle) and holds a press until the port says the buttons are armed.
  control_sock="$work/qemu-control.sock"
else
# The image's control socket: where --control or --state for the image put it.
control_sock="$world/device/control.sock"
for ((k = 0; k + 1 < ${#image_args[@]}; k++)); do
  case "${image_args[$k]}" in
    --state) control_sock="${image_args[$((k + 1))]}/control.sock" ;;
  esac
done
for ((k = 0; k + 1 < ${#image_args[@]}; k++)); do
  [ "${image_args[$k]}" != --control ] || control_sock="${image_args[$((k + 1))]}"
done
fi
# One command on the image's control socket; its answer line.
image_control() {
  python3 - "$control_sock" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(70)
s.connect(sys.argv[1])
s.sendall((sys.argv[2] + "\n").encode())
print(s.makefile().readline().strip())
PY
}
# The image has nothing to do without a press: started up with both buttons armed (the
# arming comes after the console's last start-up line), or done with every run.
at_rest() { image_control "idle 1000" 2>/dev/null | grep -q '^idle console '; }
ended() { [ "$(count_in_console 'Button Pressed End')" -ge "$1" ]; }

# What reached the world: the gateway's messages, or the inspector's records.
if [ "$image" = doorbell ]; then what=messages; else what=requests; fi
received() { "$launcher" ctl "$world" "$what"; }
# Accepted messages, or SMS requests (POST) at the inspector.
received_count() {
  if [ "$what" = messages ]; then
    received | grep -c '"received_at"' || true
  else
    received | grep -c '"method": "POST"' || true
  fi
}

# The last N of them, one line each: the gateway's own lines for accepted messages, or
# method and target of the inspector's SMS requests.
newest() {
  if [ "$what" = messages ]; then
    grep '^SMS to ' "$work/world.out" | tail -n "$1"
  else
    received | grep -E '^    "(method|target)"' | paste - - |
      sed -E 's/^ *"method": "([^"]*)",[[:space:]]*"target": "([^"]*)".*/inspector: \1 \2/' |
      grep 'inspector: POST' | tail -n "$1"
  fi
}

rm -f "$world/run/ready"
# The board shows the console file that the image writes below.
run_args=()
[ -z "$board" ] || run_args+=(--board --console "$console")
echo "run.sh: starting the world's services" >&2
"$launcher" run "$world" --settings "$settings" "${run_args[@]}" >"$work/world.out" 2>"$work/world.err" &
world_pid=$!
wait_for ready || die "the world did not start: $(cat "$work/world.err")"
if [ -n "$board" ]; then
  # The page names the device's time zone when the URL gives it: the build's offset.
  zone=$(python3 - "$settings" "$image" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))[sys.argv[2]]
hr, mi = int(s["gmt_diff_hr"]), int(s["gmt_diff_min"])
print("UTC%s%d%%3A%02d" % ("-" if hr < 0 else "%2B", abs(hr), mi))
PY
  ) || zone=""
  echo "run.sh: board at $(cat "$world/run/board.url")${zone:+&zone=$zone}" >&2
fi
# Only what arrives from now on counts (a world given with --world may hold older records).
baseline=$(received_count)

mkfifo "$work/buttons"
exec 3<>"$work/buttons"
# The image's own messages (--trace among them) show as they come when keys drive it.
# Scripted, its trace goes to a file, shown when something fails.
if [ -n "$presses" ]; then
  exec 4>"$work/image.err"
  [ "$target" = qemu ] || image_args+=(--trace)
else
  # Our own standard error, shared: reopening it by name would empty a file it goes to.
  exec 4>&2
fi
# There before the follower starts: the image's own redirection may come after that.
: >"$console"
if [ "$target" = qemu ]; then
  echo "run.sh: starting $image on QEMU (mps2-an386, Cortex-M4: $elf); it joins the access point" >&2
else
  echo "run.sh: starting $image; it joins the access point" >&2
fi
if [ "$target" = qemu ]; then
  bridge_args=()
  [ "$link" = uart1 ] || bridge_args=(--qemu-ethernet)
  "$bridge" --listen "$work/netproc.sock" --world "$world" "${bridge_args[@]}" 2>"$work/bridge.err" &
  bridge_pid=$!
  # Its socket's file is there from its bind on; it takes connections once it says so.
  wait_for grep -qs "listening on " "$work/bridge.err" || die "the bridge did not start: $(cat "$work/bridge.err")"
  python3 tests/qemu/qemu_harness.py run --link "$work/netproc.sock" --link-carrier "$link" --control "$control_sock" \
    --world "$world" "$elf" \
    "${image_args[@]}" \
    <"$work/buttons" >"$console" 2>&4 4>&- &
else
  "$bin" --world "$world" "${image_args[@]}" <"$work/buttons" >"$console" 2>&4 4>&- &
fi
image_pid=$!
exec 4>&-

# A refused join that no waiting mends: the build and the world disagree.
# On QEMU the network processor is the bridge's: its reasons are in the bridge's file.
refused() {
  local said
  said=$(grep -a -h -m 1 -E '^network processor: join .* refused: (wrong passphrase|no access point with this SSID)' \
    "$work/image.err" "$work/bridge.err" 2>/dev/null) || return 1
  echo "${said%%$'\n'*}"
}
joined_or_refused() { joined || refused >/dev/null; }

if [ -n "$presses" ]; then
  # The image's reasons on our standard error as they come (its trace stays in the file,
  # shown when something fails); the follower leaves once the image has gone.
  tail -q -n +1 -s 0.1 --pid="$image_pid" -f "$work/image.err" "$work/bridge.err" |
    grep -a --line-buffered -v '^\[platform\] ' >&2 &
  reasons_pid=$!
  failure=""
  if ! wait_for joined_or_refused; then
    failure="the door bell did not join the access point within ${timeout} s"
  elif ! joined; then
    failure="the door bell did not join the access point: $(refused | sed 's/^network processor: //') (the world and the build disagree: no wait mends it)"
  elif ! wait_for at_rest; then
    failure="the door bell did not arm its buttons within ${timeout} s"
  else
    for ((i = 1; i <= presses; i++)); do
      echo s2 >&3
      if ! wait_for ended "$i"; then
        failure="press $i: no end banner within ${timeout} s"
        break
      fi
    done
  fi
  if [ -z "$failure" ]; then
    # The gateway may still be taking the last message as the run ends.
    end=$((SECONDS + (timeout < 10 ? timeout : 10)))
    until [ "$(($(received_count) - baseline))" -ge "$presses" ] || [ $SECONDS -ge $end ]; do sleep 0.1; done
    got=$(($(received_count) - baseline))
    [ "$got" -ge "$presses" ] || failure="$got of $presses messages arrived at the world ($what)"
  fi
  kill -0 "$image_pid" 2>/dev/null || failure="${failure:-the image stopped}: $(cat "$work/image.err")"
  cat "$console"
  echo
  echo "==== $what received by the world ($world) ===="
  received
  if [ -n "$failure" ]; then
    echo "run.sh: $failure" >&2
    exit 1
  fi
  exit 0
fi

# Interactive: the console as it comes, the world's records after each run.
# Follows the image by pid: once it has gone, the rest of the file and then an end.
tail -n +1 -s 0.1 --pid="$image_pid" -f "$console" &
shown_pid=$!
# Keys wait for the join: a press before it would have no effect (as on the device).
if ! wait_for joined; then
  echo "run.sh: no join within ${timeout} s; presses have no effect until then" >&2
elif ! wait_for at_rest; then
  echo "run.sh: the buttons were not armed within ${timeout} s" >&2
fi
where=""
[ "$target" != qemu ] || where="on QEMU (mps2-an386, Cortex-M4), "
echo "run.sh: ${where}world $world; keys: 2 = S2, 3 = S3, q = quit" >&2
if [ -t 0 ]; then
  tty_state=$(stty -g)
  stty -icanon -echo min 1
fi
seen_runs=0
seen=$baseline
input=open
rested=no
while :; do
  key=""
  if [ "$input" = open ]; then
    status=0
    IFS= read -r -s -n 1 -t 0.2 key || status=$?
    # Past the end of the input there are no more keys.
    [ "$status" -eq 0 ] || [ "$status" -gt 128 ] || input=closed
  else
    if [ -n "$board" ]; then
      # The board still presses: then only q, Ctrl-C or SIGTERM ends the run.
      sleep 0.2
    else
      # No key can come any more: leave once the runs the keys gave are over (and their
      # records shown, below).
      [ "$rested" = no ] || break
      wait_for at_rest || true
      rested=yes
    fi
  fi
  # On the control socket, a press has reached its button when the answer comes, so a
  # rest seen after it is the rest after the run it gave.
  case "$key" in
    # A digit names a button of the board (2 = S2, 3 = S3); the image knows which exist.
    [0-9]) image_control "press S$key" >/dev/null 2>&1 || echo "s$key" >&3 ;;
    q|Q) break ;;
  esac
  kill -0 "$image_pid" 2>/dev/null || die "the image stopped"
  runs=$(count_in_console 'Button Pressed End')
  if [ "$runs" -gt "$seen_runs" ]; then
    # The gateway may still be taking the message as the run ends (a bounded wait).
    end=$((SECONDS + (timeout < 10 ? timeout : 10)))
    until [ "$(received_count)" -ge $((seen + runs - seen_runs)) ] || [ $SECONDS -ge $end ]; do sleep 0.1; done
    seen_runs=$runs
    now=$(received_count)
    if [ "$now" -gt "$seen" ]; then
      echo "---- the world received:" >&2
      newest $((now - seen)) >&2
    else
      echo "---- nothing new reached the world" >&2
    fi
    seen=$now
  fi
done
