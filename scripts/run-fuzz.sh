#!/usr/bin/env bash
# Runs every libFuzzer target briefly, seeded from the real chain fixtures.
# usage: run-fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1
secs=${2:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
fixtures="$root/../shared/fixtures"
work=$(mktemp -d /tmp/lumanet-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Seed corpus: the fixture blocks as raw bytes, and their coinbase transactions.
mkdir -p "$work/block" "$work/tx"
for f in "$fixtures"/chain/block-*.hex; do
  xxd -r -p "$f" > "$work/block/$(basename "$f" .hex)"
done
"$build/tools/lumanet-inspect" block "$fixtures/chain/block-000000-genesis.hex" >/dev/null
xxd -r -p "$fixtures/chain/block-000000-genesis.hex" | tail -c +82 > "$work/tx/genesis-coinbase"

status=0
for target in fuzz_block fuzz_tx; do
  corpus="$work/${target#fuzz_}"
  echo "fuzz: $target for ${secs}s"
  if ! "$build/tests/fuzz/$target" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=2048 \
        -print_final_stats=0 "$corpus" 2> "$work/$target.log"; then
    tail -n 40 "$work/$target.log" >&2
    status=1
  else
    tail -n 1 "$work/$target.log"
  fi
done
exit $status
