#!/usr/bin/env bash
# Installs a build into a temporary prefix and builds a consumer against it twice: through the
# CMake package and through pkg-config. Then checks what was installed.
#
#   package_test.sh BUILD_DIR WORK_DIR SAMPLE CC GENERATOR CXX README
set -euo pipefail

BUILD=$1
WORK=$2
SAMPLE=$3
CC=$4
GENERATOR=$5
CXX=$6
README=$7
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PREFIX=$WORK/prefix

fail() {
  echo "package_test: $*" >&2
  exit 1
}

rm -rf "$WORK"
mkdir -p "$WORK"
cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" || fail "cmake --install failed"

for f in include/lmolefio.h include/lmolefio_ext.h include/lmolefio_host.h include/lmolefio.hpp \
  lib/liblmolefio_host.a lib/liblmolefio_cpp.a bin/olefio \
  share/man/man1/olefio.1 lib/cmake/lmolefio/lmolefioConfig.cmake \
  lib/cmake/lmolefio/lmolefioConfigVersion.cmake lib/pkgconfig/lmolefio.pc \
  lib/pkgconfig/lmolefio-host.pc lib/pkgconfig/lmolefio-cpp.pc; do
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
# Found at run time through the rpath lmolefio.pc carries for a prefix of its own.
got=$(env -u LD_LIBRARY_PATH "$WORK/pc-consumer" "$SAMPLE") || fail "pkg-config consumer failed"
[[ $got == "$expected" ]] || fail "pkg-config consumer printed '$got'"

# The C++ interface: the README's snippets, each the body of a program, and the C++ example, built
# through the CMake package and through pkg-config, run where the snippets' relative paths hold.
SOURCES=$WORK/cpp-sources
mkdir -p "$SOURCES"
for snippet in read write; do
  body=$(awk -v mark="<!-- readme-$snippet:" '
    index($0, mark) == 1 { found = 1; next }
    found && /^```cpp$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$README")
  [[ -n $body ]] || fail "README has no readme-$snippet snippet"
  printf '#include "lmolefio.hpp"\n#include <iostream>\n#include <string>\n#include <vector>\n\nint main() {\n%s\n}\n' \
    "$body" >"$SOURCES/readme_$snippet.cpp"
done
cp "$(dirname "$README")/examples/list_and_copy.cpp" "$SOURCES/"

check_cpp() { # DIR: programs built there
  local run=$WORK/run-$(basename "$1")
  rm -rf "$run"
  mkdir -p "$run/examples"
  cp "$SAMPLE" "$run/examples/sample.doc"
  got=$(cd "$run" && "$1/readme_read") || fail "$1/readme_read failed"
  [[ $got == $'5000 bytes\nA sample document by lmolefio' ]] || fail "readme_read printed '$got'"
  (cd "$run" && "$1/readme_write") || fail "$1/readme_write failed"
  got=$("$PREFIX/bin/olefio" cat "$run/notes.cfb" /Notes/Today) || fail "notes.cfb unreadable"
  [[ $got == hello ]] || fail "notes.cfb holds '$got'"
  got=$("$PREFIX/bin/olefio" props "$run/notes.cfb" | cut -f 4,6 | grep -E '^(title|Project)') ||
    fail "notes.cfb has no properties"
  [[ $got == $'title\tToday\'s notes\nProject\tlmolefio' ]] || fail "notes.cfb's properties: '$got'"
  "$1/list_and_copy" "$SAMPLE" /WordDocument "$run/copy.cfb" >"$run/list.txt" ||
    fail "$1/list_and_copy failed"
  grep -q '^  /WordDocument  5000$' "$run/list.txt" || fail "list_and_copy printed $(cat "$run/list.txt")"
  cmp -s <("$PREFIX/bin/olefio" cat "$SAMPLE" /WordDocument) \
    <("$PREFIX/bin/olefio" cat "$run/copy.cfb" /Copy/Data) || fail "list_and_copy copied other bytes"
}

cmake -S "$HERE/cpp" -B "$WORK/cmake-cpp" -G "$GENERATOR" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_PREFIX_PATH="$PREFIX" -DSOURCES_DIR="$SOURCES" >"$WORK/cmake-cpp.log" ||
  fail "C++ consumer: configure failed (see $WORK/cmake-cpp.log)"
cmake --build "$WORK/cmake-cpp" >>"$WORK/cmake-cpp.log" ||
  fail "C++ consumer: build failed (see $WORK/cmake-cpp.log)"
check_cpp "$WORK/cmake-cpp"

mkdir -p "$WORK/pc-cpp"
for program in readme_read readme_write list_and_copy; do
  # shellcheck disable=SC2046
  "$CXX" -std=c++17 -Wall -Wextra -Werror -o "$WORK/pc-cpp/$program" "$SOURCES/$program.cpp" \
    $(pkg-config --cflags --libs lmolefio-cpp) ||
    fail "pkg-config C++ consumer: $program does not build"
done
check_cpp "$WORK/pc-cpp"

echo "package_test: installed, found and used through CMake and pkg-config, from C and C++"
