#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks. Safe to run again: it installs
# only missing packages.
#   usage: install_deps.sh [tool|python|all]
#   tool: what building the library and the vesk tool needs
#   python: that and what building and testing the Python package needs
#   all (default): all of it, also the tests, sanitizers, fuzzers and benchmarks, and
#     the documentation the benchmark text is cut from (bench/make_text_corpus.sh)
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libzstd-dev libxxhash-dev python3)
if [ "${1:-all}" != tool ]; then
  # Debian's own Python stack: the package builds and tests offline with these.
  packages+=(python3-dev python3-venv python3-pip python3-setuptools python3-wheel
    python3-numpy python3-pytest python3-hypothesis python3-zstandard python3-numcodecs
    python3-zarr python3-entrypoints python3-dask python3-distributed)
fi
if [ "${1:-all}" = all ]; then
  packages+=(clang-14 libclang-rt-14-dev llvm-14 clang-format libgtest-dev libbenchmark-dev zstd
    hyperfine time python3-matplotlib)
  # The HDF5 filter plugin (hdf5/), and h5py and h5dump that test it (tests/hdf5/).
  packages+=(libhdf5-dev python3-h5py hdf5-tools)
  # The tool as logrotate's compressor and tar's -I program (tests/cli/test_pipelines.py).
  packages+=(logrotate tar)
  # Which system calls the tool makes, and in what order (tests/cli: syncing before --rm).
  packages+=(strace)
  packages+=(python3-doc manpages manpages-dev iso-codes)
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
