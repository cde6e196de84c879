#!/usr/bin/env bash
# Runs the README's commands as a new user types them, on a fresh copy of the tracked sources,
# with one compiler: the example at the top, Installing (then a consumer through the README's CMake
# lines and through its pkg-config line), the benchmark build and the Python package (pip install
# and pip wheel in a virtual environment, its tests, its example). The commands are read from the
# README itself, so that the README cannot drift from what builds.
#
#   readme-commands.sh gcc|clang
#
# It also checks that the Installing build made nothing it does not install, and that the
# consumers run without LD_LIBRARY_PATH. What is not run as written, and why: `bash scripts/test.sh` (it is what runs this), the
# full-size benchmark runs `bench/run.py` (tens of minutes), and Installing's prefix /usr/local,
# which becomes a temporary folder (the only change made to any command). The compiler is chosen
# through CC and CXX, and `cc` on PATH is that compiler, so the commands themselves stay as written.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
README=$ROOT/README.md
compiler=${1:?usage: readme-commands.sh gcc|clang}
case $compiler in
gcc) cc=gcc cxx=g++ ;;
clang) cc=clang cxx=clang++ ;;
*) echo "readme-commands: unknown compiler $compiler" >&2 && exit 2 ;;
esac

fail() {
  echo "readme-commands ($compiler): $*" >&2
  exit 1
}

# The first fenced block of language LANG after the heading HEADING ("" for the file's first).
block() { # HEADING LANG
  awk -v heading="$1" -v lang="$2" '
    heading == "" { armed = 1 }
    !armed && $0 == heading { armed = 1; next }
    armed && !inside && $0 == "```" lang { inside = 1; next }
    inside && $0 == "```" { exit }
    inside { print }
  ' "$README"
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/lmolefio-readme.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
SRC=$WORK/src
PREFIX=$WORK/prefix
mkdir -p "$SRC" "$WORK/bin"
# A fresh clone's files: what git tracks, as the working tree has them.
git -C "$ROOT" ls-files -z | (cd "$ROOT" && tar --null -T - -cf -) | tar -C "$SRC" -xf -
ln -s "$(command -v "$cc")" "$WORK/bin/cc"
export CC=$cc CXX=$cxx PATH=$WORK/bin:$PATH

run() { # NAME SCRIPT
  echo "--- $compiler: $1"
  printf '%s\n' "$2" | sed 's/^/    /'
  (cd "$SRC" && bash -euo pipefail -c "$2") >"$WORK/$1.log" 2>&1 ||
    {
      tail -40 "$WORK/$1.log" >&2
      fail "$1 failed"
    }
}

top=$(block "" sh)
[[ $top == *"bash scripts/example.sh"* && $top == *"bash scripts/test.sh"* ]] ||
  fail "the README's first block no longer names scripts/example.sh and scripts/test.sh"
run example "$(grep -v 'scripts/test\.sh' <<<"$top")"
[[ -s $SRC/build-example/sample-picture.wmf ]] || fail "example: no picture extracted"

install=$(block "## Installing" sh)
[[ $install == *"--prefix /usr/local"* ]] || fail "Installing no longer installs to /usr/local"
run install "${install//--prefix \/usr\/local/--prefix $PREFIX}"
[[ -x $PREFIX/bin/olefio && -f $PREFIX/include/lmolefio.h ]] || fail "install: nothing installed"
# The Installing build compiles only what it installs: no tests, benchmarks, examples or Python
# module were configured.
for part in tests bench examples python; do
  [[ ! -e $SRC/build/$part ]] || fail "the Installing build made $part, which it does not install"
done

# The consumer: the README's CMake lines around a small program, then its pkg-config line.
consumer=$WORK/consumer
mkdir -p "$consumer"
cp "$ROOT/tests/tool/package/consumer.c" "$consumer/app.c"
{
  echo "cmake_minimum_required(VERSION 3.25)"
  echo "project(app LANGUAGES C)"
  echo "add_executable(app app.c)"
  block "## Installing" cmake
} >"$consumer/CMakeLists.txt"
expected="WordDocument 5000 bytes; Note hello (Note)"
sample=$ROOT/examples/sample.doc
echo "--- $compiler: consumer through find_package"
cmake -S "$consumer" -B "$consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" \
  >"$WORK/consumer.log" 2>&1 && cmake --build "$consumer/build" >>"$WORK/consumer.log" 2>&1 ||
  {
    cat "$WORK/consumer.log" >&2
    fail "the README's find_package lines do not build a consumer"
  }
# Both consumers run as built, the library found without LD_LIBRARY_PATH or ldconfig.
got=$(env -u LD_LIBRARY_PATH "$consumer/build/app" "$sample") || fail "CMake consumer failed"
[[ $got == "$expected" ]] || fail "CMake consumer printed '$got'"

pc=$(awk '/^## Installing/ { armed = 1 } armed && /^cc app\.c / { print; exit }' "$README")
[[ -n $pc ]] || fail "Installing no longer shows a pkg-config line"
echo "--- $compiler: consumer through pkg-config: $pc"
(cd "$consumer" && PKG_CONFIG_PATH=$PREFIX/lib/pkgconfig bash -euo pipefail -c "$pc") ||
  fail "the README's pkg-config line does not build a consumer"
got=$(env -u LD_LIBRARY_PATH "$consumer/a.out" "$sample") || fail "pkg-config consumer failed"
[[ $got == "$expected" ]] || fail "pkg-config consumer printed '$got'"

bench=$(block "## Benchmarks" sh)
[[ $bench == *"-DCMAKE_BUILD_TYPE=Release"* ]] || fail "the benchmark build is not a Release build"
run bench "$(grep -v '^bench/run\.py' <<<"$bench")"

# The Python package, its README lines as written: a virtual environment in the fresh copy, pip
# install and pip wheel, the tests (olefile's suite from beside this checkout), then the README's
# Python example with that environment's interpreter.
python=$(block "## Python" sh)
[[ $python == *"pip install --no-build-isolation ."* && $python == *"pip wheel"* ]] ||
  fail "the Python section no longer shows pip install and pip wheel"
for up in "$ROOT/.." "$ROOT/../.." "$ROOT/../../.."; do
  if [[ -z ${LMOLEFIO_OLEFILE_SUITE:-} && -f $up/shared/olefile-suite/tests/test_olefile.py ]]; then
    export LMOLEFIO_OLEFILE_SUITE=$(cd "$up/shared/olefile-suite" && pwd)
  fi
done
run python "$python"
compgen -G "$SRC/dist/lmolefio-*.whl" >/dev/null || fail "python: pip wheel made no wheel"
example=$(block "## Python" python)
[[ -n $example ]] || fail "the Python section no longer shows an example"
run python-example ".venv/bin/python3 -c $(printf '%q' "$example")"
[[ -s $SRC/notes.cfb ]] || fail "python-example: no notes.cfb written"

echo "readme-commands ($compiler): every command ran as written"
