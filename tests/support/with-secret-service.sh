#!/bin/sh
# Runs a command against a real Secret Service of its own: a private D-Bus
# session with gnome-keyring's secrets component, its login keyring in a
# fresh directory unlocked with a throw-away password. Nothing of the
# user's own keyring or session is touched.
set -u
home=$(mktemp -d /tmp/lumanet-keyring-XXXXXX) || exit 1
trap 'rm -rf "$home"' EXIT
# A runtime folder of its own, so no daemon of the user's session is found.
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
LUMANET_KEYCHAIN_SERVICE="${LUMANET_KEYCHAIN_SERVICE:-lumanet-test-$$}"
export LUMANET_KEYCHAIN_SERVICE
dbus-run-session -- sh -c '
  printf lumanet-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
  exec "$@"
' with-secret-service "$@"
rc=$?
exit $rc
