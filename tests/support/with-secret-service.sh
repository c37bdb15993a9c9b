#!/bin/sh
# Runs a command against a real Secret Service of its own: a private D-Bus
# session with gnome-keyring's secrets component, its login keyring in a
# fresh directory unlocked with a throw-away password. Nothing of the
# user's own keyring or session is touched, and the keyring daemon is
# stopped by its process id when the command ends.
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
  printf lumanet-test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring=$!
  # The command starts once the daemon owns the service name (at most ~10 s),
  # so the bus never starts a second daemon on demand.
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    i=$((i + 1))
    if [ $i -gt 200 ]; then echo "with-secret-service: no secret service" >&2; kill $keyring; exit 1; fi
    sleep 0.05
  done
  "$@"
  rc=$?
  kill $keyring 2>/dev/null
  wait $keyring 2>/dev/null
  exit $rc
' with-secret-service "$@"
