#!/usr/bin/env bash
# Runs every benchmark; each prints ratios against a reference measured in the same run.
# usage: run-bench.sh BUILD_DIR
set -euo pipefail
build=$1
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.3
done
