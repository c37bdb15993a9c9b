#!/usr/bin/env bash
# Runs the fold's harness commands with fixed seeds and counts and compares
# their output with the committed golden files. A difference is a change of
# what the fold accepts: it must be deliberate (regenerate with --update).
# usage: harness_golden.sh HARNESS_BINARY GOLDEN_DIR [--update]
set -euo pipefail
bin=$1
dir=$2
update=${3:-}
status=0
while read -r file args; do
  [ -z "$file" ] && continue
  rc=0
  out=$("$bin" $args 2>&1) || rc=$?
  if [ $rc -ne 0 ]; then
    echo "harness: $args exited with status $rc" >&2
    status=1
  fi
  if [ "$update" = "--update" ]; then
    printf '%s\n' "$out" > "$dir/$file"
  elif ! diff -u "$dir/$file" <(printf '%s\n' "$out"); then
    echo "harness: $args differs from $file" >&2
    status=1
  fi
done <<'RUNS'
fuzz-7-20000.txt fuzz 7 20000 --cov
fuzz-1-5000.txt fuzz 0x1 5000
bfuzz-7-20000.txt bfuzz 7 20000 --cov
properties-7-20000.txt properties 7 20000
properties-99-50000.txt properties 99 50000
reorg-7-3000.txt reorg 7 3000
reorg-3-1.txt reorg 3 1
reorgfuzz-7-3000.txt reorgfuzz 7 3000
meta-7-2000.txt meta 7 2000
coverage-default.txt coverage
gaps-7-20000.txt gaps 7 20000
roundtrip-7-200000.txt roundtrip 7 200000
realkeys-7-5000.txt realkeys 7 5000
RUNS
exit $status
