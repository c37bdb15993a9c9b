#!/bin/sh
# Runs a command inside a private D-Bus session of its own, so nothing it
# starts (gsettings, …) can reach the user's desktop session.
unset DBUS_SESSION_BUS_ADDRESS
exec dbus-run-session -- "$@"
