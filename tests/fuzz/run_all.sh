#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs every fuzz target for a bounded time, all at once, each from its seed corpus
# in the tree. Prints each target's executions and coverage; exits non-zero when a
# target crashed or broke one of its own checks (the input is kept under
# build/fuzz/artifacts/ and replays with the target's replay test once added to the
# owner's corpus or unit tests).
#
#   tests/fuzz/run_all.sh [--seconds N] [--no-build]
#
# --seconds N   time per target (default 60; e.g. --seconds 10 for a local check)
# --no-build    use the fuzz build as it is
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=60
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run_all.sh: unknown option '$1' (try --help)" >&2; exit 2 ;;
  esac
done
case "$seconds" in ''|*[!0-9]*|0) echo "run_all.sh: --seconds needs a whole number above 0" >&2; exit 2 ;; esac

if [ "$build" = 1 ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
fi

out=build/fuzz/runs
rm -rf "$out"
mkdir -p "$out" build/fuzz/artifacts

# name  binary  seed corpus  extra options
targets=(
  "httpcli_response build/fuzz/tests/fuzz/httpcli/httpcli_response_fuzz tests/fuzz/httpcli/corpus -dict=tests/fuzz/httpcli/response.dict"
  "token_json build/fuzz/tests/fuzz/token_json/token_json_fuzz tests/fuzz/token_json/corpus"
  "sntp_reply build/fuzz/tests/fuzz/sntp/sntp_reply_fuzz tests/fuzz/sntp/corpus"
)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

pids=()
for t in "${targets[@]}"; do
  read -r name binary seeds extra <<<"$t"
  [ -x "$binary" ] || { echo "run_all.sh: $binary is missing (build the fuzz preset)" >&2; exit 1; }
  # New inputs go to a scratch corpus; the seeds in the tree are only read.
  mkdir -p "$out/$name/corpus"
  # shellcheck disable=SC2086  # $extra is a list of options
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/$name-" $extra "$out/$name/corpus" "$seeds" \
    >"$out/$name/log" 2>&1 &
  pids+=($!)
done

failed=0
status=()
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then status+=(ok); else status+=(FAILED); failed=1; fi
done

printf '\n%-18s %12s %10s %14s %8s %8s  %s\n' target executions exec/s 'cov (of edges)' features corpus result
for i in "${!targets[@]}"; do
  read -r name _ <<<"${targets[$i]}"
  log=$out/$name/log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$last")
  edges=$(sed -n 's/^INFO: Loaded 1 modules *(\([0-9]*\) inline 8-bit counters).*/\1/p' "$log" | head -n 1)
  printf '%-18s %12s %10s %14s %8s %8s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "${cov:-?} (${edges:-?})" "${ft:-?}" \
    "${corp:-?}" "${status[$i]}"
  if [ "${status[$i]}" != ok ]; then
    echo "--- $name: the end of $log" >&2
    tail -n 40 "$log" >&2
  fi
done
exit "$failed"
