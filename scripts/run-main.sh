#!/usr/bin/env bash
# The whole system on loopback, as one story:
#   1. a demo wallet in a private Secret Service of its own;
#   2. a regtest chain whose blocks carry name actions as real signed
#      transactions, served by an archive peer on 127.0.0.1; three
#      `lumanet-web --console` nodes on 127.0.0.2-4 sync it and end at the
#      state digest the generator folded;
#   3. the chain pays the wallet (a coinbase and the blocks that mature it),
#      and the archive turns miner: it mines what it is sent;
#   4. the wallet claims a demo name; once the claim is mined every node's
#      fold names the wallet as its owner;
#   5. a site certificate for the name (its TLSA 3 1 1 pin), an origin
#      server on loopback using it, and the name's A, TXT and TLSA records
#      published through node 1;
#   6. two other nodes answer `dig` with the records, and curl fetches the
#      page through node 1's DANE proxy (CONNECT via its PAC port);
#   7. the desktop program joins as a fourth node on 127.0.0.5, in a home
#      of its own on a private X server, with web access set up in that
#      home only: it syncs from the archive, takes the records from the
#      mesh, and its Discover screen shows the site with the site's own
#      icon, fetched through its own proxy (screenshot: desktop-discover.png
#      in the build folder);
#   8. (--demo) the same program on the story's wallet, driven by clicks:
#      a name claimed in the claim dialog goes CLAIMING then OWNED, an A
#      record added in the DNS dialog is answered by its resolver and, over
#      the mesh, by node 2, and Discover lists the name (a picture of each
#      step: desktop-click-*.png in the build folder).
# Then it prints what to try and stays in the foreground until Ctrl-C
# (LUMANET_RUN_ONCE=1 ends it after the checks). With --demo it also checks
# that a site presenting a key other than its pin is refused, and ends with
# a verdict line: exit 0 when every step held, 1 otherwise.
#
# Everything started here is stopped by process id on exit. Every wait polls
# a condition with a limit. Nothing leaves 127.0.0.0/8. Ports are a base plus
# small offsets (0 to 50). With LUMANET_RUN_PORT_BASE set, that base, and a
# port in use stops the run before anything starts; unset, the first base
# whose every port binds and that no other run of this script holds: from
# 28400 up for `make run`, from a random one of 17000-19999 for --demo (below
# the range test helpers pick from and the kernel's ephemeral ports), so
# runs side by side on one machine each have their own.
# usage: run-main.sh BUILD_DIR [--demo]
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# The wallet's key lives in a Secret Service: run inside a private one, so
# the user's own keyring is never touched.
if [ -z "${LUMANET_RUN_KEYRING:-}" ]; then
  export LUMANET_RUN_KEYRING=1 LUMANET_RUN_OUTER_HOME="${HOME:-}"
  exec "$here/../tests/support/with-secret-service.sh" "$0" "$@"
fi

build=$(cd "${1:?usage: run-main.sh BUILD_DIR [--demo]}" && pwd)
mode=run
[ "${2:-}" = "--demo" ] && mode=demo
once=${LUMANET_RUN_ONCE:-0}
[ "$mode" = demo ] && once=1
idx="$build/indexer/lumanet-indexer"
gen="$build/tools/lumanet-chaingen"
web="$build/service/lumanet-web"
wallet="$build/tools/lumanet-wallet"
zone="$build/tools/lumanet-zone"
webproxy="$build/tools/lumanet-webproxy"
gui="$build/gui/lumanet"
setup="$build/tools/lumanet-setup"
name=${LUMANET_RUN_NAME:-demo}
site_addr=127.0.0.9 impostor_addr=127.0.0.10
t0=$(date +%s)

