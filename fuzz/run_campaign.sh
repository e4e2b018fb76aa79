#!/usr/bin/env bash
# A long local fuzzing campaign: each target runs for a number of executions
# (default 10^7), its corpus kept in build/fuzz-corpus/<target> so campaigns
# build on each other. Logs go to build/fuzz-campaign/<target>.log.
#   usage: fuzz/run_campaign.sh [RUNS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${1:-10000000}
shift || true

# Build and seed through the smoke script with no time, then run for real.
bash "$root/fuzz/run_fuzzers.sh" 1 "$@" >/dev/null
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=($(sed -n 's/^set(VESK_FUZZ_TARGETS \(.*\))$/\1/p' "$root/fuzz/CMakeLists.txt"))
fi

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$root/build/fuzz-campaign"
for target in "${targets[@]}"; do
  log="$root/build/fuzz-campaign/$target.log"
  crashes="$root/build/fuzz-crashes/$target"
  mkdir -p "$crashes"
  start=$(date +%s)
  status=0
  "$root/build/libfuzzer/fuzz/fuzz_$target" -runs="$runs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$crashes/" \
    "$root/build/fuzz-corpus/$target" "$root/build/fuzz-seeds/$target" \
    "$root/fuzz/regressions/$target" >"$log" 2>&1 || status=$?
  seconds=$(($(date +%s) - start))
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  echo "$target: ${executed:-?} executions in ${seconds}s, ${coverage:-cov: ?}, exit $status"
done
