#!/usr/bin/env bash
# libveskc's streaming calls against the vesk tool on the same input and
# threads (medians of alternating runs), then the 1 GiB check: packed and
# unpacked through the streams in pieces of random sizes, with the peak
# RSS, the container compared with `vesk -c`'s and 1,000 random ranges read
# through the read_at callback against the original.
#   usage: bench/capi_bench.sh BUILD_DIR [THREADS] [RUNS]
# Input: a 256 MiB tar of /usr/include and /usr/lib/python3 (tar c), and
# that four times over for the 1 GiB check, in $VESK_BENCH_DIR (default
# /tmp/veskc-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
threads=${2:-2}
runs=${3:-5}
work=${VESK_BENCH_DIR:-/tmp/veskc-bench}
mkdir -p "$work"
vesk="$build/tools/vesk"
prog="$work/capi_stream"

# Built as a host builds it: the installed header and pkg-config alone.
prefix="$work/prefix"
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
gcc -O2 -std=c99 -Wall -Wextra -Wpedantic -Werror "$root/bench/capi_stream.c" -o "$prog" \
  $(pkg-config --cflags --libs veskc) -Wl,-rpath,"$(pkg-config --variable=libdir veskc)"

tar_in="$work/tree.tar"
if [ ! -f "$tar_in" ]; then
  # tar ends on SIGPIPE once head has its 256 MiB.
  { tar c /usr/include /usr/lib/python3 2>/dev/null || true; } | head -c $((256 << 20)) >"$tar_in"
fi
"$vesk" -q -f -T"$threads" -o "$work/tree.tar.vesk" "$tar_in"

# Seconds of one run of a command, output to /dev/null.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

mib=$(($(stat -c %s "$tar_in") >> 20))
for what in unpack pack; do
  : >"$work/tool.times"
  : >"$work/capi.times"
  for ((i = 0; i < runs; ++i)); do
    if [ "$what" = unpack ]; then
      seconds "$vesk" -q -dc -T"$threads" "$work/tree.tar.vesk" >>"$work/tool.times"
      seconds "$prog" unpack "$work/tree.tar.vesk" /dev/null "$threads" >>"$work/capi.times"
    else
      seconds "$vesk" -q -c -T"$threads" "$tar_in" >>"$work/tool.times"
      seconds "$prog" pack "$tar_in" /dev/null "$threads" 3 $((32 << 20)) >>"$work/capi.times"
    fi
  done
  tool=$(median <"$work/tool.times")
  capi=$(median <"$work/capi.times")
  printf '%s %d MiB, %d threads: vesk %.2f s (%.0f MiB/s), libveskc stream %.2f s (%.0f MiB/s): %.3fx\n' \
    "$what" "$mib" "$threads" "$tool" "$(echo "$mib / $tool" | bc -l)" "$capi" \
    "$(echo "$mib / $capi" | bc -l)" "$(echo "$tool / $capi" | bc -l)"
done

# 1 GiB through the streams.
big="$work/big"
if [ ! -f "$big" ]; then
  for _ in 1 2 3 4; do cat "$tar_in"; done >"$big"
fi
"$vesk" -q -c -T"$threads" "$big" >"$work/big.tool.vesk"
"$prog" pack "$big" "$work/big.capi.vesk" "$threads" 3 $((32 << 20))
cmp "$work/big.tool.vesk" "$work/big.capi.vesk"
echo "1 GiB: the streamed container is byte-identical to vesk -c's"
"$prog" unpack "$work/big.capi.vesk" "$work/big.back" "$threads"
cmp "$big" "$work/big.back"
echo "1 GiB: unpacked through the stream, equal to the original"
rm -f "$work/big.back"
"$prog" ranges "$work/big.capi.vesk" "$big" 1000
echo "RSS bound: 32 MiB x ($threads + 2) + 64 MiB = $((32 * (threads + 2) + 64)) MiB"
