#!/usr/bin/env bash
# Runs the benchmark on 64 MiB of real text (the system's headers as a tar)
# against an installed prefix: VESK_PREFIX=... bash bench/run.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
: "${VESK_PREFIX:?set VESK_PREFIX to an installed prefix}"
export PKG_CONFIG_PATH="$VESK_PREFIX/lib/pkgconfig" LD_LIBRARY_PATH="$VESK_PREFIX/lib"
input=$(mktemp)
trap 'rm -f "$input"' EXIT
{ tar c /usr/include 2>/dev/null || true; } | head -c 64M >"$input"
cargo run --locked --release -q -p vesk-bench -- "$input" "${1:-5}"
