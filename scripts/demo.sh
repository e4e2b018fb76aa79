#!/bin/sh
# From a fresh Debian machine to the `vesk eval` table in one command:
# installs what is missing, builds the library and the vesk tool, assembles a
# sample from the C headers under /usr/include and evaluates the transform on
# it. Arguments are passed to `vesk eval` (for example --json, --level 19).
#
# Environment: VESK_BUILD_DIR (default: build), VESK_SAMPLE_BYTES (size of each
# sample file, default 2 MiB).
set -eu
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_BUILD_DIR:-$root/build}
cap=${VESK_SAMPLE_BYTES:-2097152}

say() { printf '%s\n' "== $*" >&2; }

bash "$root/scripts/install_deps.sh" tool

say "building in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TOOLS=ON \
  -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target vesk -- -j2 >/dev/null

# Concatenates whole files, in name order, until the output holds $cap bytes.
assemble() {
  out=$1
  shift
  : >"$out"
  for f in "$@"; do
    [ -f "$f" ] || continue
    cat "$f" >>"$out"
    [ "$(wc -c <"$out")" -ge "$cap" ] && break
  done
  [ -s "$out" ] || rm -f "$out"
}

sample=$build/demo-sample
rm -rf "$sample"
mkdir -p "$sample"
cxx_bits=$(ls -d /usr/include/c++/*/bits 2>/dev/null | sort -V | tail -n 1)
assemble "$sample/libc.h" /usr/include/*.h
assemble "$sample/linux.h" /usr/include/linux/*.h
[ -n "$cxx_bits" ] && assemble "$sample/libstdc++.h" "$cxx_bits"/*
[ -f /usr/include/stdio.h ] && cp /usr/include/stdio.h "$sample/stdio.h"
if [ -z "$(ls "$sample")" ]; then
  say "no C headers under /usr/include to build a sample from"
  exit 1
fi

say "vesk eval on C headers from /usr/include ($(du -sh "$sample" | cut -f1))"
cd "$build"
exec "$build/tools/vesk" eval "$@" demo-sample
