#!/usr/bin/env bash
# Builds the libFuzzer targets (Clang 14, AddressSanitizer + UndefinedBehavior-
# Sanitizer) and runs each for a fixed time.
#   usage: fuzz/run_fuzzers.sh SECONDS_PER_TARGET [TARGET...]
# Corpora grow in build/fuzz-corpus/<target>; crashes land in
# build/fuzz-crashes/<target> and the run fails. Copy a crash into
# fuzz/regressions/<target>/ to have the unit tests replay it forever.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-20}
shift || true

# Not build/fuzz: that is the fuzz folder of a main build tree in build/.
build="$root/build/libfuzzer"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVESK_SANITIZE=address,undefined -DVESK_BUILD_FUZZERS=ON -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=($(sed -n 's/^set(VESK_FUZZ_TARGETS \(.*\))$/\1/p' "$root/fuzz/CMakeLists.txt"))
fi
python3 "$root/fuzz/make_seeds.py" "$root/build/fuzz-seeds" "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in "${targets[@]}"; do
  corpus="$root/build/fuzz-corpus/$target"
  crashes="$root/build/fuzz-crashes/$target"
  mkdir -p "$corpus" "$crashes"
  echo "=== fuzz_$target for ${seconds}s ==="
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$crashes/" \
    "$corpus" "$root/build/fuzz-seeds/$target" "$root/fuzz/regressions/$target" 2>&1 |
    grep -E '^(stat::number_of_executed_units|Done|==[0-9]+==ERROR|SUMMARY)' || true
  if compgen -G "$crashes/*" >/dev/null; then
    echo "fuzz_$target found a failing input: $(ls "$crashes")" >&2
    exit 1
  fi
done
