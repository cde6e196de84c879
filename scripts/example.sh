#!/usr/bin/env bash
# Builds the example host program and prints the tree of the bundled sample file.
#
#   LMOLEFIO_BUILD_DIR=DIR   build there instead of build-example
#   FILE arguments           print those files instead of examples/sample.doc
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${LMOLEFIO_BUILD_DIR:-$ROOT/build-example}

# The example needs no Windows toolchain; the test run installs it.
LMOLEFIO_SKIP_WINE=${LMOLEFIO_SKIP_WINE:-1} bash "$ROOT/scripts/setup-deps.sh"
# Quiet unless something goes wrong.
quietly() {
  local out
  if ! out=$("$@" 2>&1); then
    echo "$out" >&2
    exit 1
  fi
}
quietly cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DLMOLEFIO_BUILD_TESTS=OFF -DLMOLEFIO_BUILD_BENCH=OFF
quietly cmake --build "$BUILD" --target print_tree

if [[ $# -eq 0 ]]; then
  set -- "$ROOT/examples/sample.doc"
fi
status=0
for file in "$@"; do
  "$BUILD/examples/print_tree" "$file" || status=$?
done
exit "$status"
