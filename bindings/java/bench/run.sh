#!/usr/bin/env bash
# The Java binding against libveskc's C interface (called directly, on native
# buffers, in the same JVM) and against zstd-jni at the same level: time per
# call on 100 bytes, and pack and unpack of 64 MiB (medians).
#   usage: bindings/java/bench/run.sh PREFIX [RUNS]
# PREFIX is an installed libveskc (cmake --install); the input is the first
# 64 MiB of a tar of /usr/include, kept in $VESK_BENCH_DIR (default
# /tmp/veskc-java-bench).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(cd "$1" && pwd)
runs=${2:-5}
work=${VESK_BENCH_DIR:-/tmp/veskc-java-bench}
mkdir -p "$work"
input="$work/include.tar"
if [ ! -f "$input" ]; then
  # tar stops on the pipe closing early, which is no failure here.
  (tar c /usr/include 2>/dev/null || true) | head -c $((64 << 20)) >"$input"
fi
export JAVA_HOME=${JAVA_HOME:-/usr/lib/jvm/temurin-25-jdk-amd64}
export MAVEN_OPTS="${MAVEN_OPTS:-} --sun-misc-unsafe-memory-access=allow"
libdir=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --variable=libdir veskc)

mvn -B -q -f "$here/../pom.xml" install -DskipTests
mvn -B -q -f "$here/pom.xml" package dependency:build-classpath -Dmdep.outputFile="$work/cp.txt"
"$JAVA_HOME/bin/java" --enable-native-access=ALL-UNNAMED -Dvesk.library.path="$libdir" \
  -cp "$here/target/classes:$(cat "$work/cp.txt")" vesk.bench.Bench "$input" "$runs"