work=$(mktemp -d /tmp/lumanet-run-XXXXXX)
pids=()
# SIGTERM to everything started, SIGKILL to what is still there 10 s later.
stop_all() {
  local p i
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for i in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  pids=()
}
# The port base this run holds (see claim_base), given back on exit.
resv_dir=/tmp/lumanet-run-ports
base=""
release_base() {
  [ -n "$base" ] && [ "$(cat "$resv_dir/$base" 2> /dev/null)" = $$ ] && rm -f "$resv_dir/$base"
  return 0
}
cleanup() {
  stop_all
  release_base
  if [ "${LUMANET_RUN_KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
  # The private keyring's home: its own script removes it on a normal end,
  # but not when Ctrl-C ends that script first.
  case "${HOME:-}" in
    /tmp/lumanet-keyring-*) [ "$HOME" != "${LUMANET_RUN_OUTER_HOME:-}" ] && rm -rf "$HOME" ;;
  esac
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '\n== %s\n' "$*"; }
checks=0
# fail STEP [LOG...]: the verdict, the tail of each log, exit 1.
fail() {
  local step=$1 f
  shift
  echo "FAIL $step" >&2
  for f in "$@"; do
    [ -f "$f" ] && { echo "--- tail of ${f#"$work"/}" >&2; tail -n 15 "$f" >&2; }
  done
  echo "verdict FAIL ($step; $checks checks passed before it; $(($(date +%s) - t0)) s)"
  exit 1
}
ok() {
  checks=$((checks + 1))
  echo "ok   $*"
}
# poll LIMIT_SECONDS CMD...: runs CMD every 0.2 s until it succeeds, for at
# most LIMIT_SECONDS; the last attempt's status.
poll() {
  local end=$((SECONDS + $1))
  shift
  while ((SECONDS < end)); do
    "$@" && return 0
    sleep 0.2
  done
  "$@"
}
# start NAME CMD...: runs CMD in the background with its output in
# $work/NAME.out and .err; remembers its pid (last_pid).
start() {
  local n=$1
  shift
  "$@" > "$work/$n.out" 2> "$work/$n.err" &
  last_pid=$!
  pids+=("$last_pid")
}
stop_pid() {
  local p=$1 i
  kill -TERM "$p" 2>/dev/null
  for i in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.2; done
  kill -KILL "$p" 2>/dev/null
  wait "$p" 2>/dev/null
  local keep=() q
  for q in "${pids[@]}"; do [ "$q" = "$p" ] || keep+=("$q"); done
  pids=("${keep[@]}")
  return 0
}
field() { awk -v k="$1" '$1 == k { $1 = ""; sub(/^ /, ""); print; exit }'; }
listening() { (exec 3<> "/dev/tcp/$1/$2") 2>/dev/null; }

for tool in "$idx" "$gen" "$web" "$wallet" "$zone" "$webproxy" "$gui" "$setup"; do
  [ -x "$tool" ] || fail "missing $tool (build first)"
done
for tool in openssl curl dig Xvfb xdotool python3; do
  command -v "$tool" > /dev/null || fail "missing $tool (scripts/install-deps.sh installs it)"
done

# node I: address, mesh (chain) port, resolver port, proxy and PAC ports
node_addr() { echo "127.0.0.$(($1 + 1))"; }
mesh_port() { echo $((base + 10 + $1)); }
dns_port() { echo $((base + 20 + $1)); }
proxy_port() { echo $((base + 30 + $1)); }
pac_port() { echo $((base + 40 + $1)); }
# Every port the story listens on from base B: the archive, the origins,
# and nodes 1-4's mesh, resolver, proxy and PAC ports.
story_ports() {
  local b=$1 i
  echo "$b" $((b + 50))
  for i in 1 2 3 4; do echo $((b + 10 + i)) $((b + 20 + i)) $((b + 30 + i)) $((b + 40 + i)); done
}
# ports_free PORT...: each binds now, for TCP and UDP, on every address: a
# listener on any loopback address, or a connection still closing, makes it
# taken.
ports_free() {
  python3 - "$@" << 'EOF_PORTS'
import socket, sys
for port in map(int, sys.argv[1:]):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            sys.exit(1)
        finally:
            s.close()
EOF_PORTS
}
# A run holds its base by a file naming its pid, taken under a lock: its
# later listeners (the desktop's, minutes in) are not up yet when another
# run looks, so binding alone would hand both the same ports.
claim_base() {
  local b=$1 owner
  owner=$(cat "$resv_dir/$b" 2> /dev/null)
  [ -n "$owner" ] && [ "$owner" != $$ ] && kill -0 "$owner" 2> /dev/null && return 1
  ports_free $(story_ports "$b") || return 1
  echo $$ > "$resv_dir/$b"
  base=$b
}
mkdir -p "$resv_dir" 2> /dev/null
exec 9> "$resv_dir.lock"
flock -w 60 9 || fail "the port reservations ($resv_dir.lock) stay locked"
if [ -n "${LUMANET_RUN_PORT_BASE:-}" ]; then
  claim_base "$LUMANET_RUN_PORT_BASE" ||
    fail "a port of base $LUMANET_RUN_PORT_BASE is in use or held by another run (choose another base, or leave LUMANET_RUN_PORT_BASE unset)"
else
  if [ "$mode" = demo ]; then first=$((17000 + 60 * (RANDOM % 49))) low=17000 high=19940; else first=28400 low=28400 high=31940; fi
  b=$first
  while :; do
    claim_base "$b" && break
    b=$((b + 60))
    [ "$b" -gt "$high" ] && b=$low
    [ "$b" = "$first" ] && fail "no base from $low to $high has all its ports free"
  done
fi
exec 9>&-
archive_port=$base
origin_port=$((base + 50))
echo "ports from $base (archive $archive_port, origins $origin_port)"

