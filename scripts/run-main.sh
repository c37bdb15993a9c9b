#!/usr/bin/env bash
# The main job on its embedded default: a local network on loopback.
# Generates a regtest chain whose blocks carry name actions (real signed
# transactions), serves it with an archive peer on 127.0.0.1, syncs a fresh
# index database from it over the wire, and shows names and the state digest.
# usage: run-main.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/lumanet-demo-XXXXXX)
serve_pid=""
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== generating a regtest chain with name actions"
"$build/tools/lumanet-chaingen" gen "$work/chain" 7 4000 --gaps --pad 6

echo "== serving it as an archive peer on loopback"
"$build/tools/lumanet-chaingen" serve "$work/chain" 0 > "$work/serve.log" 2>&1 &
serve_pid=$!
for _ in $(seq 100); do
  grep -q "serving" "$work/serve.log" 2>/dev/null && break
  sleep 0.1
done
cat "$work/serve.log"
port=$(sed -n 's/.* on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/serve.log")

echo "== syncing a fresh node from 127.0.0.1:$port"
"$build/indexer/lumanet-indexer" sync regtest "$work/node.db" "127.0.0.1:$port"

echo "== a few names as the node resolves them"
for name in $(awk '$1 == "name" { print $2 }' "$work/chain/manifest.txt" | head -n 3); do
  "$build/indexer/lumanet-indexer" resolve "$work/node.db" "$name"
done

echo "== the node's digest against the generator's expectation"
"$build/indexer/lumanet-indexer" digest "$work/node.db"
want=$(awk '$1 == "state_digest" { print $2 }' "$work/chain/manifest.txt")
got=$("$build/indexer/lumanet-indexer" digest "$work/node.db" | awk '$1 == "state_digest" { print $2 }')
if [ "$want" = "$got" ]; then
  echo "digest matches the state the generator folded: $want"
else
  echo "digest MISMATCH: expected $want" >&2
  exit 1
fi
