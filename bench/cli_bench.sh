#!/usr/bin/env bash
# The vesk command against zstd on files of real size, in one run: wall time
# and peak memory (/usr/bin/time) and output size, for a text made
# of what every Debian machine carries (bench/make_cli_corpus.sh) and for a
# file of 32-bit integers. Prints a Markdown table.
#
#   bench/cli_bench.sh [--size MIB] [--runs N] [--big]
#
#   --size MIB  size of each input (default 1024)
#   --runs N    timed runs per command, after one warm-up (default 3)
#   --big       also a 4 GiB round trip of text and of integers: checks the
#               bytes and records time and peak memory
#
# Environment: VESK (default build/release/tools/vesk, built if missing),
# VESK_BENCH_DIR (default build/cli-bench) for inputs and outputs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

size=1024
runs=3
big=0
while (($#)); do
  case $1 in
    --size) size=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --big) big=1; shift ;;
    *) echo "usage: bench/cli_bench.sh [--size MIB] [--runs N] [--big]" >&2; exit 2 ;;
  esac
done

vesk=${VESK:-$root/build/release/tools/vesk}
if [ ! -x "$vesk" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/release" --target vesk -- -j2 >/dev/null
fi
for tool in zstd /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "cli_bench.sh: $tool missing: run scripts/install_deps.sh" >&2; exit 1; }
done
dir=${VESK_BENCH_DIR:-$root/build/cli-bench}
data=$dir/data-$size
out=$dir/out
mkdir -p "$data" "$out"
if [ "$(stat -c %s "$data/text.bin" 2>/dev/null || echo 0)" -ne $((size * 1048576)) ] ||
   [ "$(stat -c %s "$data/ints.bin" 2>/dev/null || echo 0)" -ne $((size * 1048576)) ]; then
  sh "$root/bench/make_cli_corpus.sh" "$data" "$size"
fi

