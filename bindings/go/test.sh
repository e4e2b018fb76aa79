#!/usr/bin/env bash
# Builds the Go binding against an installed libveskc and runs its tests:
# as they are, under the race detector, and under AddressSanitizer, whose
# leak check at exit (Go 1.25 and later) finds C memory the binding never
# freed. The benchmark is built, not run.
#   VESK_PREFIX    an installed prefix (include/, lib/, lib/pkgconfig/)
#   VESK_FIXTURES  the stored containers and their vectors.json
#   VESK_TOOL      the vesk command of the same tree
set -euo pipefail
cd "$(dirname "$0")"
: "${VESK_PREFIX:?set VESK_PREFIX to an installed prefix}"
: "${VESK_FIXTURES:?set VESK_FIXTURES to the stored containers}"
: "${VESK_TOOL:?set VESK_TOOL to the vesk command}"

missing=()
command -v go >/dev/null || missing+=(golang-go)
command -v pkg-config >/dev/null || missing+=(pkg-config)
command -v gcc >/dev/null || missing+=(gcc libc6-dev)
if ((${#missing[@]})); then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

export PKG_CONFIG_PATH="$VESK_PREFIX/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
export LD_LIBRARY_PATH="$VESK_PREFIX/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export CGO_ENABLED=1 GOFLAGS=-mod=readonly GOTOOLCHAIN=local

go version
go vet ./...
go test -count=1 ./...
go test -count=1 -race ./...

minor=$(go env GOVERSION | sed -E 's/^go1\.([0-9]+).*/\1/')
if ((minor >= 25)); then
  go test -count=1 -asan ./...
  (cd bench && go vet ./... && go build -o /dev/null .)
else
  echo "go $(go env GOVERSION): no leak check at exit under -asan before 1.25; skipped"
fi
