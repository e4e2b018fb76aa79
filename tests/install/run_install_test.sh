#!/bin/sh
# Installs the build into a scratch prefix, moves the installed tree elsewhere
# (both package descriptions must follow it), then builds and runs a small
# consumer against it once through CMake's find_package and once through
# pkg-config.
#
# usage: run_install_test.sh CMAKE BUILD_DIR CONSUMER_SOURCE GENERATOR CC CXX [SANITIZE]
set -eu
cmake=$1 generator=$4 cc=$5 cxx=$6 sanitize=${7:-}
build=$(cd "$2" && pwd)
consumer=$(cd "$3" && pwd)

work=$build/install-test
rm -rf "$work"
mkdir -p "$work"

"$cmake" --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/moved"
prefix=$work/moved

fail() { echo "install test: $*" >&2; exit 1; }

# Header, library with its SONAME links, both package descriptions.
[ -f "$prefix/include/vesk_native.h" ] || fail "header not installed"
lib=$(find "$prefix" -name 'libvesk_native.so' | head -n 1)
[ -n "$lib" ] || fail "libvesk_native.so not installed"
libdir=$(dirname "$lib")
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
[ -L "$lib" ] && [ -L "$libdir/$soname" ] || fail "missing SONAME links ($soname)"
[ -f "$(readlink -f "$lib")" ] || fail "dangling library link"
case $(readlink "$libdir/$soname") in
  libvesk_native.so.*.*.*) ;;
  *) fail "$soname does not point at the versioned library" ;;
esac
[ -f "$libdir/cmake/vesk_native/vesk_nativeConfig.cmake" ] || fail "no CMake package"
[ -f "$libdir/cmake/vesk_native/vesk_nativeConfigVersion.cmake" ] || fail "no version file"
[ -f "$libdir/pkgconfig/vesk_native.pc" ] || fail "no pkg-config file"
# libveskc likewise, beside libvesk_native, which it finds through its RUNPATH.
[ -f "$prefix/include/veskc.h" ] || fail "veskc.h not installed"
[ -L "$libdir/libveskc.so" ] && [ -L "$libdir/libveskc.so.0" ] || fail "missing libveskc SONAME links"
[ "$(objdump -p "$libdir/libveskc.so" | awk '$1 == "SONAME" { print $2 }')" = libveskc.so.0 ] ||
  fail "libveskc's SONAME is not libveskc.so.0"
[ -f "$libdir/cmake/veskc/veskcConfig.cmake" ] || fail "no veskc CMake package"
[ -f "$libdir/pkgconfig/veskc.pc" ] || fail "no veskc pkg-config file"

# Where the build has the tool: it, and the relative links that unpack under
# their own names, work from the moved tree.
if [ -x "$build/tools/vesk" ]; then
  for name in unvesk vcat; do
    [ "$(readlink "$prefix/bin/$name")" = vesk ] || fail "bin/$name is not a link to vesk"
  done
  text="installed and moved"
  [ "$(echo "$text" | "$prefix/bin/vesk" | "$prefix/bin/unvesk")" = "$text" ] ||
    fail "bin/unvesk does not unpack what bin/vesk packs"
  echo "$text" | "$prefix/bin/vesk" >"$work/text.vesk"
  [ "$("$prefix/bin/vcat" "$work/text.vesk")" = "$text" ] || fail "bin/vcat does not unpack"
fi

extra_flags=""
link_with_cxx="-DVESK_LINK_WITH_CXX=OFF"
if [ -n "$sanitize" ]; then
  extra_flags="-fsanitize=$sanitize"
  link_with_cxx="-DVESK_LINK_WITH_CXX=ON -DCMAKE_CXX_COMPILER=$cxx"
fi

# 1. CMake: find_package with a version, imported target with a namespace.
"$cmake" -S "$consumer" -B "$work/cmake-consumer" -G "$generator" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$extra_flags" -DCMAKE_EXE_LINKER_FLAGS="$extra_flags" $link_with_cxx >/dev/null
"$cmake" --build "$work/cmake-consumer" >/dev/null
"$work/cmake-consumer/consumer"
ldd "$work/cmake-consumer/consumer" | grep -q "$libdir/$soname" ||
  fail "the CMake consumer does not load the installed library"
