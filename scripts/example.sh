#!/usr/bin/env bash
# Builds the olefio tool and runs it on the bundled sample file, which our own writer made
# (examples/make_sample.c): its tree, then the picture of its embedded object.
#
#   LMOLEFIO_BUILD_DIR=DIR   build there instead of build-example
#   FILE arguments           print the trees of those files instead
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
quietly cmake --build "$BUILD" --target olefio print_tree

OLEFIO=$BUILD/tools/olefio/olefio
if [[ $# -gt 0 ]]; then
  status=0
  for file in "$@"; do
    "$OLEFIO" tree "$file" || status=$?
  done
  exit "$status"
fi

cd "$ROOT"
picture=${BUILD#"$ROOT"/}/sample-picture.wmf
echo "\$ olefio tree examples/sample.doc"
"$OLEFIO" tree examples/sample.doc
echo "\$ olefio picture examples/sample.doc 1 $picture"
"$OLEFIO" picture examples/sample.doc 1 "$picture"
echo "object 1's picture, a placeable metafile of $(wc -c <"$picture") bytes: $picture"
