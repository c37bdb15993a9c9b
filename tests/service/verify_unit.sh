#!/usr/bin/env bash
# Checks packaging/lumanet-web.service with systemd's own verifier: a copy
# whose ExecStart names the binary this build made (verify insists that it
# exists), then the properties the service relies on. Exit 77 (skipped) when
# systemd-analyze is not on the machine.
# usage: verify_unit.sh UNIT_FILE LUMANET_WEB_BINARY
set -euo pipefail
unit=$1 bin=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "verify_unit: systemd-analyze is not installed (package systemd); skipped"
  exit 77
fi
work=$(mktemp -d /tmp/lumanet-unit-XXXXXX)
trap 'rm -rf "$work"' EXIT
sed "s#^ExecStart=/usr/local/bin/lumanet-web#ExecStart=$bin#" "$unit" >"$work/lumanet-web.service"
grep -q "^ExecStart=$bin\$" "$work/lumanet-web.service" || { echo "verify_unit: ExecStart is not /usr/local/bin/lumanet-web alone"; exit 1; }
# verify exits 0 on settings it ignores, so any word about the unit fails too.
if ! systemd-analyze verify "$work/lumanet-web.service" >"$work/log" 2>&1 || grep -q 'lumanet-web' "$work/log"; then
  echo "verify_unit: systemd-analyze verify rejects the unit:"
  cat "$work/log"
  exit 1
fi
# Type=notify needs the program in service mode: no --console on the command.
fail=0
for want in Type=notify DynamicUser=yes StateDirectory=lumanet-web Restart=on-failure \
  AmbientCapabilities=CAP_NET_BIND_SERVICE CapabilityBoundingSet=CAP_NET_BIND_SERVICE NoNewPrivileges=yes; do
  grep -qx "$want" "$unit" || { echo "verify_unit: missing $want"; fail=1; }
done
exit $fail
