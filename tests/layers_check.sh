#!/bin/sh
# The libraries link one way: core <- names <- indexer, names <- names_gen.
# Fails when a library needs a symbol that only a library above it defines.
# usage: layers_check.sh CORE.a NAMES.a NAMES_GEN.a INDEXER.a
set -eu
core=$1 names=$2 gen=$3 indexer=$4
defined() { nm -C --defined-only "$1" 2>/dev/null | awk 'NF >= 3 && $2 ~ /[TDBRVWu]/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' | sort -u; }
undefined() { nm -C --undefined-only "$1" 2>/dev/null | awk '{ $1 = ""; sub(/^ /, ""); print }' | sort -u; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
defined "$core" > "$tmp/core"
defined "$names" > "$tmp/names"
defined "$gen" > "$tmp/gen"
defined "$indexer" > "$tmp/indexer"
status=0
# check LIB "LOWER..." "ABOVE...": LIB must not need a symbol that only a
# library above it defines (LOWER: itself and the layers below it).
check() {
  lib=$1 lower=$2 aboves=$3
  undefined "$lib" > "$tmp/need"
  : > "$tmp/low"
  for l in $lower; do cat "$tmp/$l" >> "$tmp/low"; done
  sort -u -o "$tmp/low" "$tmp/low"
  for above in $aboves; do
    comm -12 "$tmp/need" "$tmp/$above" | comm -23 - "$tmp/low" > "$tmp/bad"
    if [ -s "$tmp/bad" ]; then
      echo "layers: $(basename "$lib") needs symbols only $above defines:"
      head -20 "$tmp/bad"
      status=1
    fi
  done
}
check "$core" "core" "names gen indexer"
check "$names" "core names" "gen indexer"
check "$gen" "core names gen" "indexer"
[ $status -eq 0 ] && echo "layers: one-way (core <- names <- names_gen; names <- indexer)"
exit $status
