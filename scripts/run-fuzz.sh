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
mkdir -p "$work/block" "$work/tx" "$work/carrier" "$work/attrib" "$work/headers" "$work/wire" \
  "$work/zoneop" "$work/zonecert" "$work/zonerec" "$work/phrase"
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

# Zone seeds: a delegated put and an owner's clear (real signatures), the
# certificate behind the put (kind byte first), and record texts by type.
echo a1010473686f700577777700015a0000001e18e48408d36aaab630fada8f88d78073bfdfb2904204c0bc80af8869aec46107fd100ec000020701010473686f70022d1848a8867b8be23379ea102cb1172374c49937f284216b4a7faa69ad8e8f3303a944cf85eb7658b8dce25b83bdbecfcff624bda5b4417f50c58825132887212920f401000006895e42181097b106c947ab5ff83b2c1337974d8d8c2f2060acacf64a11af404d2e75da50f377f33a6baba9b25fd6884f071f5d317da9bee780dcff21e4f56d03a944cf85eb7658b8dce25b83bdbecfcff624bda5b4417f50c588251328872129adb55d324b94ed396a9b03afad084d6faaab6c2944a85b68f6bc05d945387bf341f10690148d5b4adf32b7d19804e5dc2ce8c2942e62e876dba416494595f096 | xxd -r -p > "$work/zoneop/put"
echo a1030473686f70005a0000001e18e48408d36aaab630fada8f88d78073bfdfb2904204c0bc80af8869aec4610000022d1848a8867b8be23379ea102cb1172374c49937f284216b4a7faa69ad8e8f334fd7e064834594a9fa663e4bb9e58c64cece1d2a8a8ebd121ab59ab04acbf4d76553c06a50ac2f850bbf81146a2a7f5ec30840c8610a1549fa47deec73fc3625 | xxd -r -p > "$work/zoneop/clear"
{ printf '\x00'; echo 010473686f70022d1848a8867b8be23379ea102cb1172374c49937f284216b4a7faa69ad8e8f3303a944cf85eb7658b8dce25b83bdbecfcff624bda5b4417f50c58825132887212920f401000006895e42181097b106c947ab5ff83b2c1337974d8d8c2f2060acacf64a11af404d2e75da50f377f33a6baba9b25fd6884f071f5d317da9bee780dcff21e4f56d | xxd -r -p; } > "$work/zonecert/kind1"
i=0
for rec in '\x00192.0.2.1' '\x01ns1.example.com' '\x0410 mail.example.com' '\x05"hello world"' \
           '\x06::1' '\x084 1 0123456789abcdef0123456789abcdef01234567' \
           "\\x093 1 1 $(printf '%064d' 0)" '\x07000a00050050037777770000'; do
  printf "$rec" > "$work/zonerec/seed$i"
  i=$((i + 1))
done

# A typed phrase: the first standard vector, with the spacing users type.
printf 'abandon  abandon\tABANDON abandon abandon abandon abandon abandon abandon abandon abandon about\n' > "$work/phrase/typed"

# Wallet spends: amounts as typed, and a pending file with both kinds of park.
mkdir -p "$work/amount" "$work/pending"
printf '1650.00000001' > "$work/amount/seed"
printf 'c 100000000 example-name\ns other-name\n' > "$work/pending/seed"
# The never-lapse guard's list: good lines, a repeat and a malformed one.
mkdir -p "$work/guard"
printf 'keep 30\nshop 365\nkeep 7\nBAD 0\n' > "$work/guard/seed"

# The desktop program's amount fields: as typed, and the largest that fits.
mkdir -p "$work/fmt_amount"
printf '1650.00000001' > "$work/fmt_amount/typed"
printf '.5' > "$work/fmt_amount/fraction"
printf '92233720368.54775807' > "$work/fmt_amount/largest"

# The web front door: proxy request heads of each kind.
mkdir -p "$work/frontdoor"
printf 'GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' > "$work/frontdoor/pac"
printf 'CONNECT shop.alpha.luma:443 HTTP/1.1\r\nHost: shop.alpha.luma:443\r\n\r\n' > "$work/frontdoor/connect"
printf 'GET http://shop.alpha.luma/x?y=1 HTTP/1.1\r\nHost: shop.alpha.luma\r\n\r\n' > "$work/frontdoor/redirect"

