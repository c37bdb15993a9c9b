#!/usr/bin/env bash
# Installs the Debian packages the build, tests, fuzzers and benchmarks need.
# Only missing packages are installed, so a second run costs nothing.
set -euo pipefail

PKGS=(
  g++ cmake ninja-build make pkg-config
  libsqlite3-dev sqlite3
  libssl-dev openssl
  libsecp256k1-dev
  libstb-dev
  libgtest-dev
  libbenchmark-dev
  clang libclang-rt-14-dev xxd
  libsecret-1-dev gnome-keyring dbus libcurl4-openssl-dev
  dnsutils knot-dnsutils python3-dnspython
)
# Web access tests drive the proxy with curl as the browser.
PKGS+=(curl)
# The browser test drives headless Chromium with our root in an NSS database.
PKGS+=(chromium libnss3-tools)
# System integration: certutil for NSS databases, gsettings and the proxy
# schema for the desktop proxy setting.
PKGS+=(libglib2.0-bin gsettings-desktop-schemas)
# The desktop program's tray speaks D-Bus through sd-bus.
PKGS+=(libsystemd-dev)
# The desktop program: SDL2 for the window, fontconfig to find its faces
# (a handwriting-style display face, a monospaced face with its bold, and a
# monochrome symbol and emoji face), and Xvfb plus xdotool to run and drive
# the window in tests.
PKGS+=(libsdl2-dev libfontconfig-dev fonts-comic-neue fonts-jetbrains-mono fonts-symbola fonts-dejavu-core)
PKGS+=(xvfb xauth xdotool x11-utils)
# The tray's menu is read in tests by libdbusmenu-glib's own client, the
# library desktop panels use.
PKGS+=(python3-gi gir1.2-dbusmenu-glib-0.4)
# The QR encoder's tests read their codes back with zbarimg.
PKGS+=(zbar-tools)
# A real full node of the chain's protocol family, run by the tests in
# regtest on loopback (never as a service): the judge of our wire protocol.
PKGS+=(litecoind)
# Clock-step tests run the service under libfaketime (the wall clock moved,
# the monotonic clock left alone).
PKGS+=(faketime)
# Only `make bench` (install-deps.sh bench) needs the reference servers:
# dnsperf against our resolver, unbound and nsd, and haproxy re-encrypting
# TLS on loopback (each started by its benchmark, never as a service).
if [ "${1:-}" = bench ]; then
  PKGS+=(dnsperf unbound nsd haproxy)
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# unbound and nsd are only run by the benchmark, as its own processes: keep
# their packages from starting system services (policy-rc.d says no).
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
