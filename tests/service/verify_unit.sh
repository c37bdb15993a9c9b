#!/usr/bin/env bash
# Checks packaging/lumanet-web.service with systemd's own verifier: a copy
# whose ExecStart names the binary this build made (verify insists that it
# exists), beside copies of its socket units, each verified too, then the
# properties the service relies on. Exit 77 (skipped) when systemd-analyze is
# not on the machine; under CI=true a missing tool fails (exit 1) instead.
# usage: verify_unit.sh UNIT_FILE LUMANET_WEB_BINARY [SOCKET_UNIT...]
set -euo pipefail
unit=$1 bin=$2
shift 2
if ! command -v systemd-analyze >/dev/null; then
  if [ "${CI:-}" = true ]; then
    echo "verify_unit: systemd-analyze is not installed (package systemd); CI=true: a missing part fails"
    exit 1
  fi
  echo "verify_unit: systemd-analyze is not installed (package systemd); skipped"
  exit 77
fi
work=$(mktemp -d /tmp/lumanet-unit-XXXXXX)
trap 'rm -rf "$work"' EXIT
sed "s#^ExecStart=/usr/local/bin/lumanet-web#ExecStart=$bin#" "$unit" >"$work/lumanet-web.service"
grep -q "^ExecStart=$bin\$" "$work/lumanet-web.service" || { echo "verify_unit: ExecStart is not /usr/local/bin/lumanet-web alone"; exit 1; }
# verify exits 0 on settings it ignores, so any word about the unit fails too.
units=("$work/lumanet-web.service")
for sock in "$@"; do
  cp "$sock" "$work/"
  units+=("$work/$(basename "$sock")")
done
if ! systemd-analyze verify "${units[@]}" >"$work/log" 2>&1 || grep -q 'lumanet-web' "$work/log"; then
  echo "verify_unit: systemd-analyze verify rejects a unit:"
  cat "$work/log"
  exit 1
fi
# Type=notify needs the program in service mode: no --console on the command.
fail=0
for want in Type=notify DynamicUser=yes StateDirectory=lumanet-web Restart=on-failure \
  AmbientCapabilities=CAP_NET_BIND_SERVICE CapabilityBoundingSet=CAP_NET_BIND_SERVICE NoNewPrivileges=yes \
  SystemCallFilter=@system-service ProtectProc=invisible; do
  grep -qx "$want" "$unit" || { echo "verify_unit: missing $want"; fail=1; }
done
# The origin check lists this machine's addresses over netlink; without it
# every origin is refused.
for family in AF_INET AF_INET6 AF_UNIX AF_NETLINK; do
  grep -Eqx "RestrictAddressFamilies=(.* )?$family( .*)?" "$unit" || { echo "verify_unit: $family is not allowed"; fail=1; }
done
# Each socket unit hands its listener to the service under the name the
# service looks for, on a loopback port only root may bind.
for sock in "$@"; do
  name=$(basename "$sock" .socket)
  grep -qx "Service=lumanet-web.service" "$sock" || { echo "verify_unit: $name serves another unit"; fail=1; }
  listen=$(sed -n 's/^ListenStream=//p' "$sock")
  case $listen in
    127.0.0.1:[0-9] | 127.0.0.1:[0-9][0-9] | 127.0.0.1:[0-9][0-9][0-9] | 127.0.0.1:10[01][0-9] | 127.0.0.1:102[0-3]) ;;
    *) echo "verify_unit: $name listens on $listen, not a privileged loopback port"; fail=1 ;;
  esac
  grep -Eqx "FileDescriptorName=(proxy|pac)" "$sock" || { echo "verify_unit: $name has no proxy/pac name"; fail=1; }
  grep -qx "Sockets=.*$name.socket.*" "$unit" || { echo "verify_unit: the service does not take $name.socket"; fail=1; }
done
exit $fail
