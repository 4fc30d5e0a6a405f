#!/usr/bin/env bash
# rename_symbols.sh NM OBJCOPY PREFIX OUT_DIR OBJECT...
#
# Copies each OBJECT to OUT_DIR under its own file name with every global
# symbol that the objects define renamed to PREFIX followed by its name, in
# the definitions and in the references between the objects alike. Symbols
# the objects only refer to keep their names. Two builds of the same sources
# can so be linked into one program.
set -euo pipefail
if [ $# -lt 5 ]; then
  echo "usage: rename_symbols.sh NM OBJCOPY PREFIX OUT_DIR OBJECT..." >&2
  exit 2
fi
nm=$1 objcopy=$2 prefix=$3 out=$4
shift 4
mkdir -p "$out"
map=$out/renamed-symbols.txt
"$nm" --defined-only --extern-only "$@" | awk -v p="$prefix" 'NF == 3 { print $3, p $3 }' |
  sort -u > "$map.new"
mv "$map.new" "$map"
for object in "$@"; do
  "$objcopy" --redefine-syms="$map" "$object" "$out/$(basename "$object")"
done