say "1. a demo wallet (its key in a private Secret Service)"
mkdir -p "$work/node1" "$work/node2" "$work/node3" "$work/site"
chmod 700 "$work/node1" "$work/node2" "$work/node3"
db1="$work/node1/regtest.db"
"$wallet" --coin regtest --db "$db1" init > "$work/wallet-init.out" 2> "$work/wallet-init.err" ||
  fail "wallet init" "$work/wallet-init.err"
h160=$(field hash160 < "$work/wallet-init.out")
address=$(field address < "$work/wallet-init.out")
[ ${#h160} = 40 ] || fail "wallet init gave no hash160" "$work/wallet-init.out"
ok "wallet $address (hash160 $h160)"

say "2. a regtest chain with name actions; three nodes sync it from an archive peer"
"$gen" gen "$work/chain" 7 3000 --gaps --pad 6 > "$work/gen.out" 2>&1 || fail "chain generation" "$work/gen.out"
want_digest=$(field state_digest < "$work/chain/manifest.txt")
want_height=$(field height < "$work/chain/manifest.txt")
echo "generated height $want_height, state digest $want_digest"

# serve_archive [--mine-mempool]: the archive peer on 127.0.0.1:$archive_port
serve_archive() {
  start archive "$gen" serve "$work/chain" "$archive_port" "$@"
  archive_pid=$last_pid
  poll 20 grep -q "serving" "$work/archive.out" || fail "archive peer" "$work/archive.err"
  sed -n 's/^chaingen: //p' "$work/archive.out"
}
serve_archive

for i in 1 2 3; do
  peers="127.0.0.1:$archive_port"
  for j in 1 2 3; do [ "$i" = "$j" ] || peers="$peers,$(node_addr $j):$(mesh_port $j)"; done
  start "node$i" env LUMANET_BIND="$(node_addr $i)" LUMANET_WEB_LISTEN="$(node_addr $i)" \
    LUMANET_DNS_LISTEN="$(mesh_port $i)" LUMANET_DNS_PORT="$(dns_port $i)" \
    LUMANET_PROXY_PORT="$(proxy_port $i)" LUMANET_PAC_PORT="$(pac_port $i)" LUMANET_HTTPS_PORT=0 LUMANET_DNS_SYSTEM_PORT=0 \
    LUMANET_ORIGIN_PORT="$origin_port" \
    "$web" --console --data "$work/node$i" --coin regtest --peers "$peers"
  echo "node $i: $(node_addr $i) mesh :$(mesh_port $i), resolver 127.0.0.1:$(dns_port $i), proxy :$(proxy_port $i), PAC :$(pac_port $i)"
  # One at a time: a node dials the others as it starts, and a dial that
  # finds nobody listening is not tried again for minutes.
  poll 120 listening "$(node_addr $i)" "$(mesh_port $i)" || fail "node $i mesh listener" "$work/node$i.err"
done

height_of() { "$idx" digest "$work/node$1/regtest.db" 2> /dev/null | field height; }
at_height() { [ "$(height_of "$1")" -ge "$2" ] 2> /dev/null; }
for i in 1 2 3; do
  poll 180 at_height $i "$want_height" || fail "node $i did not reach height $want_height" "$work/node$i.err"
  got=$("$idx" digest "$work/node$i/regtest.db" | field state_digest)
  [ "$got" = "$want_digest" ] || fail "node $i digest $got, expected $want_digest"
  ok "node $i at height $want_height: state digest matches the generator's"
done

zone_status() { "$zone" --coin regtest --db "$work/node$1/regtest.db" status 2> /dev/null; }
mesh_up() { [ "$(zone_status "$1" | field state)" = mesh ] && [ "$(zone_status "$1" | field peers)" -ge 2 ] 2> /dev/null; }
for i in 1 2 3; do
  poll 60 mesh_up $i || fail "node $i zone mesh ($(zone_status $i | grep -E '^(state|peers) ' | tr '\n' ' '))" \
    "$work/node$i.err"
done
ok "zone mesh up: every node holds links to the others"

say "3. the chain pays the wallet; the archive turns miner"
stop_pid "$archive_pid"
"$gen" pay "$work/chain" "$h160" 1000 --mature > "$work/pay.out" 2>&1 || fail "pay" "$work/pay.out"
funded_height=$(field height < "$work/pay.out")
echo "coinbase of 1000 coins at height $(field paid_height < "$work/pay.out"), spendable from height $funded_height"
serve_archive --mine-mempool
poll 120 at_height 1 "$funded_height" || fail "node 1 did not follow the archive to $funded_height" "$work/node1.err"
balance=$("$wallet" --coin regtest --db "$db1" balance | field balance)
[ "$balance" = 100000000000 ] || fail "wallet balance $balance koinu, expected 100000000000"
ok "wallet balance 1000 coins at height $funded_height"

say "4. the wallet claims '$name'"
mined_at_least() { [ "$(grep -c "mined block" "$work/archive.out")" -ge "$1" ]; }
claim() {
  "$wallet" --coin regtest --db "$db1" --peer "127.0.0.1:$archive_port" claim "$name" > "$work/claim$1.out" \
    2> "$work/claim$1.err"
}
claim 1 || fail "claim (commit)" "$work/claim1.out" "$work/claim1.err"
grep -E '^(status|label|txid) ' "$work/claim1.out"
poll 60 mined_at_least 1 || fail "the commitment was not mined" "$work/archive.out" "$work/archive.err"
poll 60 at_height 1 $((funded_height + 1)) || fail "node 1 did not fold the commitment" "$work/node1.err"
claim 2 || fail "claim" "$work/claim2.out" "$work/claim2.err"
grep -E '^(status|label|txid) ' "$work/claim2.out"
poll 60 mined_at_least 2 || fail "the claim was not mined" "$work/archive.out" "$work/claim2.out"
owned_by_wallet() { "$idx" resolve "$work/node$1/regtest.db" "$name" 2> /dev/null | grep -q "$h160"; }
for i in 1 2 3; do
  poll 90 owned_by_wallet $i || fail "node $i does not name the wallet as owner of $name" "$work/node$i.err"
done
"$idx" resolve "$db1" "$name"
ok "'$name' is owned by the wallet on all three nodes"

say "5. a site certificate, an origin server, and the records"
"$webproxy" cert "$name" --data "$work/node1" > "$work/cert.out" 2> "$work/cert.err" || fail "site certificate" "$work/cert.err"
cat "$work/cert.out"
pin=$(field pin < "$work/cert.out")
crt=$(field cert < "$work/cert.out")
key=$(field key < "$work/cert.out")
page="<html><body><h1>$name.luma</h1><p>Served by openssl s_server on $site_addr:$origin_port and trusted through its TLSA 3 1 1 pin $pin alone.</p></body></html>"
printf '%s\n' "$page" > "$work/site/index.html"
# The site's icon: 32 x 32, 32-bit BMP in an ICO; one flat colour (which the
# desktop step looks for on its screenshot) behind a white L.
python3 - "$work/site/favicon.ico" << 'EOF_ICO' || fail "favicon"
import struct, sys
side, rows = 32, []
for y in range(32):
    row = b""
    for x in range(32):
        white = (8 <= x < 13 and 6 <= y < 26) or (8 <= x < 24 and 21 <= y < 26)
        row += bytes((255, 255, 255, 255) if white else (140, 62, 232, 255))  # B, G, R, A
    rows.append(row)
dib = struct.pack("<IiiHHIIiiII", 40, side, 2 * side, 1, 32, 0, 0, 0, 0, 0, 0)
dib += b"".join(reversed(rows)) + bytes(4 * side)  # bottom-up pixels, then the AND mask
head = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(dib), 22)
open(sys.argv[1], "wb").write(head + dib)
EOF_ICO
start origin sh -c "cd '$work/site' && exec openssl s_server -quiet -WWW -accept $site_addr:$origin_port -cert '$crt' -key '$key'"
poll 20 listening $site_addr $origin_port || fail "origin server" "$work/origin.err"
probe=$("$webproxy" probe $site_addr $origin_port "$name.luma" | field pin)
[ "$probe" = "$pin" ] || fail "the origin presents $probe, not the site pin $pin"
ok "origin https://$site_addr:$origin_port presents the pinned key"

publish() {
  "$zone" --coin regtest --db "$db1" add "$name" "$1" > "$work/publish.out" 2> "$work/publish.err" ||
    fail "publish $1" "$work/publish.err" "$work/node1.err"
  cat "$work/publish.out"
}
publish "@ A 300 $site_addr"
publish "@ TXT 300 \"hello from the lumanet demo\""
publish "_site TXT 300 \"the lumanet demo site\""
publish "_443._tcp TLSA 3600 3 1 1 $pin"
if [ "$mode" = demo ]; then
  # a site whose server presents another key than the one pinned for it
  "$webproxy" cert "$name" --data "$work/impostor" > "$work/impostor-cert.out" 2>&1 || fail "impostor certificate"
  start impostor sh -c "cd '$work/site' && exec openssl s_server -quiet -WWW -accept $impostor_addr:$origin_port \
    -cert '$work/impostor/origin-$name.luma.crt' -key '$work/impostor/origin-$name.luma.key'"
  poll 20 listening $impostor_addr $origin_port || fail "impostor server" "$work/impostor.err"
  publish "wrong A 300 $impostor_addr"
  publish "_443._tcp.wrong TLSA 3600 3 1 1 $pin"
fi
ok "records published through node 1"

say "6. two other nodes answer; the proxy fetches the page"
echo "(an A query for a site with a TLSA pin is answered with 127.0.0.1: the local proxy, which checks the pin)"
dig_at() { dig @127.0.0.1 -p "$(dns_port "$1")" +time=2 +tries=1 +short "${@:2}"; }
for i in 2 3; do
  answers() { [ "$(dig_at $i "$name.luma" TXT)" = '"hello from the lumanet demo"' ] &&
    dig_at $i "_443._tcp.$name.luma" TLSA | tr -d ' ' | grep -qix "311$pin"; }
  poll 60 answers || fail "node $i resolver does not answer for $name.luma" "$work/node$i.err"
  echo "node $i: dig @127.0.0.1 -p $(dns_port $i) $name.luma"
  for q in A TXT; do echo "  $q $(dig_at $i "$name.luma" $q | tr '\n' ' ')"; done
  echo "  _443._tcp TLSA $(dig_at $i "_443._tcp.$name.luma" TLSA | tr '\n' ' ')"
  [ $i = 3 ] && "$zone" --coin regtest --db "$work/node3/regtest.db" show "$name" | sed 's/^/  node 3 holds: /'
  ok "node $i answers A, TXT and the TLSA pin for $name.luma"
done

root="$work/node1/lumanet-root-luma.crt"
proxy="http://$(node_addr 1):$(pac_port 1)"
fetch() { # fetch URL OUT: the status code on stdout
  curl -s --max-time 30 --noproxy '' --proxy "$proxy" --cacert "$root" -o "$2" -w '%{http_code}' "$1"
}
code=$(fetch "https://$name.luma/index.html" "$work/fetched.html")
[ "$code" = 200 ] || fail "curl through the proxy: HTTP $code" "$work/node1.err"
cmp -s "$work/fetched.html" "$work/site/index.html" || fail "the page through the proxy differs from the origin's"
echo "curl --proxy $proxy --cacert $root https://$name.luma/index.html"
cat "$work/fetched.html"
ok "HTTP 200 through the DANE proxy, the origin's bytes exactly"

if [ "$mode" = demo ]; then
  code=$(fetch "https://wrong.$name.luma/index.html" "$work/wrong.html")
  [ "$code" = 502 ] && grep -q "origin presented spki-sha256" "$work/wrong.html" ||
    fail "a site presenting another key than its pin: HTTP $code" "$work/wrong.html"
  ok "wrong.$name.luma, whose server presents another key than its pin, is refused (HTTP 502)"
fi

say "7. the desktop program joins; Discover shows $name.luma with its icon"
step_t0=$SECONDS
# A private X server on a display number nobody holds.
xvfb_up() { [ -S "/tmp/.X11-unix/X$xn" ] || ! kill -0 "$xvfb_pid" 2> /dev/null; }
xn=$((90 + $$ % 400)) xvfb_pid=""
while [ $xn -lt 990 ]; do
  if [ ! -e "/tmp/.X11-unix/X$xn" ] && [ ! -e "/tmp/.X$xn-lock" ]; then
    start xvfb Xvfb ":$xn" -screen 0 1280x1024x24 -nolisten tcp -noreset
    xvfb_pid=$last_pid
    poll 20 xvfb_up
    kill -0 "$xvfb_pid" 2> /dev/null && [ -S "/tmp/.X11-unix/X$xn" ] && break
    stop_pid "$xvfb_pid" # that number was taken meanwhile: the next
    xvfb_pid=""
  fi
  xn=$((xn + 1))
done
[ -n "$xvfb_pid" ] || fail "no private X server" "$work/xvfb.err"
# Its own home, settings and data folder; the database in the data folder,
# so the root its proxy presents is the one the web set-up trusts.
dhome="$work/desktop"
dshare="$dhome/share/lumanet"
ddb="$dshare/regtest.db" dlog="$dshare/regtest.db.log"
# The story's wallet in the desktop program (step 8, and make run on a
# display) keeps an index of its own beside it.
cdb="$dshare/wallet-regtest.db"
mkdir -p "$dshare" "$dhome/config"
chmod 700 "$dhome"
desk_env=(HOME="$dhome" XDG_CONFIG_HOME="$dhome/config" XDG_DATA_HOME="$dhome/share"
  GSETTINGS_BACKEND=keyfile LUMANET_SYSTEM_DRYRUN=1 LUMANET_SRC="$here/.."
  LUMANET_KEYCHAIN_SERVICE=lumanet-run-desktop LUMANET_UPDATE_CHECK=0 LUMANET_BIND="$(node_addr 4)"
  LUMANET_DNS_LISTEN=0 LUMANET_DNS_PORT="$(dns_port 4)" LUMANET_DNS_SYSTEM_PORT=0
  LUMANET_PROXY_PORT="$(proxy_port 4)" LUMANET_PAC_PORT="$(pac_port 4)" LUMANET_HTTPS_PORT=0
  LUMANET_ORIGIN_PORT="$origin_port")
# Web access set up as a user who said yes gets it, inside that home: the
# root in its NSS database and the desktop proxy setting (gsettings' file
# backend) pointing at its PAC port; the machine-wide part only a dry run.
env "${desk_env[@]}" "$setup" --dry-run install > "$work/setup.out" 2> "$work/setup.err" ||
  fail "web set-up in the desktop's home" "$work/setup.out" "$work/setup.err"
env "${desk_env[@]}" "$setup" probe > "$work/probe.out" 2>> "$work/setup.err"
[ "$(field ca < "$work/probe.out")" = 1 ] && [ "$(field pac < "$work/probe.out")" = 1 ] ||
  fail "web set-up in the desktop's home: $(tr '\n' ' ' < "$work/probe.out")" "$work/setup.err"
# Asked and answered, web wanted, a window in the foreground: no dialog.
printf 'answered\n' > "$dshare/consent-luma"
printf '1' > "$dshare/webaccess-luma"
printf '1\n' > "$dshare/fgstart-luma"
# The zone mesh dials the story's nodes (its chain seed is the archive).
for i in 1 2 3; do echo "peer=$(node_addr $i):$(mesh_port $i)"; done > "$dshare/dns-regtest.conf"
# A fresh install: no chain database yet; the program syncs from the archive.
shot="$work/desktop-discover.png"
start desktop env "${desk_env[@]}" DISPLAY=":$xn" SDL_RENDER_DRIVER=software SDL_FRAMEBUFFER_ACCELERATION=0 \
  LSAN_OPTIONS="suppressions=$here/../tests/gui/lsan.supp" \
  LUMANET_OPEN=discover LUMANET_SCREEN_LOG=1 LUMANET_SCREENSHOT="$shot" \
  "$gui" "$ddb" "127.0.0.1:$archive_port" regtest
desk_pid=$last_pid
desk_t0=$SECONDS
# The program before its display: X going first would end it with an abort.
desk_fail() {
  stop_pid "$desk_pid"
  fail "$@"
}
echo "desktop: $(node_addr 4), display :$xn, resolver 127.0.0.1:$(dns_port 4), proxy :$(proxy_port 4), PAC :$(pac_port 4)"
# shows LINE: the screen log has it, or the program is gone (poll ends).
shows() { grep -qF "SCREEN $1" "$dlog" 2> /dev/null || ! kill -0 "$desk_pid" 2> /dev/null; }
shown() { grep -qF "SCREEN $1" "$dlog" 2> /dev/null; }
poll 90 shows "discover $name kind=0 click=1 site=the lumanet demo site"
shown "discover $name kind=0 " || desk_fail "Discover shows no site card for $name" "$dlog" "$work/desktop.err"
echo "site card after $((SECONDS - desk_t0)) s: $(grep -F "SCREEN discover $name kind=0 " "$dlog" | tail -n 1 | cut -c8-)"
poll 60 shows "discover $name icon=ready"
shown "discover $name icon=ready" || desk_fail "the icon of $name did not arrive" "$dlog"
echo "icon after $((SECONDS - desk_t0)) s: $(grep -F "SCREEN discover $name icon=" "$dlog" | tr '\n' ' ' | sed 's/SCREEN //g')"
# The screenshot is a frame drawn at exit, after the icon was ready.
stop_pid "$desk_pid"
grep -q "^lumanet: stopped" "$dlog" || fail "the desktop program did not stop cleanly on SIGTERM" "$dlog"
[ -s "$shot" ] || fail "no screenshot" "$dlog"
cp "$shot" "$build/desktop-discover.png"
# The icon's flat colour on the screenshot: the card drew the site's own
# pixels, not a stand-in.
painted=$(python3 - "$shot" << 'EOF_PNG'
import struct, sys, zlib
d = open(sys.argv[1], "rb").read()
assert d[:8] == b"\x89PNG\r\n\x1a\n"
pos, idat = 8, b""
while pos < len(d):
    n, t = struct.unpack(">I4s", d[pos:pos + 8])
    c = d[pos + 8:pos + 8 + n]
    pos += 12 + n
    if t == b"IHDR":
        w, h, depth, ctype = struct.unpack(">IIBB", c[:10])
    elif t == b"IDAT":
        idat += c
assert depth == 8 and ctype in (2, 6)
bpp = 4 if ctype == 6 else 3
raw, stride, i, count = zlib.decompress(idat), w * bpp, 0, 0
prev = bytearray(stride)
for y in range(h):
    f, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
    i += 1 + stride
    if f == 2:
        line = bytearray((a + b) & 255 for a, b in zip(line, prev))
    elif f in (1, 3, 4):
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if f == 1:
                p = a
            elif f == 3:
                p = (a + b) >> 1
            else:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                p = a if pa <= pb and pa <= pc else b if pb <= pc else c
            line[x] = (line[x] + p) & 255
    count += sum(1 for x in range(0, stride, bpp) if line[x] == 232 and line[x + 1] == 62 and line[x + 2] == 140)
    prev = line
print(count)
EOF_PNG
)
[ "${painted:-0}" -ge 400 ] 2> /dev/null || fail "the screenshot does not show the icon ($painted of its pixels)" "$dlog"
ok "the desktop program (its own node; this step $((SECONDS - step_t0)) s) shows $name.luma on Discover as a site with its icon" \
  "($painted icon pixels on $build/desktop-discover.png)"

if [ "$mode" = demo ]; then
  say "8. by clicks in the desktop program: claim a name, publish its A record, see it on Discover"
  step_t0=$SECONDS
  # The program again on node 4's data, now with the story's funded wallet,
  # driven with xdotool on the private display. Each step's picture is the
  # program's own frame (SIGUSR1 with LUMANET_SHOT_PREFIX).
  click_name=clicked
  shots="$work/click"
  nshot=0
  log_from=0
  # An index of its own: the wallet's coins are indexed from the first
  # block only for a key the index watches from the start.
  dlog="$cdb.log"
  start desktop-click env "${desk_env[@]}" LUMANET_KEYCHAIN_SERVICE="$LUMANET_KEYCHAIN_SERVICE" DISPLAY=":$xn" \
    SDL_RENDER_DRIVER=software SDL_FRAMEBUFFER_ACCELERATION=0 LSAN_OPTIONS="suppressions=$here/../tests/gui/lsan.supp" \
    LUMANET_OPEN=open-first,claim LUMANET_SCREEN_LOG=1 LUMANET_SHOT_PREFIX="$shots" \
    "$gui" "$cdb" "127.0.0.1:$archive_port" regtest
  desk_pid=$last_pid
  newlog() { tail -c +$((log_from + 1)) "$dlog" 2> /dev/null; }
  has() { newlog | grep -qF "$1"; }
  waits() { has "$1" || ! kill -0 "$desk_pid" 2> /dev/null; }
  mark_xy() { newlog | grep -F "SCREEN mark $1 " | tail -n 1 | cut -d' ' -f4,5; }
  marked() { [ -n "$(mark_xy "$1")" ]; }
  click() {
    poll 30 marked "$1"
    marked "$1" || desk_fail "the screen shows no $1" "$dlog"
    DISPLAY=":$xn" xdotool mousemove --window "$wid" $(mark_xy "$1") click 1
  }
  # Typing replaces what the field held (ctrl+a first).
  typed() {
    DISPLAY=":$xn" xdotool key ctrl+a
    DISPLAY=":$xn" xdotool type --delay 30 "$1"
  }
  # confirm GATE: once the dialog's newest gate line reads GATE (its
  # checks pass), a click on its confirm button where it was drawn last
  # (the button moves as lines come and go; it is marked again when moved).
  last_gate_is() {
    case "$(newlog | grep -a '^SCREEN dialog ' | tail -n 1)" in
      "SCREEN dialog $1" | "SCREEN dialog $1 "*) return 0 ;;
      *) return 1 ;;
    esac
  }
  mark_after() { newlog | tail -n +"$1" | grep -q '^SCREEN mark dialog-confirm '; }
  confirm() {
    poll 20 last_gate_is "$1"
    last_gate_is "$1" || desk_fail "the dialog shows $(newlog | grep -a '^SCREEN dialog ' | tail -n 1)" "$dlog"
    local from
    from=$(newlog | grep -an '^SCREEN dialog ' | tail -n 1 | cut -d: -f1)
    poll 3 mark_after "$from"
    click dialog-confirm
  }
  shot() {
    nshot=$((nshot + 1))
    kill -USR1 "$desk_pid"
    poll 20 waits "lumanet: screenshot $shots-$nshot.png"
    [ -s "$shots-$nshot.png" ] || desk_fail "no picture of step $1" "$dlog"
    cp "$shots-$nshot.png" "$build/desktop-click-$nshot-$1.png"
  }
  poll 120 waits "sync: at tip"
  has "sync: at tip" || desk_fail "the desktop program did not reach the tip" "$dlog"
  wid=$(DISPLAY=":$xn" xdotool search --name '^Lumanet$' | head -n 1)
  [ -n "$wid" ] || desk_fail "no Lumanet window" "$dlog"
  click claim-name
  typed "$click_name"
  poll 20 waits "SCREEN dialog claim gate= ok=1"
  shot claim-dialog
  confirm "claim gate= ok=1"
  poll 30 waits "dialogs: claim queued"
  has "dialogs: claim queued" || desk_fail "the claim dialog queued nothing" "$dlog"
  poll 240 waits "SCREEN names $click_name badge=OWNED"
  has "SCREEN names $click_name badge=OWNED" || desk_fail "$click_name.luma never showed OWNED" "$dlog"
  shot owned
  ok "claimed $click_name.luma in the claim dialog: CLAIMING, then OWNED ($((SECONDS - step_t0)) s)"
  # The first row (the new name sorts first) is open: its DNS, then a record.
  click row-dns
  click dns-add
  poll 20 waits "SCREEN dialog DNS record gate="
  click rec-value
  typed "$site_addr"
  poll 20 last_gate_is "DNS record gate= ok=1"
  shot dns-dialog
  confirm "DNS record gate= ok=1"
  answer() { [ "$(dig_at "$1" "$click_name.luma" A)" = "$site_addr" ]; }
  poll 60 answer 4
  answer 4 || desk_fail "node 4's resolver does not answer $click_name.luma A" "$dlog"
  poll 60 answer 2
  answer 2 || desk_fail "the record did not reach node 2 over the mesh" "$dlog"
  ok "an A record from the DNS dialog: $click_name.luma is $site_addr on node 4 and, over the mesh, on node 2"
  click tab-discover
  # Web access is set up only in part here (the system's side is a dry
  # run), so the tab offers to repair it: skipped, as a user may.
  poll 5 marked consent-skip
  if marked consent-skip; then click consent-skip; fi
  poll 60 waits "SCREEN discover $click_name "
  has "SCREEN discover $click_name " || desk_fail "Discover does not list $click_name.luma" "$dlog"
  shot discover
  stop_pid "$desk_pid"
  grep -q "^lumanet: stopped" "$dlog" || fail "the desktop program did not stop cleanly on SIGTERM" "$dlog"
  ok "Discover lists $click_name.luma; $nshot pictures: $build/desktop-click-*.png ($((SECONDS - step_t0)) s)"
