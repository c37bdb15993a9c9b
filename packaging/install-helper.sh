#!/bin/sh
# The machine-wide part of web access for names under one top-level domain,
# run as root (lumanet-setup starts it through pkexec):
#
#   install-helper.sh [--dry-run] install TLD ROOT.crt
#   install-helper.sh [--dry-run] uninstall TLD
#
# install:   ca        the local root in the system store,
#                      /usr/local/share/ca-certificates/lumanet-TLD.crt: the
#                      user's file is read once, into a private folder of
#                      ours; that copy (re-encoded by openssl, so nothing but
#                      one certificate) must carry exactly the profile of our
#                      roots, and only that copy is installed
#            resolver  a dummy link "lumanet0" of our own whose DNS server is
#                      127.0.0.1 for the routing domain ~TLD only: systemd-resolved
#                      sends nothing else there (never the default route). The
#                      address 198.18.53.53/32 (a benchmarking range, never routed)
#                      makes resolved count the link as usable.
#            redirect  TCP to 127.0.0.1:443 redirected to the proxy by an
#                      nftables table of our own, "inet lumanet": to the
#                      service's privileged port 843 when the service is
#                      installed, else to the desktop program's 8443
#            service   lumanet-web.service with its socket units
#                      lumanet-web-proxy.socket (127.0.0.1:843) and
#                      lumanet-web-pac.socket (127.0.0.1:844), when they ship
#                      beside this script
# uninstall: each of them undone; nothing that is not ours is touched (the
#            nftables table and the link are ours by name).
#
# Every step reports "step NAME ok" or "step NAME failed: COMMAND"; the exit
# status is 0 only when every step succeeded (2: bad arguments). With
# --dry-run nothing is changed and nothing is queried but the root file: it
# is copied and checked as in a real run, "root ok SHA256" or "root refused:
# REASON" is printed first (a refused root makes the exit status 1), then the
# commands a run makes on a machine in the opposite state (nothing of ours
# for install, everything for uninstall), one per line. No command line is
# ever put together as shell text: every argument stays one argument.
set -u
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

LINK=lumanet0
LINK_ADDR=198.18.53.53/32
DNS=127.0.0.1
PROXY_PORT=8443
TABLE=lumanet
UNIT=lumanet-web.service
SOCKETS="lumanet-web-proxy.socket lumanet-web-pac.socket"
SERVICE_PROXY_PORT=843
UNIT_DIR=/etc/systemd/system
CA_DIR=/usr/local/share/ca-certificates

usage() {
  echo "usage: install-helper.sh [--dry-run] install TLD ROOT.crt | uninstall TLD" >&2
  exit 2
}

dry=0
if [ "${1:-}" = "--dry-run" ]; then
  dry=1
  shift
fi
verb=${1:-}
case $verb in
  install) [ $# -eq 3 ] || usage ;;
  uninstall) [ $# -eq 2 ] || usage ;;
  *) usage ;;
esac
tld=$2
# The domain becomes part of file names, a routing domain and messages: 2 to
# 15 letters a-z, nothing else.
case $tld in
  '' | *[!a-z]*)
    echo "install-helper: bad top-level domain" >&2
    exit 2
    ;;
