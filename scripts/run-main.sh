#!/usr/bin/env bash
# The main job on its embedded default: a small network on loopback.
#   1. generate a regtest chain whose blocks carry name actions as real
#      signed transactions, and serve all but its last three blocks from an
#      archive peer on 127.0.0.1;
#   2. three nodes (127.0.0.2, .3, .4) sync from it, then run their serve
#      loops, find each other and hold mesh seats;
#   3. the archive grows by three blocks; node 1 syncs them, its serve loop
#      announces them, nodes 2 and 3 stage them and fold them from the stage
#      in their next sync; every node ends at the same state digest, the one
#      the generator folded.
# Everything started here is stopped by process id on exit.
# usage: run-main.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
idx="$build/indexer/lumanet-indexer"
gen="$build/tools/lumanet-chaingen"
work=$(mktemp -d /tmp/lumanet-demo-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Serves DIR from the archive on 127.0.0.1 (port $2, or the kernel's
# choice); sets archive_pid and archive_port.
serve_archive() {
  : > "$work/archive.log"
  "$gen" serve "$1" "${2:-0}" > "$work/archive.log" 2>&1 &
  archive_pid=$!
  pids+=("$archive_pid")
  for _ in $(seq 100); do
    grep -q "serving" "$work/archive.log" 2>/dev/null && break
    sleep 0.1
  done
  archive_port=$(sed -n 's/.* on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/archive.log")
}

echo "== generating a regtest chain with name actions"
"$gen" gen "$work/full" 7 3000 --gaps --pad 6
mkdir -p "$work/part"
ls "$work/full"/*.blk | head -n -3 | xargs -I{} cp {} "$work/part/"
serve_archive "$work/part"
echo "archive peer on 127.0.0.1:$archive_port"

ports=(28471 28472 28473)
for i in 1 2 3; do
  mkdir -p "$work/node$i"
  echo "== node $i syncs from the archive"
  "$idx" sync regtest "$work/node$i/node.db" "127.0.0.1:$archive_port" | grep -E "connected|caught up"
done

echo "== nodes serve on 127.0.0.2-4 and find each other"
for i in 1 2 3; do
  seeds=""
  for j in 1 2 3; do
    [ "$i" = "$j" ] || seeds="$seeds${seeds:+,}127.0.0.$((j + 1)):${ports[$((j - 1))]}"
  done
  LUMANET_BIND="127.0.0.$((i + 1))" "$idx" serve regtest "$work/node$i/node.db" "${ports[$((i - 1))]}" "$seeds" \
    2> "$work/node$i/serve.log" &
  pids+=($!)
done
sleep 7
grep -h "dialed" "$work"/node*/serve.log | sort -u

echo "== the archive grows by three blocks; node 1 syncs them"
kill "$archive_pid"
wait "$archive_pid" 2>/dev/null || true
serve_archive "$work/full" "$archive_port"
"$idx" sync regtest "$work/node1/node.db" "127.0.0.1:$archive_port" | grep -E "height|caught up"

echo "== nodes 2 and 3 fold the announced blocks from their stage"
sleep 4
for i in 2 3; do
  "$idx" sync regtest "$work/node$i/node.db" 127.0.0.1:1 2>&1 | grep -E "folded|recovery" || true
done

echo "== every node's digest against the generator's expectation"
want=$(awk '$1 == "state_digest" { print $2 }' "$work/full/manifest.txt")
status=0
for i in 1 2 3; do
  got=$("$idx" digest "$work/node$i/node.db" | awk '$1 == "state_digest" { print $2 }')
  height=$("$idx" digest "$work/node$i/node.db" | awk '$1 == "height" { print $2 }')
  if [ "$got" = "$want" ]; then
    echo "node $i at height $height: $got (matches)"
  else
    echo "node $i at height $height: $got (expected $want)" >&2
    status=1
  fi
done
echo "== a few names as node 3 resolves them"
for name in $(awk '$1 == "name" { print $2 }' "$work/full/manifest.txt" | head -n 3); do
  "$idx" resolve "$work/node3/node.db" "$name"
done
exit $status
