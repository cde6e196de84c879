#!/usr/bin/env bash
# Installs what the build and the tests need, on Debian 12 (run as root, or as a user with sudo).
# Safe to run again: packages already installed are skipped, so a second run takes a second.
#
#   LMOLEFIO_SKIP_WINE=1   leave out the Windows toolchain and Wine (the windows tests then skip)
#
# The interop tests may bring npm packages (tests/interop/package.json); they are installed there.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

PACKAGES=(
  cmake ninja-build g++ clang clang-format pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev valgrind
  python3-olefile libgsf-bin libolecf-utils
  python3-gi gir1.2-gsf-1 python3-libolecf # interop: libgsf writing, libolecf reading large files
  libgsf-1-dev time # bench/: the libgsf peer program, peak memory of each run
  # python/: the package's build (pip in a virtual environment, setuptools, wheel, pybind11) and
  # its tests (pytest; Dask for the distributed scan)
  python3-dev python3-venv python3-pip python3-setuptools python3-wheel pybind11-dev
  python3-pytest python3-dask python3-distributed
  librsvg2-bin # tests/tool: olefio map --svg drawn by a real SVG renderer
)
# The Windows DLLs and their tests under Wine: the 32-bit loader and toolchain, and beside them
# the 64-bit ones (Debian's wine64 and wine32:i386 install side by side).
WINDOWS_PACKAGES=(wine wine32:i386 g++-mingw-w64-i686 wine64 g++-mingw-w64-x86-64)
# For tests/interop/package.json.
NODE_PACKAGES=(nodejs npm ca-certificates)

log() { echo "setup-deps: $*" >&2; }

as_root() {
  if [[ $(id -u) -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    log "root is needed to run: $*"
    exit 1
  fi
}

installed() {
  dpkg -s "$1" 2>/dev/null | grep -q '^Status: install ok installed'
}

want=("${PACKAGES[@]}")
need_i386=0
if [[ ${LMOLEFIO_SKIP_WINE:-0} != 1 ]]; then
  want+=("${WINDOWS_PACKAGES[@]}")
  need_i386=1
fi
interop_dir=$ROOT/tests/interop
# Node from elsewhere (a nodejs package that carries its own npm) serves as well as Debian's.
if [[ -f $interop_dir/package.json ]] && ! { command -v node && command -v npm; } >/dev/null 2>&1
then
  want+=("${NODE_PACKAGES[@]}")
fi

if ! command -v dpkg >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  log "no dpkg/apt-get here: install these yourself: ${want[*]}"
else
  missing=()
  for pkg in "${want[@]}"; do
    installed "$pkg" || missing+=("$pkg")
  done
  if ((${#missing[@]} > 0)); then
    if ((need_i386)) && ! dpkg --print-foreign-architectures | grep -qx i386; then
      as_root dpkg --add-architecture i386
    fi
    log "installing: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      "${missing[@]}"
  else
    log "all packages present"
  fi
fi

# npm packages of the interop tests, installed again only when their manifest changed.
if [[ -f $interop_dir/package.json ]]; then
  stamp=$interop_dir/node_modules/.package-lock.json
  if [[ ! -f $stamp || $interop_dir/package.json -nt $stamp ||
        ( -f $interop_dir/package-lock.json && $interop_dir/package-lock.json -nt $stamp ) ]]; then
    log "installing npm packages in tests/interop"
    if [[ -f $interop_dir/package-lock.json ]]; then
      (cd "$interop_dir" && npm ci --no-audit --no-fund)
    else
      (cd "$interop_dir" && npm install --no-audit --no-fund)
    fi
  fi
fi
