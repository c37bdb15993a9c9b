#!/bin/sh
# The machine-wide part of web access for names under .luma, run as root
# (lumanet-setup starts it through pkexec):
#
#   install-helper.sh [--dry-run] install luma ROOT.crt
#   install-helper.sh [--dry-run] uninstall luma
#
# The domain is fixed here, never taken from the caller: whoever can start
# us must not make the machine trust a root for .com or send ~com lookups
# to the local resolver. Any other domain is refused.
#
# install:   ca        the local root in the system store,
#                      /usr/local/share/ca-certificates/lumanet-TLD.crt: the
#                      user's file is read once, into a private folder of
#                      ours; that copy (re-encoded by openssl, so nothing but
#                      one certificate) must be self-signed and carry
#                      byte for byte the extensions our CA puts in a root,
#                      and only that copy is installed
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
# status is 0 only when every step succeeded (2: bad arguments). An install
# is all or nothing: a refused root changes nothing, and when a step fails,
# a report cannot be written (the caller went away) or we are told to stop,
# everything of ours is removed again ("undo NAME ok|failed"). With
# --dry-run nothing is changed and nothing is queried but the root file: it
# is copied and checked as in a real run, "root ok SHA256" or "root refused:
# REASON" is printed first (a refused root makes the exit status 1), then the
# commands a run makes on a machine in the opposite state (nothing of ours
# for install, everything for uninstall), one per line. No command line is
# ever put together as shell text: every argument stays one argument.
set -u
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
# A reader that goes away must not kill us between two steps: a write that
# fails is seen by its result, and the install is undone.
trap '' PIPE

TLD=luma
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
  echo "usage: install-helper.sh [--dry-run] install luma ROOT.crt | uninstall luma" >&2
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
if [ "$2" != "$TLD" ]; then
  echo "install-helper: bad top-level domain (only .$TLD is ours)" >&2
  exit 2
