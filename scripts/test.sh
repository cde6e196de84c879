#!/usr/bin/env bash
# Installs the dependencies, builds everything in a fresh folder and runs every test.
#
#   LMOLEFIO_BUILD_DIR=DIR   build there instead of build-ci (it is removed first)
#   LMOLEFIO_SKIP_WINE=1     no Windows toolchain or Wine (the windows tests then skip)
#
# Each step runs even when an earlier one failed; the exit status is 0 only when all passed.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${LMOLEFIO_BUILD_DIR:-$ROOT/build-ci}
JOBS=$(nproc)
# A hung test fails instead of hanging the run.
CTEST=(ctest --output-on-failure --no-tests=error --timeout 1200 -j "$JOBS")

failed=()

step() {
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then
    echo "=== $name: passed"
  else
    echo "=== $name: FAILED"
    failed+=("$name")
  fi
}

fresh_build() { # DIR CMAKE-ARGS...
  local dir=$1
  shift
  rm -rf "$dir"
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" && cmake --build "$dir" -j "$JOBS"
}

setup_deps() { bash "$ROOT/scripts/setup-deps.sh"; }

# Every tracked C and C++ source as .clang-format wants it; the files that differ are named.
format_check() {
  git -C "$ROOT" ls-files -z -- '*.c' '*.cpp' '*.h' |
    (cd "$ROOT" && xargs -0 clang-format --dry-run -Werror)
}

# Every include follows the layers of docs/architecture.md.
layer_check() { bash "$ROOT/scripts/check-layers.sh"; }

# Warnings are errors here (and only here: a plain configure keeps them warnings), with the strict
# set (shadowing, narrowing and sign conversions) where the project turns it on: see
# cmake/warnings.cmake.
WARNINGS=(-DLMOLEFIO_WARNINGS=ON -DLMOLEFIO_STRICT_WARNINGS=ON -DLMOLEFIO_WERROR=ON)

# The main build and every test it registers, whatever the label: unit, interop, windows (the
# DLL is cross-built and run under Wine from tests/windows), bench-smoke.
main_build() { fresh_build "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${WARNINGS[@]}"; }
main_tests() { (cd "$BUILD" && "${CTEST[@]}"); }

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer (label
# sanitizers), built with clang, but the Windows tests: the DLL they cross-build carries no
# sanitizer. Set LMOLEFIO_CI_SANITIZERS=0 to leave this out of a quick run.
sanitizers() {
  local dir=$BUILD-sanitize
  CC=clang CXX=clang++ fresh_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${WARNINGS[@]}" \
    -DLMOLEFIO_SANITIZE=address,undefined -DLMOLEFIO_BUILD_BENCH=OFF &&
    (cd "$dir" && "${CTEST[@]}" -L sanitizers -LE windows)
}

# The threads test under ThreadSanitizer (label sanitizers): only its program is built.
thread_sanitizer() {
  local dir=$BUILD-tsan
  rm -rf "$dir"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${WARNINGS[@]}" \
    -DLMOLEFIO_SANITIZE=thread -DLMOLEFIO_BUILD_BENCH=OFF -DLMOLEFIO_BUILD_TOOLS=OFF &&
    cmake --build "$dir" -j "$JOBS" --target threads_tests &&
    (cd "$dir" && TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
      "${CTEST[@]}" -L sanitizers -R '^Threads\.')
}

# Fuzz targets, each for a bounded time with the sanitizers on (clang).
fuzz_smoke() {
  local dir=$BUILD-fuzz
  CC=clang CXX=clang++ fresh_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${WARNINGS[@]}" \
    -DLMOLEFIO_BUILD_FUZZ=ON -DLMOLEFIO_SANITIZE=address,undefined -DLMOLEFIO_BUILD_TESTS=OFF \
    -DLMOLEFIO_BUILD_BENCH=OFF &&
    (cd "$dir" && "${CTEST[@]}" -L fuzz-smoke)
}

# The README's commands as a new user types them (example, Installing with its consumers, the
# benchmark build), with each compiler, on a fresh copy of the sources.
readme_commands() { bash "$ROOT/scripts/readme-commands.sh" "$1"; }

step "dependencies" setup_deps
if [[ ${#failed[@]} -eq 0 ]]; then
  step "format" format_check
  step "layers" layer_check
  step "build" main_build
  # A format or layer finding does not hold back the tests; a failed build does.
  if [[ " ${failed[*]} " != *" build "* ]]; then
    step "tests (every label)" main_tests
    if [[ ${LMOLEFIO_CI_SANITIZERS:-1} != 0 ]]; then
      step "sanitizers" sanitizers
      step "thread sanitizer" thread_sanitizer
    fi
    step "fuzz smoke" fuzz_smoke
  fi
  step "README commands (g++)" readme_commands gcc
  step "README commands (clang)" readme_commands clang
fi

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "test.sh: FAILED: ${failed[*]}"
  exit 1
fi
echo "test.sh: every step passed"
