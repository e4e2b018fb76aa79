#!/usr/bin/env bash
# Builds the Rust binding against an installed prefix and runs its tests,
# then the test binaries again under valgrind for leaks.
#   VESK_PREFIX    the installed prefix (lib/pkgconfig, lib, include)
#   VESK_FIXTURES  the stored containers and their vectors.json
#   VESK_TOOL      the vesk command, to compare bytes with on larger inputs
set -euo pipefail
cd "$(dirname "$0")"
: "${VESK_PREFIX:?set VESK_PREFIX to an installed prefix}"
: "${VESK_FIXTURES:?set VESK_FIXTURES to the stored containers}"
: "${VESK_TOOL:?set VESK_TOOL to the vesk command}"

# rustup's cargo where it is installed, else Debian's.
[ -d "$HOME/.cargo/bin" ] && export PATH="$HOME/.cargo/bin:$PATH"
missing=()
command -v cargo >/dev/null || missing+=(cargo rustc)
command -v pkg-config >/dev/null || missing+=(pkg-config)
command -v valgrind >/dev/null || missing+=(valgrind)
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

export PKG_CONFIG_PATH="$VESK_PREFIX/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
export LD_LIBRARY_PATH="$VESK_PREFIX/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export VESK_FIXTURES VESK_TOOL

cargo test --locked

# Every test binary once more under valgrind: no definite leak, no error.
mapfile -t binaries < <(cargo test --locked --no-run --message-format=json 2>/dev/null |
  grep -o '"executable":"[^"]*"' | cut -d'"' -f4)
for binary in "${binaries[@]}"; do
  echo "valgrind $(basename "$binary")"
  valgrind -q --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
    --error-exitcode=1 \
    "$binary" -q
done