esac
if [ ${#tld} -lt 2 ] || [ ${#tld} -gt 15 ]; then
  echo "install-helper: bad top-level domain" >&2
  exit 2
fi
root=
if [ "$verb" = install ]; then
  root=$3
  nl='
'
  case $root in
    /*) ;;
    *)
      echo "install-helper: the root certificate path must be absolute" >&2
      exit 2
      ;;
  esac
  case $root in
    *"$nl"*)
      echo "install-helper: bad root certificate path" >&2
      exit 2
      ;;
  esac
fi
here=$(cd "$(dirname "$0")" && pwd)
ca_file=$CA_DIR/lumanet-$tld.crt
# The service ships with its socket units or not at all.
service=0
if [ -f "$here/$UNIT" ]; then
  service=1
  for u in $SOCKETS; do [ -f "$here/$u" ] || service=0; done
  [ $service -eq 1 ] && PROXY_PORT=$SERVICE_PROXY_PORT
fi

# One argument as the shell would need it typed (for the dry-run listing).
quote() {
  case $1 in
    '' | *[!A-Za-z0-9_./:~,=@%+-]*) printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")" ;;
    *) printf '%s' "$1" ;;
  esac
}
show() {
  sep=
  for a in "$@"; do
    printf '%s' "$sep"
    quote "$a"
    sep=' '
  done
  printf '\n'
}

# Steps: begin NAME, then run CMD... for each command; a command that fails
# ends its step (the rest of that step is skipped), then end reports it.
step=
step_failed=
status=0
begin() {
  step=$1
  step_failed=
}
run() {
  [ -n "$step_failed" ] && return 1
  if [ $dry -eq 1 ]; then
    show "$@"
    return 0
  fi
  if ! "$@" >/dev/null 2>&1; then
    step_failed=$(show "$@")
    return 1
  fi
  return 0
}
end() {
  [ $dry -eq 1 ] && return 0
  if [ -n "$step_failed" ]; then
    echo "step $step failed: $step_failed"
    status=1
  else
    echo "step $step ok"
  fi
}
# Read-only questions about the machine; a dry run asks none of them.
has_link() { [ $dry -eq 0 ] && ip link show "$LINK" >/dev/null 2>&1; }
has_table() { [ $dry -eq 0 ] && nft list table inet "$TABLE" >/dev/null 2>&1; }

# The profile of our roots as openssl prints its constraining extensions,
# compared whole: one more permitted name, an excluded instead of a permitted
# subtree, a missing critical flag or path length, any difference at all is
# not ours. Roots made before the e-mail and URI subtrees and the server-only
# key usage were added stay valid.
profile_old() {
  printf '%s\n' "X509v3 Basic Constraints: critical" "    CA:TRUE, pathlen:0" \
    "X509v3 Key Usage: critical" "    Certificate Sign, CRL Sign" \
    "X509v3 Name Constraints: critical" "    Permitted:" "      DNS:$tld" "    Excluded:" \
    "      IP:0.0.0.0/0.0.0.0" "      IP:0:0:0:0:0:0:0:0/0:0:0:0:0:0:0:0"
}
profile_new() {
  printf '%s\n' "X509v3 Basic Constraints: critical" "    CA:TRUE, pathlen:0" \
    "X509v3 Key Usage: critical" "    Certificate Sign, CRL Sign" \
    "X509v3 Name Constraints: critical" "    Permitted:" "      DNS:$tld" "      email:.$tld" \
    "      URI:.$tld" "    Excluded:" "      IP:0.0.0.0/0.0.0.0" "      IP:0:0:0:0:0:0:0:0/0:0:0:0:0:0:0:0" \
    "X509v3 Extended Key Usage: " "    TLS Web Server Authentication"
}

# Reads the user's root file once, into a folder only we can write, and
# checks that copy: one certificate, self-signed, named for this domain and
# carrying exactly our profile. Sets copy (the file to install) and
# root_sha (its fingerprint), or refusal (why not).
copy=
root_sha=
refusal=
work=
root_copy() {
  # As root the folder goes in /tmp, whose sticky bit keeps other users from
  # renaming it away; a dry run is unprivileged and may be pointed elsewhere.
  base=/tmp
  if [ $dry -eq 1 ] && [ -n "${TMPDIR:-}" ]; then base=$TMPDIR; fi
  work=$(mktemp -d "$base/lumanet-helper.XXXXXX") || { refusal="no private folder"; return 1; }
  trap 'rm -rf "$work"' EXIT
  # At most 64 KiB are read: a root is a few hundred bytes.
  if ! head -c 65537 -- "$root" >"$work/given" 2>/dev/null; then
    refusal="$root cannot be read"
    return 1
  fi
  if [ "$(wc -c <"$work/given")" -gt 65536 ]; then
    refusal="$root is too large for a root certificate"
    return 1
  fi
  if ! openssl x509 -in "$work/given" -out "$work/root.crt" 2>/dev/null; then
    refusal="$root holds no certificate"
    return 1
  fi
  subject=$(openssl x509 -in "$work/root.crt" -noout -subject -nameopt RFC2253 2>/dev/null)
  if [ "$subject" != "subject=CN=lumanet .$tld root CA" ]; then
    refusal="$root is not named for the lumanet .$tld root"
    return 1
  fi
  issuer=$(openssl x509 -in "$work/root.crt" -noout -issuer -nameopt RFC2253 2>/dev/null)
  if [ "$issuer" != "issuer=CN=lumanet .$tld root CA" ] ||
    ! openssl verify -CAfile "$work/root.crt" -check_ss_sig "$work/root.crt" >/dev/null 2>&1; then
    refusal="$root is not a self-signed root"
    return 1
  fi
  openssl x509 -in "$work/root.crt" -noout -ext basicConstraints,keyUsage,nameConstraints,extendedKeyUsage \
    >"$work/profile" 2>/dev/null
  profile_old >"$work/old"
  profile_new >"$work/new"
  if ! cmp -s "$work/profile" "$work/old" && ! cmp -s "$work/profile" "$work/new"; then
    refusal="$root does not carry the lumanet .$tld root's constraints (only DNS .$tld, no address, CA path length 0, critical)"
    return 1
  fi
  root_sha=$(openssl x509 -in "$work/root.crt" -noout -fingerprint -sha256 2>/dev/null)
  root_sha=$(printf '%s' "${root_sha#*=}" | tr -d : | tr A-F a-f)
  copy=$work/root.crt
  return 0
}

do_install() {
  begin ca
  if root_copy; then
    [ $dry -eq 1 ] && echo "root ok $root_sha"
  else
    [ $dry -eq 1 ] && echo "root refused: $refusal"
    step_failed="$refusal" # nothing of this step runs (or is listed)
    status=1
  fi
  run install -d -m 0755 "$CA_DIR"
  run install -m 0644 "$copy" "$ca_file"
  run update-ca-certificates
  end

  begin resolver
  # A link left from an earlier install is reused.
  if ! has_link; then run ip link add "$LINK" type dummy; fi
  run ip link set "$LINK" up
  run ip address replace "$LINK_ADDR" dev "$LINK"
  run resolvectl dns "$LINK" "$DNS"
  run resolvectl domain "$LINK" "~$tld"
  run resolvectl default-route "$LINK" false
  end

  begin redirect
  # Our own table, made afresh so a second install does not double the rule.
  if has_table; then run nft delete table inet "$TABLE"; fi
  run nft add table inet "$TABLE"
  run nft add chain inet "$TABLE" output '{ type nat hook output priority -100 ; }'
  run nft add rule inet "$TABLE" output ip daddr "$DNS" tcp dport 443 redirect to ":$PROXY_PORT"
  end

  if [ $service -eq 1 ]; then
    begin service
    for u in $UNIT $SOCKETS; do run install -m 0644 "$here/$u" "$UNIT_DIR/$u"; done
    run systemctl daemon-reload
    # The sockets first: the service takes its listeners from them.
    # shellcheck disable=SC2086
    run systemctl enable --now $SOCKETS "$UNIT"
    end
  fi
}

do_uninstall() {
  begin ca
  run rm -f "$ca_file"
  run update-ca-certificates
  end

  begin resolver
  # resolved forgets a link's servers and domains when the link goes.
  if [ $dry -eq 1 ] || has_link; then run ip link delete "$LINK"; fi
  end

  begin redirect
  if [ $dry -eq 1 ] || has_table; then run nft delete table inet "$TABLE"; fi
  end

  if [ $service -eq 1 ]; then
    begin service
    if [ $dry -eq 1 ] || [ -f "$UNIT_DIR/$UNIT" ]; then
      # shellcheck disable=SC2086
      run systemctl disable --now "$UNIT" $SOCKETS
      for u in $UNIT $SOCKETS; do run rm -f "$UNIT_DIR/$u"; done
      run systemctl daemon-reload
    fi
    end
  fi
}

if [ $dry -eq 0 ] && [ "$(id -u)" -ne 0 ]; then
  echo "install-helper: must run as root (through pkexec)" >&2
  exit 1
fi
if [ "$verb" = install ]; then do_install; else do_uninstall; fi
exit $status
