#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks. Safe to run again: it installs
# only missing packages.
#   usage: install_deps.sh [tool|all]
#   tool: what building the library and the vesk tool needs
#   all (default): also the tests, sanitizers, fuzzers and benchmarks
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libzstd-dev libxxhash-dev python3)
if [ "${1:-all}" = all ]; then
  packages+=(clang-14 libclang-rt-14-dev llvm-14 clang-format libgtest-dev libbenchmark-dev zstd python3-pytest time)
fi
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
