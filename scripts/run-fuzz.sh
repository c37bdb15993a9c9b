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

# Seed corpora from real data: the fixture blocks as raw bytes, their
# coinbase transactions, headers with AuxPoW proofs, and a generated chain's
# signed action transactions and carriers.
mkdir -p "$work/block" "$work/tx" "$work/carrier" "$work/attrib" "$work/headers" "$work/wire"
for f in "$fixtures"/chain/block-*.hex; do
  xxd -r -p "$f" > "$work/block/$(basename "$f" .hex)"
done
xxd -r -p "$fixtures/chain/block-000000-genesis.hex" | tail -c +82 > "$work/tx/genesis-coinbase"
cp "$work/tx/genesis-coinbase" "$work/wire/"
for f in "$fixtures"/chain/auxpow-header-*.hex; do
  { printf '\x01'; xxd -r -p "$f"; printf '\x00'; } > "$work/headers/$(basename "$f" .hex)"
done
"$build/tools/lumanet-chaingen" gen "$work/chain" 5 60 >/dev/null
cp "$work"/chain/0000[1-2]*.blk "$work/block/" 2>/dev/null || true
cp "$work"/chain/0000[1-2]*.blk "$work/attrib/" 2>/dev/null || true
printf '\xffLM\x04%032d%s' 0 abc > "$work/carrier/claim"
printf '\xffLM\x0f\x00\x01ab,cd' > "$work/carrier/trade"

status=0
for target in fuzz_block fuzz_tx fuzz_carrier fuzz_attrib fuzz_headers fuzz_wire; do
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
