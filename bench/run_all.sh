#!/bin/sh
# Every structured-text figure as a host sees it, then the tables with their
# targets: the decoders (1, 8 and 64 MiB) and the encoder (64 KiB to 256 MiB)
# in one process each under Google Benchmark, then the minimal host, a fresh
# process per figure (bench/run_host_bench.py), at 1, 8 and 64 MiB and over
# the encoder's sweep.
#
#   bench/run_all.sh [BUILD_DIR [OUT_DIR]]
#
# BUILD_DIR is a Release tree configured with -DVESK_BUILD_BENCHMARKS=ON
# (default build/release); the JSON files and logs go to OUT_DIR (default
# BUILD_DIR/bench/results). Prints the tables of bench/ratios.py and exits 1
# when a target is missed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/release}
out=${2:-$build/bench/results}
mkdir -p "$out"
start=$(date +%s)

cmake --build "$build" -j 2 --target vesk_decode_bench vesk_encode_bench vesk_host_bench >/dev/null

# Repetitions of all rows in a shuffled order, so the slow phases of a shared
# machine fall on every row alike.
for program in decode encode; do
    "$build/bench/vesk_${program}_bench" --benchmark_repetitions=5 \
        --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1 \
        --benchmark_report_aggregates_only=true \
        --benchmark_out="$out/$program.json" --benchmark_out_format=json >"$out/$program.log" 2>&1
done
/usr/bin/python3 "$root/bench/run_host_bench.py" --program "$build/bench/vesk_host_bench" \
    --encoder-sweep --out "$out/host.json" >/dev/null 2>"$out/host.log"

echo "# full run: $(($(date +%s) - start)) s; results in $out; CPU time (user, system) of the shell, then of the programs:"
times
exec /usr/bin/python3 "$root/bench/ratios.py" --check "$out/decode.json" "$out/encode.json" \
    "$out/host.json"
