#!/usr/bin/env bash
# The test command. With no argument it runs every suite, in this order; name
# suites to run only those:
#   format   clang-format on every tracked C and C++ file, and the layering
#            check (includes point down: scripts/check_layers.py)
#   release  every test in an optimized GCC build
#   asan     every test in a Clang build under AddressSanitizer and
#            UndefinedBehaviorSanitizer (any finding aborts the test)
#   tsan     the threaded tests (libveskc's contexts among them) and the vesk
#            tool's block workers under ThreadSanitizer
#   python   the Python package built in a fresh venv, and its tests
#   bindings the Rust, Go, Node.js and Java bindings (bindings/*/test.sh),
#            each built with its own tool against the release build
#            installed into a scratch prefix, and tested with its own runner
#   fuzz     every fuzz target for a short fixed time (VESK_FUZZ_SECONDS)
# Packages are installed only when one is missing.
#   usage: scripts/test.sh [format|release|asan|tsan|python|bindings|fuzz]...
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

all_suites=(format release asan tsan python bindings fuzz)
suites=("$@")
((${#suites[@]})) || suites=("${all_suites[@]}")
for suite in "${suites[@]}"; do
  case " ${all_suites[*]} " in
    *" $suite "*) ;;
    *)
      echo "unknown suite '$suite'; the suites are: ${all_suites[*]}" >&2
      exit 2
      ;;
  esac
done
wants() { case " ${suites[*]} " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

if [ "${suites[*]}" = python ]; then
  bash scripts/install_deps.sh python
else
  bash scripts/install_deps.sh all
fi

if wants format; then
  echo "=== formatting and layers ==="
  git ls-files -z '*.c' '*.h' '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror
  /usr/bin/python3 scripts/check_layers.py
fi

build_suite() {
  local name=$1
  shift
  cmake -S "$root" -B "$root/build/$name" -G Ninja "$@" >/dev/null
  cmake --build "$root/build/$name" -j "$jobs"
}

run_suite() {
  local name=$1
  echo "=== $name ==="
  build_suite "$@"
  (cd "$root/build/$name" && ctest --output-on-failure -j "$jobs")
}

release_flags=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
  -DVESK_WARNINGS_AS_ERRORS=ON)
wants release && run_suite release "${release_flags[@]}"

# Huge-allocation death tests need the sanitizer's allocator to return null
# like the real one does.
if wants asan; then
  export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_suite sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
    -DCMAKE_CXX_COMPILER=clang++-14 -DVESK_SANITIZE=address,undefined -DVESK_WARNINGS_AS_ERRORS=ON
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi

if wants tsan; then
  # Threads that encode, decode with every decoder and drive their own decoder
  # handles at once, and the vesk tool's block workers, under ThreadSanitizer.
  echo "=== thread sanitizer ==="
  cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DVESK_SANITIZE=thread >/dev/null
  cmake --build "$root/build/tsan" -j "$jobs" --target vesk_thread_test vesk_container_test vesk \
    veskc_test
  export TSAN_OPTIONS=halt_on_error=1:exitcode=66
  "$root/build/tsan/tests/vesk_thread_test"
  "$root/build/tsan/tests/vesk_container_test"
  # libveskc: packing, unpacking and range contexts on several threads at
  # once, the unpacking context's reader thread and its hand-off, and
  # contexts that fail or are freed midway.
  "$root/build/tsan/tests/veskc_test"

  # The vesk tool's workers under ThreadSanitizer: small blocks packed and
  # unpacked on four threads, and a damaged block that stops them midway.
  vesk="$root/build/tsan/tools/vesk"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cat /usr/include/*.h | head -c 6000000 >"$work/text"
  head -c 4000000 /dev/urandom >"$work/ints"
  for mode in text ints; do
    flags=(-q -T4 -B 1M)
    [ "$mode" = ints ] && flags+=(--ints)
    "$vesk" "${flags[@]}" -o "$work/$mode.vesk" "$work/$mode"
    "$vesk" -q -T4 -dc "$work/$mode.vesk" | cmp - "$work/$mode"
  done
  # A byte of the third block's frame flipped: exit 1 and a message, no race.
  python3 - "$work/text.vesk" "$root/tests/support" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
from container_bytes import BLOCK_HEADER, block_spans
data = bytearray(open(sys.argv[1], "rb").read())
at, _ = block_spans(data)[2]
data[at + BLOCK_HEADER + 100] ^= 0x55
open(sys.argv[1], "wb").write(data)
PY
  status=0
  "$vesk" -q -T4 -t "$work/text.vesk" 2>"$work/err" || status=$?
  if [ "$status" -ne 1 ] || ! grep -q "block 2" "$work/err"; then
    cat "$work/err" >&2
    echo "damaged container under ThreadSanitizer: exit $status, expected 1" >&2
    exit 1
  fi
  unset TSAN_OPTIONS
fi

# The Python package, built and installed offline into a fresh venv.
if wants python; then
  echo "=== python package ==="
  # With the release tool built, the package's bytes are compared with its.
  if [ -x "$root/build/release/tools/vesk" ]; then export VESK="$root/build/release/tools/vesk"; fi
  bash scripts/test_python.sh
fi

# Each binding against the release build installed as its users' would be.
if wants bindings; then
  echo "=== bindings ==="
  wants release || build_suite release "${release_flags[@]}"
  export VESK_PREFIX="$root/build/release/bindings-prefix"
  rm -rf "$VESK_PREFIX"
  cmake --install "$root/build/release" --prefix "$VESK_PREFIX" >/dev/null
  export VESK_FIXTURES="$root/tests/fixtures/containers"
  export VESK_TOOL="$root/build/release/tools/vesk"
  for binding in "$root"/bindings/*/test.sh; do
    [ -e "$binding" ] || continue
    echo "--- $(basename "$(dirname "$binding")")"
    bash "$binding"
  done
  unset VESK_PREFIX VESK_FIXTURES VESK_TOOL
fi

# Every fuzz target for a short fixed time; a finding fails the run.
if wants fuzz; then
  echo "=== fuzz smoke ==="
  bash fuzz/run_fuzzers.sh "${VESK_FUZZ_SECONDS:-20}"
fi

echo "test suites passed: ${suites[*]}"