fi
tld=$TLD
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
# A test world: a real run whose stores are folders under
# LUMANET_HELPER_WORLD and whose system tools are the stand-ins in its bin/
# (every one of them, so that none of the machine's own is reached). pkexec
# clears the environment: no caller of ours can set it.
world=
if [ -n "${LUMANET_HELPER_WORLD:-}" ]; then
  world=$LUMANET_HELPER_WORLD
  case $world in /*) ;; *) world= ;; esac
  for t in ip nft resolvectl systemctl update-ca-certificates; do
    [ -n "$world" ] && [ -x "$world/bin/$t" ] || world=
  done
  if [ -z "$world" ]; then
    echo "install-helper: the test world lacks a stand-in tool" >&2
    exit 2
  fi
  CA_DIR=$world$CA_DIR
  UNIT_DIR=$world$UNIT_DIR
  PATH=$world/bin:$PATH
fi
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
undo=0
begin() {
  step=$1
  step_failed=
}
run() {
  # An undo tries every command of a step: what one leaves, the next may
  # still remove.
  [ -n "$step_failed" ] && [ $undo -eq 0 ] && return 1
  if [ $dry -eq 1 ]; then
    # A listing nobody reads any more ends the dry run (it changes nothing).
    show "$@" 2>/dev/null || exit 1
    return 0
  fi
  if ! "$@" >/dev/null 2>&1; then
    [ -n "$step_failed" ] || step_failed=$(show "$@")
    return 1
  fi
  return 0
}
# A report that cannot be written (SIGPIPE is ignored, so the write just
# fails) fails the run: nobody learns what was installed.
say() {
  printf '%s\n' "$1" 2>/dev/null || status=1
}
end() {
  [ $dry -eq 1 ] && return 0
  if [ $undo -eq 1 ]; then
    if [ -n "$step_failed" ]; then say "undo $step failed: $step_failed"; else say "undo $step ok"; fi
  elif [ -n "$step_failed" ]; then
    say "step $step failed: $step_failed"
    status=1
  else
    say "step $step ok"
  fi
}
# Read-only questions about the machine; a dry run asks none of them.
has_link() { [ $dry -eq 0 ] && ip link show "$LINK" >/dev/null 2>&1; }
has_table() { [ $dry -eq 0 ] && nft list table inet "$TABLE" >/dev/null 2>&1; }

# The extensions of our roots, as DER (hex), in the order our CA adds them:
# basicConstraints critical CA:TRUE pathlen:0; keyUsage critical keyCertSign
# cRLSign; subjectKeyIdentifier (20 bytes, the key's hash: the only part
# that varies); nameConstraints critical, permitted DNS luma, e-mail .luma,
# URI .luma, every IPv4 and IPv6 address excluded; extendedKeyUsage
# serverAuth. The bytes are compared, never openssl's printed text, which
# shows a crafted name (one with a newline in it) as any text at all. One
# more name, a missing flag, another order, an extension more or less: not
# ours. Roots of an earlier profile are refused too (a new one is made).
EXT_HEAD=a381b73081b430120603551d130101ff040830060101ff020100300e0603551d0f0101ff040403020106301d0603551d0e04160414
EXT_TAIL=305a0603551d1e0101ff0450304ea01a300682046c756d61300781052e6c756d61300786052e6c756d61a130300a87080000000000000000302287200000000000000000000000000000000000000000000000000000000000000000\
30130603551d25040c300a06082b06010505070301

# Prints the extensions field ([3], whole) of a DER certificate given as hex
# on standard input, found by walking the encoding (certificate, its
# to-be-signed part, that part's fields); fails when the encoding does not
# hold together or there is no such field.
der_extensions() {
  awk '
function b(p) { return (index(X, substr(h, 2 * p + 1, 1)) - 1) * 16 + index(X, substr(h, 2 * p + 2, 1)) - 1 }
function hdr(p,  n, i) {
  if (p + 2 > size) return 0
  T = b(p); L = b(p + 1); HL = 2
  if (L >= 128) {
    n = L - 128
    if (n < 1 || n > 3 || p + 2 + n > size) return 0
    L = 0
    for (i = 0; i < n; i++) L = L * 256 + b(p + 2 + i)
    HL = 2 + n
  }
  return p + HL + L <= size
}
{ h = h $0 }
END {
  X = "0123456789abcdef"
  size = length(h) / 2
  if (h !~ /^[0-9a-f]+$/ || !hdr(0) || T != 48 || HL + L != size) exit 1
  p = HL
  if (!hdr(p) || T != 48) exit 1
  end = p + HL + L
  for (q = p + HL; q < end; q += HL + L) {
    if (!hdr(q) || q + HL + L > end) exit 1
    if (T == 163) {
      if (q + HL + L != end) exit 1
      print substr(h, 2 * q + 1, 2 * (HL + L))
      exit 0
    }
  }
  exit 1
}'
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
  # renaming it away; a dry run or a test world is unprivileged and may be
  # pointed elsewhere.
  base=/tmp
  if { [ $dry -eq 1 ] || [ -n "$world" ]; } && [ -n "${TMPDIR:-}" ]; then base=$TMPDIR; fi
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
  exts=
  if openssl x509 -in "$work/root.crt" -outform DER -out "$work/root.der" 2>/dev/null; then
    exts=$(od -An -v -tx1 "$work/root.der" | tr -d ' \n' | der_extensions)
  fi
  ski=${exts#"$EXT_HEAD"}
  ski=${ski%"$EXT_TAIL"}
  if [ -z "$exts" ] || [ "$EXT_HEAD$ski$EXT_TAIL" != "$exts" ] || [ ${#ski} -ne 40 ]; then
    refusal="$root does not carry the lumanet .$tld root's constraints (only DNS .$tld, no address, CA path length 0, critical)"
    return 1
  fi
  root_sha=$(openssl x509 -in "$work/root.crt" -noout -fingerprint -sha256 2>/dev/null)
  root_sha=$(printf '%s' "${root_sha#*=}" | tr -d : | tr A-F a-f)
  copy=$work/root.crt
  return 0
}

# After a failed step (or a lost report) the rest is not begun.
go_on() { [ $status -eq 0 ]; }

do_install() {
  begin ca
  if root_copy; then
    [ $dry -eq 1 ] && say "root ok $root_sha"
  else
    # A refused root changes nothing at all (and nothing more is listed).
    if [ $dry -eq 1 ]; then say "root refused: $refusal"; else say "step ca failed: $refusal"; fi
    exit 1
  fi
  # From here on, whatever ends the run first undoes what it did.
  [ $dry -eq 1 ] || trap 'undo_install; exit 1' HUP INT TERM
  run install -d -m 0755 "$CA_DIR"
  run install -m 0644 "$copy" "$ca_file"
  run update-ca-certificates
  end
  go_on || return

  begin resolver
  # A link left from an earlier install is reused.
  if ! has_link; then run ip link add "$LINK" type dummy; fi
  run ip link set "$LINK" up
  run ip address replace "$LINK_ADDR" dev "$LINK"
  run resolvectl dns "$LINK" "$DNS"
  run resolvectl domain "$LINK" "~$tld"
  run resolvectl default-route "$LINK" false
  end
  go_on || return

  begin redirect
  # Our own table, made afresh so a second install does not double the rule.
  if has_table; then run nft delete table inet "$TABLE"; fi
  run nft add table inet "$TABLE"
  run nft add chain inet "$TABLE" output '{ type nat hook output priority -100 ; }'
  run nft add rule inet "$TABLE" output ip daddr "$DNS" tcp dport 443 redirect to ":$PROXY_PORT"
  end
  go_on || return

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

# Removes everything of ours after a failed install, each part tried
# whatever became of the others; its reports may go nowhere.
undo_install() {
  trap '' HUP INT TERM
  undo=1
  do_uninstall
  undo=0
  status=1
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

if [ $dry -eq 0 ] && [ -z "$world" ] && [ "$(id -u)" -ne 0 ]; then
  echo "install-helper: must run as root (through pkexec)" >&2
  exit 1
fi
if [ "$verb" = install ]; then
  do_install
  [ $dry -eq 0 ] && [ $status -ne 0 ] && undo_install
else
  do_uninstall
fi
exit $status
