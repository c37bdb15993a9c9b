#!/bin/sh
# The libraries link one way:
#   core <- names <- names_gen (tools, tests and benchmarks only)
#   names <- indexer <- platform, wallet, dns <- zoneplane <- tls <- app, sysinstall
#   <- gui (the desktop program; its text and tray parts need nothing of ours,
#   its network-input parsers only the platform layer)
# (wallet also builds on platform). Fails when a library needs a symbol that
# only a library it may not use defines.
# usage: layers_check.sh NAME=LIB.a ... with NAME one of the layer names below
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
defined() { nm -C --defined-only "$1" 2>/dev/null | awk 'NF >= 3 && $2 ~ /[TDBRVWu]/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' | sort -u; }
undefined() { nm -C --undefined-only "$1" 2>/dev/null | awk '{ $1 = ""; sub(/^ /, ""); print }' | sort -u; }

# What each layer may use besides itself.
allowed() {
  case $1 in
    core) echo "" ;;
    names) echo "core" ;;
    names_gen) echo "core names" ;;
    indexer) echo "core names" ;;
    platform) echo "core names indexer" ;;
    wallet) echo "core names indexer platform" ;;
    dns) echo "core names indexer" ;;
    zoneplane) echo "core names indexer platform wallet dns" ;;
    tls) echo "core names indexer platform wallet dns zoneplane" ;;
    app) echo "core names indexer platform wallet dns zoneplane tls" ;;
    sysinstall) echo "core names indexer platform wallet dns zoneplane tls" ;;
    gui_tray | gui_qr) echo "" ;;
    gui_text) echo "core names" ;;
    gui_rules) echo "core names indexer platform wallet dns gui_text" ;;
    gui_net) echo "core names indexer platform" ;;
    gui) echo "core names indexer platform wallet dns zoneplane tls app sysinstall gui_text gui_rules gui_tray gui_qr gui_net" ;;
    *) echo "layers: unknown layer $1" >&2; exit 2 ;;
  esac
}

names=""
for arg in "$@"; do
  name=${arg%%=*} lib=${arg#*=}
  [ "$name" != "$arg" ] || { echo "layers: expected NAME=LIB, got $arg" >&2; exit 2; }
  allowed "$name" > /dev/null
  echo "$lib" > "$tmp/$name.path"
  defined "$lib" > "$tmp/$name.def"
  names="$names $name"
done

status=0
for lib in $names; do
  undefined "$(cat "$tmp/$lib.path")" > "$tmp/need"
  : > "$tmp/low"
  for l in $lib $(allowed "$lib"); do [ -f "$tmp/$l.def" ] && cat "$tmp/$l.def" >> "$tmp/low"; done
  sort -u -o "$tmp/low" "$tmp/low"
  for other in $names; do
    case " $lib $(allowed "$lib") " in *" $other "*) continue ;; esac
    comm -12 "$tmp/need" "$tmp/$other.def" | comm -23 - "$tmp/low" > "$tmp/bad"
    if [ -s "$tmp/bad" ]; then
      echo "layers: lumanet_$lib needs symbols only lumanet_$other defines:"
      head -20 "$tmp/bad"
      status=1
    fi
  done
done
[ $status -eq 0 ] && echo "layers: one-way ($names )"
exit $status
