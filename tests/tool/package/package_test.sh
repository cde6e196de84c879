#!/usr/bin/env bash
# Installs a build into a temporary prefix and builds a consumer against it twice: through the
# CMake package and through pkg-config. Then checks what was installed.
#
#   package_test.sh BUILD_DIR WORK_DIR SAMPLE CC GENERATOR
set -euo pipefail

BUILD=$1
WORK=$2
SAMPLE=$3
CC=$4
GENERATOR=$5
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PREFIX=$WORK/prefix

fail() {
  echo "package_test: $*" >&2
  exit 1
}

rm -rf "$WORK"
mkdir -p "$WORK"
cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" || fail "cmake --install failed"

for f in include/lmolefio.h include/lmolefio_ext.h include/lmolefio_host.h lib/liblmolefio_host.a bin/olefio \
  share/man/man1/olefio.1 lib/cmake/lmolefio/lmolefioConfig.cmake \
  lib/cmake/lmolefio/lmolefioConfigVersion.cmake lib/pkgconfig/lmolefio.pc \
  lib/pkgconfig/lmolefio-host.pc; do
  [[ -f $PREFIX/$f ]] || fail "not installed: $f"
done
[[ -L $PREFIX/lib/liblmolefio.so && -L $PREFIX/lib/liblmolefio.so.1 ]] ||
  fail "liblmolefio.so and liblmolefio.so.1 should be links"
soname=$(readelf -d "$PREFIX/lib/liblmolefio.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[[ $soname == liblmolefio.so.1 ]] || fail "soname is '$soname', not liblmolefio.so.1"
exported=$(nm -D --defined-only "$PREFIX/lib/liblmolefio.so" | awk '$2 ~ /^[TtDdBbRrWwVvi]$/ {sub(/@.*/, "", $3); print $3}')
exported=$(sort <<<"$exported" | tr '\n' ' ')
[[ $exported == 'GetOLEExtInterface GetOLEInterface ' ]] ||
  fail "exports other than GetOLEInterface and GetOLEExtInterface: $exported"

# The tool is a host of the shared library like any other, and finds the installed copy by itself.
needed=$(readelf -d "$PREFIX/bin/olefio")
[[ $needed == *'Shared library: [liblmolefio.so.1]'* ]] || fail "olefio does not load liblmolefio.so.1"

"$PREFIX/bin/olefio" --version >/dev/null || fail "installed olefio does not run"
tree=$("$PREFIX/bin/olefio" tree "$SAMPLE") || fail "installed olefio cannot read the sample"
[[ $tree == *$'\nstream\t5000\t/WordDocument\n'* ]] || fail "installed olefio printed: $tree"

expected="WordDocument 5000 bytes; Note hello (Note)"

cmake -S "$HERE" -B "$WORK/cmake-consumer" -G "$GENERATOR" -DCMAKE_C_COMPILER="$CC" \
  -DCMAKE_PREFIX_PATH="$PREFIX" >"$WORK/cmake-consumer.log" ||
  fail "find_package(lmolefio) consumer: configure failed (see $WORK/cmake-consumer.log)"
cmake --build "$WORK/cmake-consumer" >>"$WORK/cmake-consumer.log" ||
  fail "find_package(lmolefio) consumer: build failed (see $WORK/cmake-consumer.log)"
got=$("$WORK/cmake-consumer/consumer" "$SAMPLE") || fail "CMake consumer failed"
[[ $got == "$expected" ]] || fail "CMake consumer printed '$got'"

export PKG_CONFIG_PATH=$PREFIX/lib/pkgconfig
[[ $(pkg-config --modversion lmolefio) == 1.0.0 ]] || fail "pkg-config does not find lmolefio"
# shellcheck disable=SC2046
"$CC" -Wall -Wextra -Werror -o "$WORK/pc-consumer" "$HERE/consumer.c" \
  $(pkg-config --cflags --libs lmolefio-host) || fail "pkg-config consumer: build failed"
got=$(LD_LIBRARY_PATH=$PREFIX/lib "$WORK/pc-consumer" "$SAMPLE") || fail "pkg-config consumer failed"
[[ $got == "$expected" ]] || fail "pkg-config consumer printed '$got'"

echo "package_test: installed, found and used through CMake and pkg-config"
