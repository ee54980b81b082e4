#!/usr/bin/env bash
# The firmware budgets in one table: builds the Cortex-M4 images (cm4 preset), measures
# the heap on a host build when there is one, and runs the report. Exits non-zero when a
# budget is exceeded or a figure cannot be bounded.
#   target/budgets.sh [--host-build DIR] [--no-heap] [--json FILE]
set -euo pipefail
cd "$(dirname "$0")/.."

host=build/host
heap=yes
report_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --host-build) host=${2:?--host-build needs a directory}; shift 2 ;;
    --no-heap) heap=no; shift ;;
    --json) report_args+=(--json "${2:?--json needs a file}"); shift 2 ;;
    -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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

python3 target/budget_report.py --inputs build/cm4/target/budget_inputs.json "${report_args[@]}"
