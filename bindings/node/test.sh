#!/usr/bin/env bash
# Builds the Node binding against an installed libveskc and runs its tests.
#   VESK_PREFIX    the installed prefix (lib/pkgconfig/veskc.pc)
#   VESK_FIXTURES  the stored containers with vectors.json
#   VESK_TOOL      the vesk command, to compare bytes with (optional)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${VESK_PREFIX:?set VESK_PREFIX to an installed prefix}"
: "${VESK_FIXTURES:?set VESK_FIXTURES to the stored containers}"

# A fresh Debian machine: Node with its headers, and what node-gyp builds with.
need=()
command -v node >/dev/null || need+=(nodejs npm libnode-dev)
command -v pkg-config >/dev/null || need+=(pkg-config)
command -v make >/dev/null || need+=(make)
command -v g++ >/dev/null || need+=(g++)
command -v python3 >/dev/null || need+=(python3)
if [ ${#need[@]} -ne 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

# node-gyp builds against the headers of the running node, found beside it.
node_root=$(dirname "$(dirname "$(readlink -f "$(command -v node)")")")
if [ -f "$node_root/include/node/node_api.h" ]; then
  export npm_config_nodedir="$node_root"
fi
export PKG_CONFIG_PATH="$VESK_PREFIX/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"

cd "$here"
npm ci --no-audit --no-fund --loglevel=error
npm test