"$work/cmake-consumer/veskc_consumer"
ldd "$work/cmake-consumer/veskc_consumer" | grep -q "$libdir/libveskc.so.0" ||
  fail "the CMake consumer of veskc does not load the installed library"

# A version the package does not provide is refused.
if "$cmake" -S "$consumer" -B "$work/cmake-wrong-version" -G "$generator" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DVESK_REQUIRED_VERSION=1.0 \
  >/dev/null 2>&1; then
  fail "find_package(vesk_native 1.0) accepted version 0.x"
fi

# 2. pkg-config, from the moved tree.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pc_libdir=$(pkg-config --variable=libdir vesk_native)
[ "$(readlink -f "$pc_libdir")" = "$(readlink -f "$libdir")" ] ||
  fail "pkg-config libdir $pc_libdir is not the moved tree's $libdir"
linker=$cc
[ -n "$sanitize" ] && linker=$cxx
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $extra_flags $(pkg-config --cflags vesk_native) \
  -c "$consumer/consumer.c" -o "$work/consumer-pc.o"
# shellcheck disable=SC2046,SC2086
"$linker" $extra_flags "$work/consumer-pc.o" -o "$work/consumer-pc" \
  $(pkg-config --libs vesk_native) -Wl,-rpath,"$pc_libdir"
"$work/consumer-pc"
# The container's C library the same way: the installed header alone.
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $extra_flags $(pkg-config --cflags veskc) \
  -c "$consumer/veskc_consumer.c" -o "$work/veskc-consumer-pc.o"
# shellcheck disable=SC2046,SC2086
"$linker" $extra_flags "$work/veskc-consumer-pc.o" -o "$work/veskc-consumer-pc" \
  $(pkg-config --libs veskc) -Wl,-rpath,"$(pkg-config --variable=libdir veskc)"
"$work/veskc-consumer-pc"
# 3. The HDF5 plugin, where the build has it: alone in its folder, exporting
# HDF5's two entry points only, with its header; both package descriptions
# find the two in the moved tree.
if [ -f "$build/hdf5/plugin/libvesk_h5filter.so" ]; then
  plugin_dir=$(pkg-config --variable=plugindir vesk_h5filter) || fail "no vesk_h5filter.pc"
  [ "$(ls "$plugin_dir")" = libvesk_h5filter.so ] || fail "plugin folder $plugin_dir: $(ls "$plugin_dir")"
  exports=$(nm -D --defined-only "$plugin_dir/libvesk_h5filter.so" | awk '{ print $3 }' | sort | xargs)
  [ "$exports" = "H5PLget_plugin_info H5PLget_plugin_type" ] || fail "the plugin exports: $exports"
  grep -q "define VESK_H5_FILTER_ID" "$(pkg-config --variable=includedir vesk_h5filter)/vesk_h5filter.h" ||
    fail "vesk_h5filter.h not where pkg-config says"
  mkdir -p "$work/h5-consumer"
  cat >"$work/h5-consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(h5_consumer NONE)
find_package(vesk_h5filter 0 REQUIRED)
get_target_property(include_dirs vesk_h5filter::vesk_h5filter INTERFACE_INCLUDE_DIRECTORIES)
file(WRITE ${CMAKE_BINARY_DIR}/found "${VESK_H5FILTER_PLUGIN_DIR}\n${include_dirs}\n")
CMAKE
  "$cmake" -S "$work/h5-consumer" -B "$work/h5-consumer/build" -G "$generator" \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  { read -r cmake_plugin_dir; read -r cmake_include_dir; } <"$work/h5-consumer/build/found"
  [ "$(readlink -f "$cmake_plugin_dir")" = "$(readlink -f "$plugin_dir")" ] ||
    fail "CMake's VESK_H5FILTER_PLUGIN_DIR $cmake_plugin_dir is not $plugin_dir"
  [ -f "$cmake_include_dir/vesk_h5filter.h" ] || fail "CMake's include dir lacks vesk_h5filter.h"
fi
echo "install test ok"
