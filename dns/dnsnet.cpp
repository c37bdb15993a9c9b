/*
** The zone plane engine (see dnsnet.h): configuration, the mesh and
** resolver threads, the publish queue and status.
*/
#include "dns/dnsnet.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dns/dns_chain.h"
#include "dns/dns_state.h"
#include "dns/dnsd.h"
#include "dns/mesh.h"
#include "dns/sp/cert.h"
#include "dns/sp/view.h"
#include "indexer/coins.h"
#include "core/clock.h"
#include "core/reason.h"
#include "indexer/serve.h"
#include "wallet/signer.h"

namespace {

// Publishes zone records and resolves names for one coin, using two threads that share one plane
// object. Booting fixes the paths and settings, and starting then binds the resolver port and
// launches both threads. The mesh thread runs the chain-wire serve loop, whose tick signs queued
// publishes, writes them to the store and announces them to peers. The resolver thread answers DNS
// queries through store handles of its own. Interface calls append changes to a locked queue or
// read through a further handle, and a shared stop flag ends both threads before the stop call
// joins them.
const char CONF_TEXT[] =
    "# Lumanet \xe2\x80\x94 the dns plane (zone records over the chain wire)\n"
    "# Firehose mirror by construction: bounded at 8 KB of held records per\n"
    "# name (edits replace, deletes tombstone, records live until the name's\n"
    "# lease lapses \xe2\x80\x94 no store TTL). Peers come from the chain crawl's\n"
    "# \"/lumanet-\" set; add `peer=host:port` to pin a direct one.\n"
    "#\n"
    "# The node listens on the coin's chain port by default, so a crawling\n"
    "# peer discovers it \xe2\x80\x94 reaching it is up to you (port-forward / DMZ the\n"
    "# port). Set `listen=0` for dial-only (NAT'd, outbound gossip only),\n"
    "# or `listen=<port>` to override.\n"
    "#\n"
    "# local resolver port (scoped to .luma; point /etc/resolver/luma here)\n"
    "dns_port=15353\n";

// One queued change. With clear set the whole name is wiped; otherwise a record with rdata is a
// put, and one with rdata_len 0 deletes what is stored under its label and type. The queue shifts
// entries with memmove and zeroes them with memset, so no member may own memory.
struct pub_entry {
  char name[64];
  zone_rec rec;
  int clear;
};

// State shared by the caller and both threads. The paths are filled in by dnsnet_boot before any
// thread exists and are then read without the lock; the atomics cross threads on their own, and
// what changes while running (queue, status, enq_seq) needs the lock.
struct plane {
  std::string coin, chain_path, store_path, conf_path, folder;
  dnsnet_conf conf;
  std::atomic<int> stop{0};
  std::thread mesh_th, res_th;
  std::mutex lock; /* queue, status texts and counters */
  pub_entry queue[DNSNET_QUEUE];
  int qlen = 0;
  dnsnet_status_t st;
  std::atomic<int> mesh_running{0}, res_running{0};
  int64_t enq_seq = 0;                /* publishes queued (under lock) */
  std::atomic<int64_t> done_seq{0};   /* publishes the mesh thread finished */
  dnm_mesh *mesh = nullptr;
  // The next_ values are monotonic seconds at which mesh_tick next counts or sweeps; 0 means due
  // on the first tick.
  int64_t started = 0, next_count = 0, next_sweep = 0;
  // Handle for the interface's own reads, opened on first use and closed by dnsnet_stop; the
  // threads open theirs separately.
  sp_state *iface_store = nullptr;
};

plane g;

void set_state(const char *s) {
  std::lock_guard<std::mutex> hold(g.lock);
  snprintf(g.st.state, sizeof g.st.state, "%s", s);
}

// Cuts the right end only; the parser skips leading blanks itself. Dropping '\r' lets files with
// CRLF line ends parse.
void trim(char *s) {
  size_t n = strlen(s);
  while (n && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\r')) s[--n] = 0;
}

// Splits at the last colon, so "a:b:9000" gives host "a:b" and port 9000. A host over 79
// characters would not fit the 80-byte slot with its terminator and is refused, as are an empty
// host, text after the port digits, and a port outside 1 to 65535. A pair already listed returns 1
// without taking a second slot.
int add_peer(dnsnet_conf *c, const char *text) {
  const char *colon = strrchr(text, ':');
  if (!colon || colon == text || colon - text > 79) return 0;
  char *end;
  long port = strtol(colon + 1, &end, 10);
  if (*end || port <= 0 || port > 65535 || c->npeers >= DNSNET_PEERS) return 0;
  char host[80];
  snprintf(host, sizeof host, "%.*s", (int)(colon - text), text);
  for (int i = 0; i < c->npeers; i++)
    if (!strcmp(c->peers[i], host) && c->peer_ports[i] == port) return 1;
  snprintf(c->peers[c->npeers], sizeof c->peers[0], "%s", host);
  c->peer_ports[c->npeers++] = (uint16_t)port;
  return 1;
}

// Owns either a chain handle or a test view and fills o from whichever opened. Copies of o still
// lead back to that handle, so this object must outlive everything that calls through them.
struct oracle_src {
  dns_chain *chain = nullptr;
  sp_view *view = nullptr;
  sp_oracle o{};
  ~oracle_src() { close(); }
  void close() {
    if (chain) dns_chain_close(chain);
    if (view) sp_view_close(view);
    chain = nullptr, view = nullptr;
  }
  /* Waits (watching the stop flag) until the chain can be read. */
  int open_wait(const char *who) {
    // Leaves with 0 only when stop is set. A failed try sleeps ten slices of 100 ms, so a stop is
    // noticed within about one slice and the message comes roughly every 30 seconds.
    for (int tries = 1; !g.stop.load(); tries++) {
      char err[256] = "";
      // A configured test view replaces the chain entirely: the chain database is not tried, even
      // while the view fails to open.
      if (g.conf.test_view[0]) {
        view = sp_view_open_test(g.conf.test_view, g.conf.test_tip);
        if (view) {
          sp_view_oracle(view, &o);
          return 1;
        }
      } else if ((chain = dns_chain_open(g.chain_path.c_str(), err, sizeof err)) != nullptr) {
        dns_chain_oracle(&o, chain);
        return 1;
      }
      if (tries % 30 == 0) fprintf(stderr, "dnsnet: still waiting for chain db %s (%d tries)%s\n", g.chain_path.c_str(), tries, who);
      for (int i = 0; i < 10 && !g.stop.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
  }
};

/* ---- the mesh thread ------------------------------------------------------ */

struct mesh_ctx {
  // Store and source are borrowed from net_main, which closes them after the serve loop has
  // returned. A pointer to this struct is the ctx that the serve hooks receive.
  sp_state *store;
  oracle_src *src;
  dnm_mesh *m;
  dns_follow follow; /* the chain as the store last followed it */
};

/* A name the store changed by itself: peers learn its digest at once. */
int announce_name(void *m, const char *name) {
  dnm_announce((dnm_mesh *)m, name);
  return 1;
}

// Signs one queued change and applies it, without holding g.lock during the store call. A zone key
// is preferred, but only when it yields a certificate for this name at the current tip; otherwise
// the wallet key signs with kind 0 and no certificate. Only rc 1 counts as success, and either
// outcome ends up in the status texts.
void sign_and_apply(mesh_ctx *c, const pub_entry &e) {
  int64_t tip = c->src->o.tip(c->src->o.ctx);
  uint8_t sec[32], pub[33], cert[256];
  int cert_len = 0, kind = 0;
  if (zonekey_loaded() && (cert_len = zonekey_cert(e.name, tip, cert, sizeof cert)) > 0 && zonekey_secret(sec) &&
      zonekey_pubkey(pub)) {
    kind = SP_CERT_OWNER_KEY;
  } else if (WLT.ready) {
    // A certificate may have been made before a later key step failed, so its length is reset to
    // match the null certificate passed below.
    cert_len = 0;
    memcpy(sec, WLT.privkey, 32);
    memcpy(pub, WLT.pubkey, 33);
  } else {
    /* Nothing to sign with: say so instead of a failed build. */
    std::lock_guard<std::mutex> hold(g.lock);
    snprintf(g.st.last_publish, sizeof g.st.last_publish, "%s refused: no wallet key to sign with", e.clear ? "CLEAR" : "PUT");
    snprintf(g.st.last_refusal, sizeof g.st.last_refusal, "no wallet key to sign with");
    fprintf(stderr, "dnsnet: publish refused: no wallet key to sign with\n");
    return;
  }
  char err[192] = "", line[160];
  int rc;
  char tn[16];
  const uint8_t *cp = kind ? cert : nullptr;
  if (e.clear) {
    rc = dns_state_clear(c->store, &c->src->o, e.name, sec, pub, kind, cp, (size_t)cert_len, err, sizeof err);
    if (rc == 1) snprintf(line, sizeof line, "CLEAR %s", e.name);
    else snprintf(line, sizeof line, "CLEAR refused rc=%d: %.120s", rc, err);
  } else if (e.rec.rdata_len) {
    rc = dns_state_put(c->store, &c->src->o, e.name, &e.rec, sec, pub, kind, cp, (size_t)cert_len, err, sizeof err);
    if (rc == 1)
      snprintf(line, sizeof line, "PUT %s %s%s", e.rec.label[0] ? e.rec.label : "@", zone_type_name(e.rec.type, tn, sizeof tn),
               dns_rec_escape_hatchable(&e.rec) ? "" : "  [>80B: gossip-only]");
    else snprintf(line, sizeof line, "PUT refused rc=%d: %.120s", rc, err);
  } else {
    // Empty rdata means delete; dnsnet_unpublish_tlsa relies on this by queuing its record with
    // rdata_len 0.
    rc = dns_state_del(c->store, &c->src->o, e.name, e.rec.label, e.rec.type, sec, pub, kind, cp, (size_t)cert_len, err,
                       sizeof err);
    if (rc == 1) snprintf(line, sizeof line, "DEL %s %s", e.rec.label[0] ? e.rec.label : "@", zone_type_name(e.rec.type, tn, sizeof tn));
    else snprintf(line, sizeof line, "DEL refused rc=%d: %.120s", rc, err);
  }
  memset(sec, 0, sizeof sec);
  std::lock_guard<std::mutex> hold(g.lock);
  snprintf(g.st.last_publish, sizeof g.st.last_publish, "%s", line);
  if (rc == 1) {
    // The announcement runs without the lock, so status readers and publishers do not wait for it.
    // The guard still believes it owns the mutex, so it must be locked again before the return, or
    // its destructor would unlock a mutex that is not held.
    g.lock.unlock();
    dnm_announce(c->m, e.name);
    g.lock.lock();
    return;
  }
  // The status line was composed above, so last_publish keeps the store's own text and code while
  // last_refusal gets this readable reason. For rc -1 last_refusal stays empty and the code shows
  // only in last_publish.
  if (rc == -2) snprintf(err, sizeof err, "chain not synced far enough to anchor");
  if (rc == -1) err[0] = 0;
  snprintf(g.st.last_refusal, sizeof g.st.last_refusal, "%.127s", err);
  fprintf(stderr, "dnsnet: publish refused: %s\n", err);
}

// Takes entries oldest first until none are left, including those added meanwhile. Each is copied
// out under the lock and signed after its release, so a publisher never waits for a store write.
void drain_publishes(mesh_ctx *c) {
  for (;;) {
    pub_entry e;
    {
      std::lock_guard<std::mutex> hold(g.lock);
      if (!g.qlen) return;
      e = g.queue[0];
      // qlen is at least 1 here. With three entries two move down; with one the size is zero and
      // nothing moves.
      memmove(g.queue, g.queue + 1, sizeof(pub_entry) * (size_t)(g.qlen - 1));
      g.qlen--;
      g.st.queue_len = g.qlen;
    }
    sign_and_apply(c, e);
    // Counted for refused publishes too; otherwise the done count would never catch up with
    // enq_seq after a refusal.
    g.done_seq.fetch_add(1);
  }
}

// The accumulator has three slots: names seen, rows seen, and the store pointer carried as an
// integer. The rows come from the return value of sp_state_iter; the lambda itself looks at
// nothing.
int count_name(void *u, const char *name) {
  int64_t *acc = (int64_t *)u;
  acc[0]++;
  acc[1] += sp_state_iter((sp_state *)(intptr_t)acc[2], name, [](void *, const uint8_t *, size_t, int, int64_t, const uint8_t *, size_t) { return 1; }, nullptr);
  return 1;
}

// Periodic work of the serve loop. Publishes are drained before dnm_tick, so the mesh's own tick
// already finds them in the store; following the chain, counting and sweeping come after.
void mesh_tick(void *ctx) {
  mesh_ctx *c = (mesh_ctx *)ctx;
  drain_publishes(c);
  dnm_tick(c->m);
  /* A reorganisation takes out what was anchored on the blocks it removed,
  ** and moves floors with the tenures it moved. */
  int moved = dns_state_follow(c->store, &c->src->o, &c->follow, announce_name, c->m);
  if (moved > 0) fprintf(stderr, "dnsnet: chain moved under the store: %d name(s) changed\n", moved);
  int64_t now = clock_mono_s(); /* intervals only: a wall-clock step must not hold them */
  {
    std::lock_guard<std::mutex> hold(g.lock);
    g.st.peers = dnm_live(c->m);
  }
  if (now >= g.next_count) {
    // Counting walks the store, so it is done at most every 5 seconds, and the lock is taken only
    // to copy the two totals.
    g.next_count = now + 5;
    int64_t acc[3] = {0, 0, (int64_t)(intptr_t)c->store};
    sp_state_names(c->store, count_name, acc);
    std::lock_guard<std::mutex> hold(g.lock);
    g.st.names = (int)acc[0];
    g.st.rows = acc[1];
  }
  if (now >= g.next_sweep) {
    // One day in seconds, set before the sweep runs, so the interval counts from its start.
    g.next_sweep = now + 86400;
    /* what the sweep changed is news to peers that still hold the old rows */
    int n = dns_state_sweep(c->store, &c->src->o, announce_name, c->m);
    if (n > 0) fprintf(stderr, "dnsnet: sweep dropped, wiped or trimmed %d name(s)\n", n);
  }
}

uint64_t mesh_up(void *ctx, serve_conn *sc, serve_send_fn send) { return dnm_up(((mesh_ctx *)ctx)->m, sc, send); }
int mesh_msg(void *ctx, uint64_t l, const char *cmd, const uint8_t *p, size_t n) { return dnm_msg(((mesh_ctx *)ctx)->m, l, cmd, p, n); }
void mesh_down(void *ctx, uint64_t l) { dnm_down(((mesh_ctx *)ctx)->m, l); }

// Body of the mesh thread: waits for the chain, opens the store, then stays in idx_serve until
// stop is set. Every way out clears mesh_running, after which enqueue refuses new publishes.
void net_main(void) {
  set_state("waiting for chain db");
  oracle_src src;
  if (!src.open_wait("")) {
    set_state("stopped");
    g.mesh_running = 0;
    return;
  }
  set_state("opening zone store");
  sp_state *store = dns_state_open(g.store_path.c_str());
  if (!store) {
    fprintf(stderr, "dnsnet: FATAL zone store open failed: %s\n", g.store_path.c_str());
    set_state("store open FAILED");
    g.mesh_running = 0;
    return;
  }
  set_state("mesh");
  // The mesh keeps working through the store and src.o, so both must stay open until dnm_free.
  mesh_ctx c{store, &src, dnm_new(store, &src.o, nullptr), {}};
  g.next_count = 0;
  /* The first sweep runs at once: a desktop that never stays up a day
  ** must still shed what changed hands or lapsed while it was closed. */
  g.next_sweep = 0;
  std::string peers;
  // Builds a list such as "a:80,b:90". The length is tested before each peer is added, so the last
  // one may carry the text past 927 characters.
  for (int i = 0; i < g.conf.npeers && peers.size() <= 927; i++)
    peers += (peers.empty() ? "" : ",") + std::string(g.conf.peers[i]) + ":" + std::to_string(g.conf.peer_ports[i]);
  if (g.conf.listen) fprintf(stderr, "dnsnet: listening on chain port %u (inbound + crawl-discoverable)\n", (unsigned)g.conf.listen);
  serve_hooks hooks{mesh_up, mesh_msg, mesh_down, mesh_tick, &c};
  /* In test mode there is no chain database for the serve loop to keep: it
  ** gets a private one beside the store. */
  std::string db = g.conf.test_view[0] ? g.folder + "/mesh-" + g.coin + ".db" : g.chain_path;
  idx_serve(g.coin.c_str(), db.c_str(), g.conf.listen, peers.c_str(), &g.stop, &hooks);
  // Teardown runs against the order of opening: the mesh first, then the store and the chain it
  // was given.
  dnm_free(c.m);
  sp_state_close(store);
  src.close();
  set_state("stopped");
  g.mesh_running = 0;
}

/* ---- the resolver thread -------------------------------------------------- */

struct endpoint {
  // Declared first and therefore destroyed last: core holds a copy of its oracle.
  oracle_src src;
  sp_state *store = nullptr;
  dnsd_core core{};
  int inited = 0;
  // The core is closed before the store it points to; src closes itself after this body has run.
  ~endpoint() {
    if (inited) dnsd_core_close(&core); /* a failed bind leaves buffers too */
    if (store) sp_state_close(store);
  }
  /* Takes the port first, so that a port held by another program is named
  ** while the start can still fail; queries wait in the kernel until the
  ** endpoint is attached to the chain and the store. */
  int bind(int port, int quiet) {
    // Store and oracle stay null until attach. Polled before that, zone_of would find no owner
    // callback and .luma names would get NXDOMAIN.
    dnsd_core_init(&core, nullptr, nullptr, "luma");
    inited = 1;
    // dnsd_core_init zeroes the whole core, so this must follow it.
    core.redirect = 1;
    if (quiet) fflush(stderr);
    return dnsd_core_bind(&core, "127.0.0.1", port) == 0;
  }
  // Blocks until the chain can be read; 0 means that stop was set or the store did not open. The
  // core may be polled only after this returned 1.
  int attach(const char *who) {
    if (!src.open_wait(who)) return 0;
    store = dns_state_open(g.store_path.c_str());
    if (!store) return 0;
    core.store = store;
    // A copy, so the answer oracle set next affects this endpoint alone. With a test view
    // src.chain is null and the view's own oracle stays in use.
    core.oracle = src.o;
    /* Answers fail closed on a stalled chain: a lease must also run past
    ** the wall clock (admission, on the mesh thread, keeps the chain's). */
    if (src.chain) dns_chain_answer_oracle(&core.oracle, src.chain, dns_chain_wall_clock(g.coin.c_str()));
    return 1;
  }
};

/* The resolver's own port, bound by dnsnet_start and handed to the thread. */
std::unique_ptr<endpoint> g_res_ep;

// Body of the resolver thread. It moves the bound endpoint into a local, so the sockets close when
// the thread ends, and it attaches to the chain and store before the first poll.
void res_main(void) {
  std::unique_ptr<endpoint> main_ep = std::move(g_res_ep);
  if (!main_ep || !main_ep->attach("")) {
    g.res_running = 0;
    return;
  }
  fprintf(stderr, "dnsnet: resolver on 127.0.0.1:%d (.%s)\n", main_ep->core.port, "luma");
  {
    std::lock_guard<std::mutex> hold(g.lock);
    // The port really bound: with dns_port=0 the system picks one and dnsd_core_bind reads it
    // back.
    g.st.resolver_port = main_ep->core.port;
  }
  std::unique_ptr<endpoint> low;
  int sys = g.conf.system_port;
  // Zero or a negative value turns the second endpoint off, and a port equal to dns_port is
  // already held by the first. Failing to get it is not fatal: the main endpoint serves alone.
  if (sys > 0 && sys != g.conf.dns_port) {
    low = std::make_unique<endpoint>();
    if (!low->bind(sys, 1)) {
      const char *why = low->core.bind_fail == DNSD_BIND_DENIED ? "needs privilege" : "in use";
      fprintf(stderr, "dnsnet: 127.0.0.1:%d unavailable (%s) \xe2\x80\x94 system .luma resolution off until it frees up\n", sys, why);
      low.reset();
    } else if (!low->attach(" (system resolver port)")) {
      low.reset();
    } else {
      fprintf(stderr, "dnsnet: resolver also on 127.0.0.1:%d (the NRPT path)\n", sys);
      std::lock_guard<std::mutex> hold(g.lock);
      g.st.resolver_53 = 1;
    }
  }
  /* Both endpoints from one poll: neither waits on the other. */
  dnsd_core *cores[2] = {&main_ep->core, low ? &low->core : nullptr};
  while (!g.stop.load()) dnsd_poll_all(cores, low ? 2 : 1, 200);
  // The sockets close just after this, as the locals go out of scope. dnsnet_stop joins the
  // thread, so they are closed by the time it returns.
  g.res_running = 0;
}

// "/data/c.db" gives "/data", "c.db" gives "." and "/c.db" gives "/", where the cut alone would
// leave an empty string.
void folder_of(const char *path, std::string *out) {
  const char *slash = strrchr(path, '/');
  *out = slash ? std::string(path, (size_t)(slash - path)) : ".";
  if (out->empty()) *out = "/";
}

}  // namespace

// Changes only the settings whose keys appear, so the caller's defaults survive a partial file.
// Blank lines, comments, unknown keys and lines without '=' are skipped. A repeated listen or
// dns_port overrides the earlier one, while peer lines add up.
void dnsnet_conf_parse(const char *text, dnsnet_conf *conf) {
  const char *p = text;
  while (*p) {
    const char *nl = strchr(p, '\n');
    size_t n = nl ? (size_t)(nl - p) : strlen(p);
    char line[600];
    // A line over 599 bytes is cut, but p still advances by its full length, so the tail is not
    // read as a line of its own.
    snprintf(line, sizeof line, "%.*s", (int)(n < 599 ? n : 599), p);
    p += n + (nl ? 1 : 0);
    char *s = line;
    while (*s == ' ' || *s == '\t') s++;
    trim(s);
    if (!*s || *s == '#') continue;
    char *eq = strchr(s, '=');
    if (!eq) continue;
    *eq = 0;
    char *k = s, *v = eq + 1;
    trim(k);
    size_t kl = strlen(k);
    while (kl && (k[kl - 1] == ' ' || k[kl - 1] == '\t')) k[--kl] = 0;
    while (*v == ' ' || *v == '\t') v++;
    if (!strcmp(k, "peer")) add_peer(conf, v);
    else if (!strcmp(k, "listen")) conf->listen = (uint16_t)atoi(v);
    else if (!strcmp(k, "dns_port")) conf->dns_port = atoi(v);
  }
}

// Sets the paths and settings without opening a store or a socket. The order decides what wins:
// built-in defaults, then the conf file, then the environment. It must run before dnsnet_start,
// which uses the results.
int dnsnet_boot(const char *coin, const char *chain_db_path) {
  g.coin = coin;
  g.chain_path = chain_db_path;
  folder_of(chain_db_path, &g.folder);
  g.store_path = g.folder + "/dns-" + coin + ".db";
  g.conf_path = g.folder + "/dns-" + coin + ".conf";
  memset(&g.conf, 0, sizeof g.conf);
  g.conf.listen = idx_coin_port(coin);
  g.conf.dns_port = DNSNET_DEFAULT_PORT;
  g.conf.system_port = 53;
  snprintf(g.st.state, sizeof g.st.state, "not started");
  // O_EXCL creates the file only when it is absent, so an owner's edits are never overwritten by
  // the template. An open that fails for any reason is passed over, and the settings keep their
  // defaults if the file cannot be read either.
  int fd = open(g.conf_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd >= 0) {
    if (write(fd, CONF_TEXT, sizeof CONF_TEXT - 1) != (long)(sizeof CONF_TEXT - 1))
      fprintf(stderr, "dnsnet: cannot write %s: %s\n", g.conf_path.c_str(), strerror(errno));
    close(fd);
  }
  FILE *f = fopen(g.conf_path.c_str(), "r");
  if (f) {
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    dnsnet_conf_parse(text.c_str(), &g.conf);
  }
  if (const char *e = getenv("LUMANET_DNS_PEER")) {
    // The environment replaces the peers from the file instead of adding to them.
    g.conf.npeers = 0;
    add_peer(&g.conf, e);
  }
  if (const char *e = getenv("LUMANET_DNS_LISTEN")) g.conf.listen = (uint16_t)atoi(e);
  if (const char *e = getenv("LUMANET_DNS_PORT")) g.conf.dns_port = atoi(e);
  /* Tests and second nodes on one machine keep off the shared port 53. */
  if (const char *e = getenv("LUMANET_DNS_SYSTEM_PORT")) g.conf.system_port = atoi(e);
  // Expects a path and a tip height split at the last colon: "view:120" gives test_view "view" and
  // test_tip 120. Without a colon, or with nothing before it, the value is ignored and the real
  // chain is used.
  if (const char *e = getenv("LUMANET_DNS_TEST")) {
    const char *colon = strrchr(e, ':');
    if (colon && colon > e) {
      snprintf(g.conf.test_view, sizeof g.conf.test_view, "%.*s", (int)(colon - e), e);
      g.conf.test_tip = atoll(colon + 1);
    }
  }
  return 1;
}

// Does the steps that can fail on the caller's thread, so that a busy port or an unusable store is
// reported through why instead of being found later by a thread. Returns 1 at once when the mesh
// is already running.
int dnsnet_start(char *why, size_t why_size) {
  if (g.mesh_running.load()) return 1;
  // Opened only to prove that it can be; each thread opens its own handle afterwards.
  sp_state *probe = dns_state_open(g.store_path.c_str());
  if (!probe) return why_fail(why, why_size, "the zone store %s cannot be opened", g.store_path.c_str());
  sp_state_close(probe);
  auto ep = std::make_unique<endpoint>();
  if (!ep->bind(g.conf.dns_port, 0)) {
    int f = ep->core.bind_fail;
    std::string setting = "LUMANET_DNS_PORT, dns_port in " + g.conf_path;
    // why_port takes an errno value, so the bind result is translated back into one.
    return why_port(why, why_size, g.conf.dns_port, setting.c_str(),
                    f == DNSD_BIND_IN_USE ? EADDRINUSE : f == DNSD_BIND_DENIED ? EACCES : EINVAL);
  }
  // Handed over before the threads are created, because res_main takes it at once and without a
  // lock.
  g_res_ep = std::move(ep);
  g.stop = 0;
  // Raised before the threads exist: a publish right after the start is queued, not refused, and a
  // thread that fails early cannot have its cleared flag set again from here.
  g.mesh_running = 1;
  g.res_running = 1;
  g.mesh_th = std::thread(net_main);
  g.res_th = std::thread(res_main);
  return 1;
}

// Only raises the flag and does not wait; dnsnet_stop does the joining.
void dnsnet_stop_request(void) { g.stop = 1; }

// The joinable checks let this run without a start, or twice. The endpoint and the interface store
// are released only after the joins, when neither thread can be using shared state.
void dnsnet_stop(void) {
  g.stop = 1;
  if (g.mesh_th.joinable()) g.mesh_th.join();
  if (g.res_th.joinable()) g.res_th.join();
  g_res_ep.reset();
  if (g.iface_store) sp_state_close(g.iface_store);
  g.iface_store = nullptr;
}

const char *dnsnet_store_path(void) { return g.store_path.c_str(); }
const char *dnsnet_chain_path(void) { return g.chain_path.c_str(); }
const char *dnsnet_conf_path(void) { return g.conf_path.c_str(); }
int dnsnet_test_view(void) { return g.conf.test_view[0] != 0; }
void dnsnet_conf_get(dnsnet_conf *out) { *out = g.conf; }

void dnsnet_status(dnsnet_status_t *out) {
  std::lock_guard<std::mutex> hold(g.lock);
  *out = g.st;
  // The running flags live in atomics outside g.st, so they are filled into the caller's copy
  // here.
  out->mesh_running = g.mesh_running.load();
  out->resolver_running = g.res_running.load();
  out->queue_len = g.qlen;
}

// Returns 1 when the change is queued, not when it is applied; the outcome appears later in
// last_publish. An offline engine is noted in the status texts, while a full queue, a null name or
// one over 63 characters just returns 0.
static int enqueue(const char *name, const zone_rec *rec, int clear) {
  std::lock_guard<std::mutex> hold(g.lock);
  if (!g.mesh_running.load()) {
    snprintf(g.st.last_publish, sizeof g.st.last_publish, "publish DROPPED (engine offline: %s)", g.st.state[0] ? g.st.state : "not started");
    snprintf(g.st.last_refusal, sizeof g.st.last_refusal, "dns engine offline");
    return 0;
  }
  if (g.qlen >= DNSNET_QUEUE || !name || strlen(name) > 63) return 0;
  pub_entry &e = g.queue[g.qlen++];
  // A slot can still hold bytes of an earlier entry, and a clear passes no record to overwrite
  // them.
  memset(&e, 0, sizeof e);
  snprintf(e.name, sizeof e.name, "%s", name);
  if (rec) e.rec = *rec;
  e.clear = clear;
  g.st.queue_len = g.qlen;
  g.enq_seq++;
  return 1;
}

// A null record is refused here; enqueue would store it as an empty record, which the mesh thread
// takes for a delete.
int dnsnet_publish(const char *name, const zone_rec *rec) { return rec ? enqueue(name, rec, 0) : 0; }
int dnsnet_publish_clear(const char *name) { return enqueue(name, nullptr, 1); }

static int tlsa_rec(const char *host, const uint8_t *spki, zone_rec *r, std::string *name) {
  const char *dot = strrchr(host, '.');
  memset(r, 0, sizeof *r);
  *name = dot ? dot + 1 : host;
  if (dot) snprintf(r->label, sizeof r->label, "_443._tcp.%.*s", (int)(dot - host), host);
  else snprintf(r->label, sizeof r->label, "_443._tcp");
  r->type = ZONE_T_TLSA;
  r->ttl = 3600;
  if (spki) {
    // The TLSA header bytes: usage 3 (the server's own certificate), selector 1 (its public key),
    // matching type 1 (SHA-256). With the 32-byte hash that makes 35 bytes.
    r->rdata[0] = 3, r->rdata[1] = 1, r->rdata[2] = 1;
    memcpy(r->rdata + 3, spki, 32);
    r->rdata_len = 35;
  }
  return 1;
}

int dnsnet_publish_tlsa(const char *host, const uint8_t spki_sha256[32]) {
  zone_rec r;
  std::string name;
  tlsa_rec(host, spki_sha256, &r, &name);
  return dnsnet_publish(name.c_str(), &r);
}

// Builds the same label and type as the publish but leaves the rdata empty, which turns the entry
// into a delete.
int dnsnet_unpublish_tlsa(const char *host) {
  zone_rec r;
  std::string name;
  tlsa_rec(host, nullptr, &r, &name);
  return dnsnet_publish(name.c_str(), &r);
}

// Null before dnsnet_boot has set the path or when the open fails; a failed open is tried again on
// the next call.
static sp_state *iface_store(void) {
  if (!g.iface_store && !g.store_path.empty()) g.iface_store = dns_state_open(g.store_path.c_str());
  return g.iface_store;
}

// -1 means there is no store to read, 0 that nothing was found for the name.
int dnsnet_zone(const char *name, zone_set *out) {
  if (g.store_path.empty() || !iface_store()) return -1;
  /* What is stored, as the owner sees it; serving asks the chain. */
  if (!dns_state_zone(g.iface_store, nullptr, name, out)) out->count = 0;
  return out->count;
}

int64_t dnsnet_zone_bytes(const char *name) {
  if (g.store_path.empty() || !iface_store()) return -1;
  return sp_state_sum(g.iface_store, name);
}

// On 0 the output buffer is left untouched.
int dnsnet_zone_digest(const char *name, uint8_t out32[32]) {
  if (g.store_path.empty() || !iface_store()) return 0;
  dns_state_digest(g.iface_store, name, out32);
  return 1;
}

// Replaces the whole list; null or "" empties it. Bad entries are skipped while good ones are
// kept, and the result is 0 if any was bad. Empty items, as in "a:1,,b:2" or after a trailing
// comma, are not errors. net_main reads the list once before serving, so a later change waits for
// the next start.
int dnsnet_set_peers(const char *list) {
  g.conf.npeers = 0;
  std::string s = list ? list : "";
  size_t p = 0;
  int bad = 0;
  while (p <= s.size() && !s.empty()) {
    size_t c = s.find(',', p);
    std::string one = s.substr(p, c == std::string::npos ? std::string::npos : c - p);
    if (!one.empty() && !add_peer(&g.conf, one.c_str())) bad++;
    if (c == std::string::npos) break;
    p = c + 1;
  }
  return bad == 0;
}

// Entries are handled in order, so a caller can note this number after publishing and wait until
// dnsnet_publish_done reaches it. That shows the change was processed, not that it was accepted.
int64_t dnsnet_publish_queued(void) {
  std::lock_guard<std::mutex> hold(g.lock);
  return g.enq_seq;
}

int64_t dnsnet_publish_done(void) { return g.done_seq.load(); }
