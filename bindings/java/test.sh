#!/usr/bin/env bash
# Builds the Java binding with Maven and runs its JUnit tests against an
# installed libveskc.
#   VESK_PREFIX    the installed prefix (lib/pkgconfig/veskc.pc)
#   VESK_FIXTURES  the stored containers, with vectors.json
#   VESK_TOOL      the vesk command, to compare bytes with (optional)
# Installs Maven and pkg-config when missing; needs a JDK of 22 or later
# under /usr/lib/jvm (java.lang.foreign).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${VESK_PREFIX:?set VESK_PREFIX to an installed prefix}"
: "${VESK_FIXTURES:?set VESK_FIXTURES to the stored containers}"

missing=()
command -v mvn >/dev/null || missing+=(maven)
command -v pkg-config >/dev/null || missing+=(pkg-config)
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The newest JDK of 22 or later: JAVA_HOME if it is one, else under /usr/lib/jvm.
# A JDK's major version, from the first number `java -version` prints.
java_feature() { "$1/bin/java" -version 2>&1 | sed -n '1s/^[^"]*"\([0-9]*\).*/\1/p'; }
jdk=""
for candidate in ${JAVA_HOME:-} /usr/lib/jvm/*; do
  [ -x "$candidate/bin/javac" ] || continue
  feature=$(java_feature "$candidate")
  if [ "${feature:-0}" -ge 22 ] && { [ -z "$jdk" ] || [ "$feature" -gt "$(java_feature "$jdk")" ]; }; then
    jdk=$candidate
  fi
done
if [ -z "$jdk" ]; then
  echo "bindings/java: no JDK 22 or later under /usr/lib/jvm (java.lang.foreign needs one)" >&2
  exit 1
fi
export JAVA_HOME=$jdk
# Maven 3.8's own libraries still use sun.misc.Unsafe, which JDK 24 on warns about.
if [ "$(java_feature "$jdk")" -ge 24 ]; then
  export MAVEN_OPTS="${MAVEN_OPTS:-} --sun-misc-unsafe-memory-access=allow"
fi

libdir=$(PKG_CONFIG_PATH="$VESK_PREFIX/lib/pkgconfig" pkg-config --variable=libdir veskc)
cd "$here"
mvn -B -q test \
  -Dvesk.library.path="$libdir" \
  -Dvesk.fixtures="$VESK_FIXTURES" \
  -Dvesk.tool="${VESK_TOOL:-}"
echo "bindings/java: tests passed"
