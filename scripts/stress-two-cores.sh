#!/usr/bin/env bash
# The whole suite as a small, busy machine runs it: pinned to two cores (taskset), with
# CTest's jobs from those cores: twice in a row with the host preset, then the QEMU tests
# (qemu-m4 preset, with the host build's settings, as ./test.sh runs them) twice, then
# once under host-asan and once under host-tsan. Builds (with every core) what is not
# built yet. Prints each run's wall time; exits 1 when any run failed, 2 on bad input.
#
#   scripts/stress-two-cores.sh [--cores LIST] [--plain N] [--qemu N] [--no-sanitizers]
#
#   --cores LIST      the cores to pin to, as taskset takes them (default 0,1)
#   --plain N         runs with the host preset (default 2)
#   --qemu N          runs of the QEMU tests (default 2)
#   --no-sanitizers   skip the host-asan and host-tsan runs
set -euo pipefail
cd "$(dirname "$0")/.."

cores=0,1
plain=2
qemu=2
sanitizers=yes
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=${2:?--cores needs a list}; shift 2 ;;
    --plain) plain=${2:?--plain needs a number}; shift 2 ;;
    --qemu) qemu=${2:?--qemu needs a number}; shift 2 ;;
    --no-sanitizers) sanitizers=no; shift ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "stress-two-cores: unknown option '$1' (try --help)" >&2; exit 2 ;;
  esac
done
case "$plain" in ''|*[!0-9]*) echo "stress-two-cores: --plain needs a whole number" >&2; exit 2 ;; esac
case "$qemu" in ''|*[!0-9]*) echo "stress-two-cores: --qemu needs a whole number" >&2; exit 2 ;; esac
jobs=$(taskset -c "$cores" nproc) || { echo "stress-two-cores: taskset cannot use cores '$cores'" >&2; exit 2; }

runs=()
for ((i = 1; i <= plain; i++)); do runs+=(host); done
for ((i = 1; i <= qemu; i++)); do runs+=(qemu-m4); done
[ "$sanitizers" = no ] || runs+=(host-asan host-tsan)

status=0
summary=()
n=0
for preset in "${runs[@]}"; do
  n=$((n + 1))
  if [ "$preset" = qemu-m4 ]; then
    # The QEMU tests run the host build's images, world and bridge: built first.
    cmake --preset host >/dev/null
    cmake --build --preset host
    cmake --preset qemu-m4 -C build/host/doorbell-settings.cmake >/dev/null
  else
    cmake --preset "$preset" >/dev/null
  fi
  cmake --build --preset "$preset"
  echo "stress-two-cores: run $n of ${#runs[@]}: $preset on cores $cores, $jobs jobs" >&2
  start=$SECONDS
  result=passed
  taskset -c "$cores" ctest --preset "$preset" -j "$jobs" || { result=FAILED; status=1; }
  summary+=("$(printf '  run %d  %-10s %-7s %4d s' "$n" "$preset" "$result" $((SECONDS - start)))")
done

echo "stress-two-cores: the whole suite on cores $cores"
printf '%s\n' "${summary[@]}"
exit "$status"
