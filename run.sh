#!/usr/bin/env bash
# The door bell on this machine: installs what is missing, builds with the host preset,
# creates a local world (worlds/local) if there is none, starts its services and runs
# the production image against it. Type s2 or s3 and Enter to press a button; the
# world prints each SMS its gateway accepts. Ctrl-C stops both. Arguments go to the
# image (see build/host/doorbell --help).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
[ -f build/host/build.ninja ] || cmake --preset host
cmake --build --preset host --target doorbell doorbell-world

world=worlds/local
launcher=build/host/world/doorbell-world
[ -f "$world/world.json" ] || "$launcher" create "$world" >&2

rm -f "$world/run/ready"
"$launcher" run "$world" >&2 &
world_pid=$!
trap 'kill -TERM "$world_pid" 2>/dev/null || true; wait "$world_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -e "$world/run/ready" ] && break
  kill -0 "$world_pid" 2>/dev/null || { echo "run.sh: the world did not start" >&2; exit 1; }
  sleep 0.1
done
[ -e "$world/run/ready" ] || { echo "run.sh: the world is not ready after 10 s" >&2; exit 1; }

build/host/doorbell --world "$world" "$@"