# Local resolver queries and zone mesh gossip messages.
mkdir -p "$work/dnsquery" "$work/zonegossip"
printf '\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x01\x04shop\x04luma\x00\x00\x01\x00\x01\x00\x00\x29\x10\x00\x00\x00\x00\x00\x00\x00' > "$work/dnsquery/edns"
printf '\x01\x04shop' > "$work/zonegossip/get"
printf '\x00\x01\x04shop0123456789abcdef0123456789abcdef' > "$work/zonegossip/inv"

# System integration: the system tools' output.
mkdir -p "$work/sysparse"
printf "'http://127.0.0.1:8444/proxy.pac'" > "$work/sysparse/gvariant"
printf 'lumanet .luma root CA 40a0c4a6b09453d2                       C,,  ' > "$work/sysparse/certutil"
printf 'Link 7 (lumanet0): ~luma\x01Link 7 (lumanet0): 127.0.0.1\n' > "$work/sysparse/resolved"

# The queue's in-flight file: a real transaction in the older line form and
# in the keyed one (recorded unsent).
mkdir -p "$work/inflight"
printf 't %064d 1 0 100000 -200000 0 1700000000 - %s send\n' 0 "$(xxd -p "$work/tx/genesis-coinbase" | tr -d '\n')" \
  > "$work/inflight/seed"
printf 'f %040d 0 %064d 1 0 100000 -200000 0 1700000000 - %s send\n' 0 0 \
  "$(xxd -p "$work/tx/genesis-coinbase" | tr -d '\n')" >> "$work/inflight/seed"

# Site icons: a 1 x 1 GIF, a 1 x 1 BMP and an ICO holding a headerless
# 32-bit bitmap (header, one pixel, its mask row); final addresses of the
# release page.
mkdir -p "$work/favicon" "$work/update_tag"
printf 'GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\xff,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;' \
  > "$work/favicon/gif"
{ printf 'BM:\x00\x00\x00\x00\x00\x00\x006\x00\x00\x00(\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x01\x00\x18\x00'
  head -c 24 /dev/zero; printf '\x10\x20\x30\x00'; } > "$work/favicon/bmp"
{ printf '\x00\x00\x01\x00\x01\x00\x01\x01\x00\x00\x01\x00 \x00\x30\x00\x00\x00\x16\x00\x00\x00'
  printf '(\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x01\x00 \x00'; head -c 24 /dev/zero
  printf '\x10\x20\x30\xff\x00\x00\x00\x00'; } > "$work/favicon/ico"
printf 'https://example.org/releases/tag/v0.3.0' > "$work/update_tag/newer"
printf 'https://example.org/releases/tag/v0.2.2-rc1' > "$work/update_tag/rc"
# Outside text: two type bytes, a buffer-size byte, then the data.
mkdir -p "$work/screen_text"
printf '\000\020\010\005hello' > "$work/screen_text/txt"
printf '\000\034\077\040\001\015\270\000\000\000\000\000\000\000\000\000\000\000\001' > "$work/screen_text/aaaa"
printf '\000\001\002evil\033[2J\342\200\256gnp.exe\377' > "$work/screen_text/hostile"

# Each target with the longest input its parser can meet.
status=0
for spec in fuzz_block:65536 fuzz_tx:65536 fuzz_carrier:65536 fuzz_attrib:65536 fuzz_headers:65536 fuzz_wire:65536 \
            fuzz_zoneop:65536 fuzz_zonecert:65536 fuzz_zonerec:65536 fuzz_phrase:65536 fuzz_frontdoor:9000 \
            fuzz_dnsquery:65536 fuzz_zonegossip:65536 fuzz_amount:4096 fuzz_fmt_amount:4096 fuzz_pending:4096 \
            fuzz_sysparse:4096 fuzz_inflight:65536 fuzz_favicon:262145 fuzz_update_tag:4096 \
            fuzz_screen_text:4096 fuzz_guard:4096; do
  target=${spec%%:*}
  max_len=${spec#*:}
  corpus="$work/${target#fuzz_}"
  echo "fuzz: $target for ${secs}s"
  if ! "$build/tests/fuzz/$target" -max_total_time="$secs" -max_len="$max_len" -rss_limit_mb=2048 \
        -print_final_stats=0 "$corpus" 2> "$work/$target.log"; then
    tail -n 40 "$work/$target.log" >&2
    status=1
  else
    tail -n 1 "$work/$target.log"
  fi
done
exit $status
