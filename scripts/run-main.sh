#!/usr/bin/env bash
# The main job on its embedded default: read the real chain blocks that ship
# with the project's fixtures and show what the node makes of them.
# usage: run-main.sh BUILD_DIR
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/.." && pwd)
fixtures="$root/../shared/fixtures/chain"
for f in block-000000-genesis.hex block-000001.hex block-371337-auxpow.hex; do
  echo "== $f"
  "$build/tools/lumanet-inspect" block "$fixtures/$f"
done
