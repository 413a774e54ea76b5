#!/usr/bin/env bash
# Makes the seed corpus of one fuzz target: make_seeds.sh OUT FIXTURE_DIR ITEM...
# An ITEM is a glob of fixture streams in FIXTURE_DIR, whose first 4096 bytes each become a
# seed, or a .txt file, each of whose lines is a seed (printf's backslash escapes: \n, \x41,
# \0; empty lines and lines starting with "# " are skipped).
set -euo pipefail
out=${1:?output directory}
fixtures=${2:?fixture directory}
shift 2
rm -rf "$out.tmp"
mkdir -p "$out.tmp"
shopt -s nullglob
for item in "$@"; do
  case $item in
    *.txt)
      n=0
      while IFS= read -r line || [ -n "$line" ]; do
        case $line in '' | '# '*) continue ;; esac
        printf '%b' "$line" > "$out.tmp/$(basename "$item" .txt)-$n"
        n=$((n + 1))
      done < "$item"
      ;;
    *)
      for f in "$fixtures"/$item; do
        head -c 4096 "$f" > "$out.tmp/$(basename "$f")"
      done
      ;;
  esac
done
if [ -z "$(ls -A "$out.tmp")" ]; then
  echo "make_seeds.sh: no seeds from: $*" >&2
  exit 1
fi
rm -rf "$out"
mv "$out.tmp" "$out"
