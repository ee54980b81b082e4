#!/usr/bin/env bash
# The secrets of the build's settings (passphrase, client id and secret) stay with their
# owner while the door bell runs as a user runs it, `./run.sh --press 1`:
#   ps      no process of the run shows one in its arguments (`ps -eo args`, which any
#           local user can read); the world and the image are seen while they run
#   nobody  the user nobody reads none from the build tree, the world (its description,
#           records and logs) or the device's state directory, and the files that hold
#           them are the owner's only; skipped unless run as root
# usage: secrets_test.sh RUN_SH BUILD_DIR CASE
set -uo pipefail
run_sh=$1
build_dir=$(cd "$2" && pwd)
case_name=$3
settings="$build_dir/doorbell-settings.json"
setting() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["doorbell"][sys.argv[2]])' "$settings" "$1"; }
secrets=("$(setting ap_passphrase)" "$(setting client_id)" "$(setting client_secret)")

if [ "$case_name" = nobody ]; then
  [ "$(id -u)" -eq 0 ] || { echo "skipped: reading as another user needs root (setpriv)"; exit 77; }
  id nobody >/dev/null 2>&1 || { echo "skipped: there is no user nobody"; exit 77; }
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/doorbell-secrets-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# Open to everyone, so that only the modes of what the run creates keep nobody out.
chmod 755 "$tmp"
world="$tmp/world"
failures=0
fail() {
  echo "FAIL ($case_name): $*" >&2
  failures=$((failures + 1))
}
has_secret() {
  local s
  for s in "${secrets[@]}"; do
    case "$1" in *"$s"*) return 0 ;; esac
  done
  return 1
}

# ./run.sh creates the world from the build's settings and presses once; the process list
# is read meanwhile, every 20 ms, for the lines of this run (they name its world).
timeout --kill-after=5 90 "$run_sh" --build-dir "$build_dir" --world "$world" --time-scale 0.01 --press 1 \
  >"$tmp/out" 2>"$tmp/err" &
run_pid=$!
seen_world=0
seen_image=0
while kill -0 "$run_pid" 2>/dev/null; do
  while IFS= read -r line; do
    case "$line" in *"$world"*) ;; *) continue ;; esac
    if has_secret "$line"; then
      fail "a process shows a secret in its arguments: ${line%% *} ..."
    fi
    case "$line" in *"doorbell-world run $world"*) seen_world=1 ;; esac
    case "$line" in *"doorbell --world $world"*) seen_image=1 ;; esac
  done < <(ps -eo args=)
  sleep 0.02
done
wait "$run_pid"
code=$?
[ "$code" -eq 0 ] || { fail "run.sh exited with $code: $(cat "$tmp/err")"; exit 1; }

case "$case_name" in
  ps)
    [ "$seen_world" -eq 1 ] || fail "the world's process was never seen in the process list"
    [ "$seen_image" -eq 1 ] || fail "the image's process was never seen in the process list"
    if has_secret "$(cat "$tmp/out" "$tmp/err")"; then fail "run.sh printed a secret"; fi
    ;;
  nobody)
    as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }
    # Every file nobody can read, searched for the secrets as bytes (the images hold them).
    for place in "$build_dir" "$world" "$world/device"; do
      found=$(as_nobody grep -rlaF -e "${secrets[0]}" -e "${secrets[1]}" -e "${secrets[2]}" "$place" 2>/dev/null)
      [ -z "$found" ] || fail "nobody reads a secret in: $found"
    done
    for f in "$build_dir/CMakeCache.txt" "$settings" "$build_dir/app/doorbell/include/doorbell_settings.h" \
             "$world/world.json"; do
      [ -f "$f" ] || { fail "$f is missing"; continue; }
      if as_nobody cat "$f" >/dev/null 2>&1; then fail "nobody can read $f"; fi
      mode=$(stat -c %a "$f")
      [ "$mode" = 600 ] || fail "$f has mode $mode, not 600"
    done
    for d in "$build_dir" "$world" "$world/device"; do
      mode=$(stat -c %a "$d")
      [ "$mode" = 700 ] || fail "$d has mode $mode, not 700"
    done
    ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
exit $((failures > 0))
