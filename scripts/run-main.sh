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
#      page through node 1's DANE proxy (CONNECT via its PAC port).
# Then it prints what to try and stays in the foreground until Ctrl-C
# (LUMANET_RUN_ONCE=1 ends it after the checks). With --demo it also checks
# that a site presenting a key other than its pin is refused, and ends with
# a verdict line: exit 0 when every step held, 1 otherwise.
#
# Everything started here is stopped by process id on exit. Every wait polls
# a condition with a limit. Nothing leaves 127.0.0.0/8. Ports are
# LUMANET_RUN_PORT_BASE (default 28400) plus small offsets; a port in use
# stops the run before anything starts.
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
name=${LUMANET_RUN_NAME:-demo}
base=${LUMANET_RUN_PORT_BASE:-28400}
archive_port=$base
origin_port=$((base + 50))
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
cleanup() {
  stop_all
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

for tool in "$idx" "$gen" "$web" "$wallet" "$zone" "$webproxy"; do
  [ -x "$tool" ] || fail "missing $tool (build first)"
done
for tool in openssl curl dig; do
  command -v "$tool" > /dev/null || fail "missing $tool (scripts/install-deps.sh installs it)"
done

# node I: address, mesh (chain) port, resolver port, proxy and PAC ports
node_addr() { echo "127.0.0.$(($1 + 1))"; }
mesh_port() { echo $((base + 10 + $1)); }
dns_port() { echo $((base + 20 + $1)); }
proxy_port() { echo $((base + 30 + $1)); }
pac_port() { echo $((base + 40 + $1)); }
busy=""
for pair in "127.0.0.1 $archive_port" "$site_addr $origin_port" "$impostor_addr $origin_port"; do
  listening $pair && busy="$busy ${pair/ /:}"
done
for i in 1 2 3; do
  a=$(node_addr $i)
  for pair in "$a $(mesh_port $i)" "127.0.0.1 $(dns_port $i)" "$a $(proxy_port $i)" "$a $(pac_port $i)"; do
    listening $pair && busy="$busy ${pair/ /:}"
  done
done
[ -z "$busy" ] || fail "ports in use:$busy (choose others with LUMANET_RUN_PORT_BASE)"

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
  stop_all
  for i in 1 2 3; do
    grep -q '^stopped 1$' "$work/node$i.out" || fail "node $i did not stop cleanly on SIGTERM" "$work/node$i.err"
  done
  reports=$(grep -lE 'ERROR: (Address|Leak|Thread)Sanitizer|runtime error:' "$work"/*.err "$work"/*.out)
  [ -z "$reports" ] || fail "sanitizer report in $(echo $reports)" $reports
  ok "every node stopped cleanly on SIGTERM; no sanitizer report in any log"
  echo "verdict PASS ($checks checks, $(($(date +%s) - t0)) s)"
  exit 0
fi

echo "verdict PASS ($checks checks, $(($(date +%s) - t0)) s)"
[ "$once" = 1 ] && exit 0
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
logs: $work
EOF
while :; do
  for p in "${pids[@]}"; do
    kill -0 "$p" 2> /dev/null || { echo "a process ($p) ended; stopping" >&2; exit 1; }
  done
  sleep 1
done