say() { printf '%s\n' "$*" >&2; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

results=$out/results.tsv
: >"$results"
# One timed run of a shell command: "seconds peak_kib" appended to $2.
timed() {
  /usr/bin/time -f "%e %M" -o "$out/time" sh -c "$1" >/dev/null
  tail -n 1 "$out/time" >>"$2"
}

# measure KIND LABEL COMMAND OUTPUT [LABEL COMMAND OUTPUT]: one warm-up run of
# each, then the runs of the two commands in turn, so that a change in the
# machine's load falls on both alike. OUTPUT is a file whose size is
# recorded, or -.
measure() {
  local kind=$1
  shift
  local -a labels=() commands=() outputs=()
  while (($#)); do
    labels+=("$1") commands+=("$2") outputs+=("$3")
    shift 3
  done
  say "== $kind: ${labels[*]}"
  local i r
  for i in "${!commands[@]}"; do
    sh -c "${commands[$i]}" >/dev/null
    : >"$out/runs.$i"
  done
  for ((r = 0; r < runs; r++)); do
    for i in "${!commands[@]}"; do timed "${commands[$i]}" "$out/runs.$i"; done
  done
  for i in "${!commands[@]}"; do
    local bytes=-
    [ "${outputs[$i]}" != - ] && bytes=$(stat -c %s "${outputs[$i]}")
    /usr/bin/python3 - "$out/runs.$i" "$kind" "${labels[$i]}" "$bytes" >>"$results" <<'PY'
import statistics, sys
runs = [line.split() for line in open(sys.argv[1])]
seconds = sorted(float(r[0]) for r in runs)
peak = max(int(r[1]) for r in runs) // 1024
print("\t".join([sys.argv[2], sys.argv[3], "%.2f" % statistics.median(seconds),
                 "%.2f" % seconds[0], str(peak), sys.argv[4]]))
PY
  done
}

load_before=$(load)
# Both tools write through standard output, so neither syncs; `vesk -o` (a
# temporary file, fsync, rename) has rows of its own.
for kind in text ints; do
  input=$data/$kind.bin
  flags=()
  [ "$kind" = ints ] && flags=(--ints)
  measure "$kind" \
    "vesk -3 (all cores)" "$vesk -q -3 ${flags[*]} -c $input >$out/$kind.vesk" "$out/$kind.vesk" \
    "zstd -3 -T0" "zstd -q -3 -T0 -c $input >$out/$kind.zst" "$out/$kind.zst"
  measure "$kind" "vesk -o, synced" "$vesk -q -f -3 ${flags[*]} $input -o $out/$kind.o.vesk" -
  measure "$kind" "vesk -d, to /dev/null" "$vesk -q -dc $out/$kind.vesk >/dev/null" - \
    "zstd -d, to /dev/null" "zstd -q -dc $out/$kind.zst >/dev/null" -
  measure "$kind" "vesk -d, to a file" "$vesk -q -dc $out/$kind.vesk >$out/$kind.back" - \
    "zstd -d, to a file" "zstd -q -dc $out/$kind.zst >$out/$kind.zback" -
  measure "$kind" "vesk -d -o, synced" "$vesk -q -f -d $out/$kind.vesk -o $out/$kind.back" -
  cmp "$out/$kind.back" "$input"
  rm -f "$out/$kind.back" "$out/$kind.zback" "$out/$kind.o.vesk"
done
load_after=$(load)

/usr/bin/python3 - "$results" "$size" "$load_before" "$load_after" "$runs" <<'PY'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
size, before, after, runs = sys.argv[2:6]
print(f"{size} MiB inputs; median and fastest of {runs} runs after one warm-up, vesk and zstd "
      f"taking turns; load average {before} before, {after} after; "
      f"{open('/proc/cpuinfo').read().count('processor')} CPUs.\n")
print("| input | command | wall (s), median | fastest | vs zstd (median) | peak RSS (MB) "
      "| output (bytes) | vs zstd |")
print("|---|---|---|---|---|---|---|---|")
by = {(r[0], r[1]): r for r in rows}
for kind, label, median, fastest, rss, out in rows:
    ref = by.get((kind, label.replace("vesk -3 (all cores)", "zstd -3 -T0").replace("vesk", "zstd")))
    ratio = f"{float(median) / float(ref[2]):.2f}x" if ref and ref[1] != label else ""
    size_ratio = ""
    if ref and ref[1] != label and out != "-" and ref[5] != "-":
        size_ratio = f"{100 * (int(out) - int(ref[5])) / int(ref[5]):+.1f}%"
    print(f"| {kind} | `{label}` | {median} | {fastest} | {ratio} | {rss} | {out} | {size_ratio} |")
PY

if ((big)); then
  bigdata=$dir/data-4096
  if [ "$(stat -c %s "$bigdata/text.bin" 2>/dev/null || echo 0)" -ne $((4096 * 1048576)) ]; then
    sh "$root/bench/make_cli_corpus.sh" "$bigdata" 4096
  fi
  echo
  echo "4 GiB round trips (load average $(load) at the start):"
  echo
  echo "| input | step | wall (s) | peak RSS (MB) |"
  echo "|---|---|---|---|"
  for kind in text ints; do
    flags=()
    [ "$kind" = ints ] && flags=(--ints)
    for step in pack unpack; do
      if [ $step = pack ]; then
        command="$vesk -q -f ${flags[*]} $bigdata/$kind.bin -o $out/big.vesk"
      else
        command="$vesk -q -dc $out/big.vesk | cmp - $bigdata/$kind.bin"
      fi
      start=$(date +%s.%N)
      /usr/bin/time -f %M -o "$out/rss" sh -c "$command"
      end=$(date +%s.%N)
      printf '| %s | %s | %s | %d |\n' "$kind" "$step" \
        "$(awk "BEGIN { printf \"%.1f\", $end - $start }")" $(($(tail -n 1 "$out/rss") / 1024))
    done
  done
  rm -f "$out/big.vesk"
  echo
  echo "(unpack: vesk -dc piped into cmp against the input, which checks every byte; the"
  echo "peak RSS is the largest of the two processes.)"
fi