fi
stop_pid "$xvfb_pid"

if [ "$mode" = demo ]; then
  stop_all
  for i in 1 2 3; do
    grep -q '^stopped 1$' "$work/node$i.out" || fail "node $i did not stop cleanly on SIGTERM" "$work/node$i.err"
  done
  reports=$(grep -lE 'ERROR: (Address|Leak|Thread)Sanitizer|runtime error:' "$work"/*.err "$work"/*.out "$dlog")
  [ -z "$reports" ] || fail "sanitizer report in $(echo $reports)" $reports
  ok "every node stopped cleanly on SIGTERM; no sanitizer report in any log"
  echo "verdict PASS ($checks checks, $(($(date +%s) - t0)) s)"
  exit 0
fi

echo "verdict PASS ($checks checks, $(($(date +%s) - t0)) s)"
[ "$once" = 1 ] && exit 0
# On a desktop, the program opens on the user's own display as node 4
# again, now with the story's wallet (the key the wallet tool made in the
# private keyring): the claimed name, the balance and the site are its own.
# Closing its window ends only the program.
desk_live=""
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  start desktop-live env "${desk_env[@]}" LUMANET_KEYCHAIN_SERVICE="$LUMANET_KEYCHAIN_SERVICE" \
    XAUTHORITY="${XAUTHORITY:-${LUMANET_RUN_OUTER_HOME:-$HOME}/.Xauthority}" LUMANET_OPEN=names \
    "$gui" "$cdb" "127.0.0.1:$archive_port" regtest
  desk_live=$last_pid
  desk_note="desktop: lumanet opened on ${DISPLAY:-$WAYLAND_DISPLAY} with the story's wallet (log: $cdb.log)"
else
  desk_note="desktop: no display here, so lumanet is not opened; in a desktop session 'make run' opens it
  on the story's wallet, and 'make demo' clicks through it under a private X server ($build/desktop-*.png)"
fi
cat << EOF

== running; try (Ctrl-C stops everything):
  dig @127.0.0.1 -p $(dns_port 2) $name.luma TXT
  dig @127.0.0.1 -p $(dns_port 3) _443._tcp.$name.luma TLSA
  curl --proxy $proxy --cacert $root https://$name.luma/index.html
  curl -s $proxy/proxy.pac
  $zone --coin regtest --db $db1 add $name 'www A 300 $site_addr'
  $zone --coin regtest --db $work/node2/regtest.db show $name
  $idx resolve $work/node3/regtest.db $name
  $webproxy probe $site_addr $origin_port $name.luma
desktop screenshot: $build/desktop-discover.png
$desk_note
logs: $work
EOF
while :; do
  for p in "${pids[@]}"; do
    [ "$p" = "$desk_live" ] && continue
    kill -0 "$p" 2> /dev/null || { echo "a process ($p) ended; stopping" >&2; exit 1; }
  done
  sleep 1
done
