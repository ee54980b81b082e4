#!/usr/bin/env bash
# The firmware budgets in one table: builds the Cortex-M4 images (cm4 preset), measures
# the heap on a host build when there is one, measures stacks and heap on the qemu-m4
# image under QEMU when qemu-system-arm is there, and runs the report. Exits non-zero
# when a budget is exceeded, a measured figure is above its static bound, or a figure
# cannot be bounded.
#   target/budgets.sh [--host-build DIR] [--no-heap] [--no-qemu] [--json FILE]
set -euo pipefail
cd "$(dirname "$0")/.."

host=build/host
heap=yes
qemu=yes
report_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --host-build) host=${2:?--host-build needs a directory}; shift 2 ;;
    --no-heap) heap=no; shift ;;
    --no-qemu) qemu=no; shift ;;
    --json) report_args+=(--json "${2:?--json needs a file}"); shift 2 ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "budgets: unknown option $1" >&2; exit 2 ;;
  esac
done

# The cross build takes the host build's settings, so the table is of one firmware.
cm4_settings=()
if [ -f "$host/doorbell-settings.cmake" ]; then
  cm4_settings=(-C "$host/doorbell-settings.cmake")
  echo "budgets: building the Cortex-M4 images (cm4 preset, the settings of $host)" >&2
else
  echo "budgets: building the Cortex-M4 images (cm4 preset, its own settings)" >&2
fi
cmake --preset cm4 "${cm4_settings[@]}" >/dev/null
cmake --build --preset cm4 >build/cm4/budgets-build.log 2>&1 || {
  cat build/cm4/budgets-build.log >&2
  echo "budgets: the cm4 build failed" >&2
  exit 1
}

if [ "$heap" = yes ] && [ -f "$host/CMakeCache.txt" ]; then
  # Figures of the current sources: bring the two programs up to date first.
  echo "budgets: measuring the heap on $host (a world and an image per case)" >&2
  cmake --build "$host" --target doorbell doorbell-world >build/cm4/budgets-host-build.log 2>&1 || {
    cat build/cm4/budgets-host-build.log >&2
    echo "budgets: the host build in $host failed" >&2
    exit 1
  }
  python3 target/heap_report.py --host-build "$host" --out build/cm4/heap.json
  report_args+=(--heap build/cm4/heap.json)
elif [ "$heap" = yes ]; then
  echo "budgets: no host build in $host; the heap is not measured (configure one, or give --host-build)" >&2
fi

if [ "$qemu" = yes ] && command -v qemu-system-arm >/dev/null; then
  # The production image on our Cortex-M4 port: high-water marks and heap peak.
  # A full run (one press to its SMS) in a world of the host build when there is one.
  qemu_image=doorbell-no-netproc.elf
  qemu_args=()
  if [ -f "$host/CMakeCache.txt" ]; then
    cmake --build "$host" --target doorbell doorbell-world doorbell-netproc-bridge >build/cm4/budgets-host-build.log 2>&1 || {
      cat build/cm4/budgets-host-build.log >&2
      echo "budgets: the host build in $host failed" >&2
      exit 1
    }
    qemu_image=doorbell.elf
    qemu_args=(--host-build "$host")
  fi
  cmake --preset qemu-m4 "${cm4_settings[@]}" >/dev/null
  cmake --build --preset qemu-m4 --target "$qemu_image" >build/cm4/budgets-qemu-build.log 2>&1 || {
    cat build/cm4/budgets-qemu-build.log >&2
    echo "budgets: the qemu-m4 build failed" >&2
    exit 1
  }
  python3 tests/qemu/qemu_harness.py figures "build/qemu-m4/platform/qemu-m4/$qemu_image" "${qemu_args[@]}" \
    --json build/cm4/measured.json >/dev/null
  report_args+=(--measured build/cm4/measured.json)
elif [ "$qemu" = yes ]; then
  echo "budgets: no qemu-system-arm; stacks are not measured (scripts/install-deps.sh installs it)" >&2
fi

python3 target/budget_report.py --inputs build/cm4/target/budget_inputs.json "${report_args[@]}"
