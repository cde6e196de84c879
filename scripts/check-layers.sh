#!/usr/bin/env bash
# Checks that every quoted include follows the layers of docs/architecture.md: a folder of src/
# includes only from itself and the folders below it, and the library never reaches into host/,
# tools/ or tests/, which in turn see only the public headers. Prints each include that breaks a
# rule and exits 1 if there is one.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

# Folder -> the folders of src/ its files may include from ("any": every folder of src/;
# "public": only lmolefio.h and the other headers in include/).
declare -A allowed=(
  [src/format]="format"
  [src/platform]="platform"
  [src/reader]="reader format platform"
  [src/writer]="writer reader format"
  [src/checker]="checker reader format"
  [src/update]="update checker reader writer format"
  [src/properties]="properties format"
  [src/interface]="any"
  [host]="public"
  [cpp]="public"
  [tools]="public"
  [examples]="public"
  [python]="public"
)

status=0
while IFS= read -r -d '' file; do
  folder=""
  for candidate in "${!allowed[@]}"; do
    if [[ $file == "$candidate"/* ]]; then
      folder=$candidate
    fi
  done
  [[ -n $folder ]] || continue
  while IFS=: read -r line target; do
    target=${target#*\"}
    target=${target%%\"*}
    layer=${target%%/*}
    ok=0
    if [[ $target != */* ]]; then
      # A header beside the file, or a public one: the library's own folders never hold a host
      # or test header, and host/tools/examples may use theirs and the public ones.
      [[ $folder != src/* || ($target != lmolefio_host.h && -e include/$target) ||
        -e $(dirname "$file")/$target ]] && ok=1
    else
      for permitted in ${allowed[$folder]}; do
        [[ ($permitted == any || $layer == "$permitted") && -e src/$target ]] && ok=1
      done
    fi
    if ((ok == 0)); then
      echo "$file:$line: $folder may not include \"$target\""
      status=1
    fi
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$file" || true)
done < <(git ls-files -z -- 'src/*' 'host/*' 'cpp/*' 'tools/*' 'examples/*' 'python/*' |
  grep -z -E '\.(c|cpp|h)$')

# Every folder of src/ and every top-level folder is described where a reader looks first: the
# README's layout table, and for src/ also docs/architecture.md. A folder added without a word
# there fails here.
while IFS= read -r folder; do
  if ! grep -q "\`$folder/" README.md; then
    echo "README.md: the layout does not describe $folder/"
    status=1
  fi
  if [[ $folder == src/* ]] && ! grep -q "$folder/" docs/architecture.md; then
    echo "docs/architecture.md: does not describe $folder/"
    status=1
  fi
done < <(git ls-files -- 'src/*/*' | cut -d/ -f1-2 | sort -u
  git ls-files | grep / | cut -d/ -f1 | grep -v '^\.' | grep -v '^src$' | sort -u)

if ((status == 0)); then
  echo "check-layers: every include follows the layers, every folder is described"
fi
exit "$status"
