/*
** lumanet-chaingen: regtest chains for tests, benchmarks and the demo.
**
**   lumanet-chaingen gen DIR SEED TXS [--gaps] [--pad N] [--fork H S]
**   lumanet-chaingen serve DIR [PORT] [--bind ADDR] [--tip-inv] [--bare]
**   lumanet-chaingen pay DIR HASH160 COINS [--mature]
**
** gen writes DIR/NNNNNN.blk (raw blocks from the regtest genesis at height
** 0, linked by previous hash, real signed transactions of sixteen secp256k1
** keys carrying the scenario generator's name actions) and
** DIR/manifest.txt: what folding the chain must give (its digests and every
** name's row). --gaps puts runs of empty blocks between blocks with actions;
** --pad N fills every block with plain payments up to N transactions;
** --fork H S draws differently from height H on (seed mixed with S), giving
** a branch of the chain generated with the same seed.
**
** serve answers as a full-history (archive) peer for the chain in DIR on
** ADDR:PORT (default 127.0.0.1 and the regtest port; 0 lets the kernel choose,
** and the line "serving ... on ADDR:PORT" tells which): version and verack,
** ping, getaddr, getblocks, getheaders and getdata. It runs until killed.
** It greets like widely deployed full nodes: once the handshake is done it
** sends sendheaders, sendcmpct (versions 2 and 1), a ping whose pong it
** expects within a minute (else it drops the peer), feefilter, an unasked
** addr and an inv of its tip; --bare leaves the greeting out.
** --agent TEXT announces TEXT as the peer's agent (any bytes a command line
** can carry, for clients that must show what peers say about themselves).
** --tip-inv answers getblocks the way widely deployed full nodes do: after
** it has sent the last block of a full (500-entry) inventory, it sends an
** unasked one-entry inv naming its own tip, to prompt the next getblocks;
** and it announces a block at most once on a connection.
**
** serve ... --mine-mempool also takes transactions: an announced one is
** fetched, checked by the node's own relay policy (refused with "reject"
** code 0x40 and the policy's reason) and then against the outputs it
** spends, as a full node checks them before it pools anything. The peer
** keeps the unspent outputs of the chain it serves (every block in DIR,
** every block it mines) and what its pool spends and creates, so a child
** of a pooled parent is taken, while
**   an outpoint another pooled transaction spends: 0x12 "txn-mempool-conflict",
**   an output of a known transaction that is spent (or never existed):
**     0x12 "bad-txns-inputs-spent",
**   an output of a transaction neither on the chain nor pooled:
**     0x10 "bad-txns-inputs-missingorspent",
** each reject carrying the refused txid, with "chaingen: refused tx: REASON"
** on stderr. Coinbase outputs are spendable at once: maturity is the relay
** policy's call. A transaction the chain already holds is ignored. About a
** second after the last arrival the pool is mined, in arrival order, into
** a new block on the tip (regtest: no proof of work), written to DIR and
** announced to every connection. SIGUSR1 then reorganises the tip: the
** newest block is replaced by a heavier branch of two blocks that carry
** none of its transactions (they are forgotten, so an announcement of one
** of them is fetched again): their outputs vanish and the outputs they
** spent are unspent again, pooled transactions spending a vanished output
** leave the pool ("chaingen: evicted pooled tx TXID"), and the line
** "chaingen: reorganised at height H, dropped N txs" tells when it is done.
**
** pay appends to the chain in DIR a block whose coinbase pays COINS to the
** key hash HASH160 (40 hex digits), and with --mature as many blocks again
** (paying nobody) as a coinbase output needs before it can be spent: how a
** local network funds a wallet. The manifest still describes the generated
** part; pay prints "paid_height H" and "height H" (the new tip).
*/
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <array>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/bytes.h"
#include "core/chain.h"
#include "core/sha256.h"
#include "indexer/net.h"
#include "indexer/node.h"
#include "indexer/coins.h"
#include "indexer/db.h"
#include "core/fileio.h"
#include "indexer/mempool.h"
#include "core/win_compat.h"
#include "names/digest.h"
#include "names/gen/gen.h"
#include "names/gen/gen_real.h"
#include "names/state.h"

static const char USAGE[] =
    "usage: lumanet-chaingen gen <dir> <seed> <txs> [--gaps] [--pad <txs-per-block>] [--fork <height> <seed>]\n"
    "       lumanet-chaingen serve <dir> [port] [--bind <addr>] [--tip-inv] [--mine-mempool] [--bare]\n"
    "                                [--agent <text>]\n"
    "       lumanet-chaingen pay <dir> <hash160> <coins> [--mature]\n";

/* ---- gen ---------------------------------------------------------------------- */

struct writer {
  std::string dir;
  int64_t blocks = 0;
};

static int write_block(void *ctx, int64_t height, const uint8_t *raw, size_t len) {
  auto *w = (writer *)ctx;
  char path[4096];
  snprintf(path, sizeof path, "%s/%06lld.blk", w->dir.c_str(), (long long)height);
  std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "wb"), fclose);
  if (!f || fwrite(raw, 1, len, f.get()) != len) {
    fprintf(stderr, "chaingen: cannot write %s: %s\n", path, strerror(errno));
    return 0;
  }
  w->blocks = height + 1;
  return 1;
}

static int write_manifest(const writer &w, sm_state *s, uint64_t seed, uint64_t txs) {
  std::string path = w.dir + "/manifest.txt";
  std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path.c_str(), "w"), fclose);
  if (!f) {
    fprintf(stderr, "chaingen: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return 0;
  }
  uint8_t d[32], e[32];
  char dh[65], eh[65];
  sm_state_digest(s, d);
  sm_state_ecmh(s, e);
  idx_bytes_to_hex(d, 32, dh);
  idx_bytes_to_hex(e, 32, eh);
  fprintf(f.get(), "seed %" PRIu64 "\ntxs %" PRIu64 "\nblocks %lld\nheight %lld\nstate_digest %s\nstate_ecmh %s\n",
          seed, txs, (long long)w.blocks, (long long)(w.blocks - 1), dh, eh);
  for (int i = 0; i < SM_N_COUNTERS; i++)
    fprintf(f.get(), "counter %s %" PRIu64 "\n", SM_COUNTER_NAMES[i], s->counters[i]);
  for (const sm_row &r : s->rows) {
    char owner[41];
    idx_bytes_to_hex(r.owner, 20, owner);
    fprintf(f.get(), "name %.*s owner %s type %u st %d lease %lld\n", r.name_len, r.name, owner,
            (unsigned)r.owner_type, r.st, (long long)r.lease_expiry);
  }
  return 1;
}

static int cmd_gen(int argc, char **argv) {
  if (argc < 5) {
    fputs(USAGE, stderr);
    return 2;
  }
  writer w;
  w.dir = argv[2];
  uint64_t seed = strtoull(argv[3], nullptr, 0), txs = strtoull(argv[4], nullptr, 0);
  sm_chain_opts opts;
  for (int i = 5; i < argc; i++) {
    if (strcmp(argv[i], "--gaps") == 0) opts.gaps = 1;
    else if (strcmp(argv[i], "--pad") == 0 && i + 1 < argc) opts.pad_to = strtoull(argv[++i], nullptr, 0);
    else if (strcmp(argv[i], "--fork") == 0 && i + 2 < argc) {
      opts.fork_height = strtoll(argv[++i], nullptr, 0);
      opts.fork_seed = strtoull(argv[++i], nullptr, 0);
    } else {
      fputs(USAGE, stderr);
      return 2;
    }
  }
  if (mkdir(w.dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "chaingen: cannot create %s: %s\n", w.dir.c_str(), strerror(errno));
    return 1;
  }
  sm_state *expected = nullptr;
  if (!sm_generate_chain(seed, txs, opts, write_block, &w, &expected) && txs) {
    sm_free(expected);
    return 1;
  }
  int ok = write_manifest(w, expected, seed, txs);
  sm_free(expected);
  if (!ok) return 1;
  printf("chaingen: %lld blocks, %" PRIu64 " transactions in %s\n", (long long)w.blocks, txs, w.dir.c_str());
  return 0;
}

/* ---- serve -------------------------------------------------------------------- */

enum { INV_BATCH = 500, HEADERS_BATCH = 2000, MAX_BUFFER = NET_MAX_PAYLOAD + NET_HEADER_SIZE };

struct chain_store {
  std::vector<std::vector<uint8_t>> blocks;        /* by height */
  std::vector<std::array<uint8_t, 32>> hashes;
  std::map<std::array<uint8_t, 32>, int64_t> height_of;
};

static int load_chain(const std::string &dir, chain_store *c) {
  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
  if (!d) return 0;
  std::vector<std::string> files;
  for (dirent *e; (e = readdir(d.get()));) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.substr(n.size() - 4) == ".blk") files.push_back(n);
  }
  std::sort(files.begin(), files.end());
  for (const std::string &f : files) {
    size_t len = 0;
    std::unique_ptr<uint8_t, void (*)(void *)> raw(read_file((dir + "/" + f).c_str(), &len), free);
    if (!raw || len < 80) return 0;
    std::array<uint8_t, 32> h;
    idx_sha256d(raw.get(), 80, h.data());
    c->height_of[h] = (int64_t)c->blocks.size();
    c->hashes.push_back(h);
    c->blocks.emplace_back(raw.get(), raw.get() + len);
  }
  return !c->blocks.empty();
}

struct peer_conn {
  int fd = -1;
  std::vector<uint8_t> buf;
  /* --tip-inv: the last hash of the last full inventory sent; once that
  ** block is sent, the tip is announced. */
  bool has_continue = false;
  std::array<uint8_t, 32> continue_hash{};
  /* --tip-inv: hashes already announced on this connection, never announced
  ** again (such nodes filter the inventory they know the peer has seen). */
  std::set<std::array<uint8_t, 32>> announced;
  /* The greeting's ping: its nonce and when it left (0: none waiting). */
  uint64_t ping_nonce = 0;
  int64_t ping_sent_ms = 0;
};

static bool g_tip_inv = false;
static bool g_bare = false;
static uint16_t g_port = 0;
/* How long a greeting's pong may take before the peer is dropped. */
static const int64_t PONG_WAIT_MS = 60000;

/* Height after the first locator hash we hold (0 when we hold none). */
static int64_t locator_start(const chain_store &c, const uint8_t *p, size_t len) {
  cur k = cur_make(p, len);
  cur_u32(&k);
  uint64_t n = cur_varint(&k);
  for (uint64_t i = 0; i < n && !k.err; i++) {
    std::array<uint8_t, 32> h;
    if (!cur_copy(&k, h.data(), 32)) break;
    auto it = c.height_of.find(h);
    if (it != c.height_of.end()) return it->second + 1;
  }
  return 0;
}

/* ---- the mining archive peer (--mine-mempool) ---------------------------------- */

struct mine_state {
  int on = 0;
  std::string dir;
  int64_t last_tx_ms = 0; /* arrival of the newest pooled transaction; 0 when none waits */
  std::map<std::array<uint8_t, 32>, std::vector<uint8_t>> mined; /* answered after mining too */
  std::vector<std::array<uint8_t, 32>> tip_txids;                /* what the newest block carries */
};
static volatile sig_atomic_t g_reorg = 0;
static void on_reorg_signal(int) { g_reorg = 1; }
static mine_state g_mine;

/* Outpoints (previous txid in internal order, then the index little-endian)
** and txids as hash keys; their leading bytes are already uniform. */
typedef std::array<uint8_t, 36> outpoint_key;
typedef std::array<uint8_t, 32> txid_key;
struct key_hash {
  template <size_t N>
  size_t operator()(const std::array<uint8_t, N> &k) const {
    uint64_t h;
    memcpy(&h, k.data(), 8);
    return (size_t)(h ^ (N > 32 ? get_le32(k.data() + 32) * 0x9e3779b97f4a7c15ull : 0));
  }
};

/* What a full node knows of outputs before it pools a transaction: the
** served chain's unspent outputs and every txid on it (an output can then
** be told spent from never seen), and the pool's own spends and outputs. */
struct coin_view {
  std::unordered_set<outpoint_key, key_hash> chain_unspent;
  std::unordered_set<txid_key, key_hash> chain_txids;
  std::unordered_set<outpoint_key, key_hash> pool_spent, pool_outs;
  std::unordered_set<txid_key, key_hash> pool_txids;
};
static coin_view g_view;

static outpoint_key outpoint_at(const uint8_t txid[32], uint32_t index) {
  outpoint_key k;
  memcpy(k.data(), txid, 32);
  put_le32(k.data() + 32, index);
  return k;
}

static txid_key txid_of(const uint8_t txid[32]) {
  txid_key k;
  memcpy(k.data(), txid, 32);
  return k;
}

/* OP_RETURN outputs never enter the set: nothing can spend them. */
static bool spendable(const idx_txout &o) { return !(o.script_len > 0 && o.script[0] == 0x6a); }

/* One transaction's spends as outpoints. */
static std::vector<outpoint_key> spends_of(const idx_tx *tx) {
  std::vector<outpoint_key> ins;
  for (int32_t i = 0; i < tx->n_inputs; i++)
    ins.push_back(outpoint_at(tx->inputs[i].prev_txid, (uint32_t)tx->inputs[i].prev_index));
  return ins;
}

static void view_block_tx(void *, const idx_tx *tx, uint32_t index) {
  if (index > 0)
    for (const outpoint_key &op : spends_of(tx)) g_view.chain_unspent.erase(op);
  for (int32_t i = 0; i < tx->n_outputs; i++)
    if (spendable(tx->outputs[i])) g_view.chain_unspent.insert(outpoint_at(tx->txid, (uint32_t)i));
  g_view.chain_txids.insert(txid_of(tx->txid));
}

static void view_apply_block(const std::vector<uint8_t> &raw) {
  idx_block_info info;
  idx_parse_block(raw.data(), raw.size(), &info, view_block_tx, nullptr);
}

/* Takes a block off the view: its transactions' outputs vanish and what
** they spent is unspent again, newest first (a child in the same block
** gives its parent's output back before the parent takes it away). */
struct undo_tx {
  txid_key txid;
  int32_t n_outputs;
  std::vector<outpoint_key> spends;
};
static void collect_undo(void *ctx, const idx_tx *tx, uint32_t index) {
  auto *all = (std::vector<undo_tx> *)ctx;
  all->push_back({txid_of(tx->txid), tx->n_outputs, index > 0 ? spends_of(tx) : std::vector<outpoint_key>()});
}
static void view_undo_block(const std::vector<uint8_t> &raw) {
  std::vector<undo_tx> txs;
  idx_block_info info;
  idx_parse_block(raw.data(), raw.size(), &info, collect_undo, &txs);
  for (auto t = txs.rbegin(); t != txs.rend(); ++t) {
    for (int32_t i = 0; i < t->n_outputs; i++) g_view.chain_unspent.erase(outpoint_at(t->txid.data(), (uint32_t)i));
    g_view.chain_txids.erase(t->txid);
    for (const outpoint_key &op : t->spends) g_view.chain_unspent.insert(op);
  }
}

/* 1 when every input of tx is an unspent output of the chain or of the
** pool; else 0 with the reject code and reason a full node sends. */
static int view_admits(const idx_tx *tx, uint8_t *code, char *why, size_t cap) {
  /* an outpoint named twice by one transaction the relay policy refused already */
  std::vector<outpoint_key> ins = spends_of(tx);
  for (const outpoint_key &op : ins)
    if (g_view.pool_spent.count(op)) {
      *code = 0x12;
      snprintf(why, cap, "txn-mempool-conflict");
      return 0;
    }
  for (const outpoint_key &op : ins) {
    if (g_view.chain_unspent.count(op) || g_view.pool_outs.count(op)) continue;
    txid_key prev;
    memcpy(prev.data(), op.data(), 32);
    int known = g_view.chain_txids.count(prev) || g_view.pool_txids.count(prev);
    *code = known ? 0x12 : 0x10;
    snprintf(why, cap, "%s", known ? "bad-txns-inputs-spent" : "bad-txns-inputs-missingorspent");
    return 0;
  }
  return 1;
}

static void view_pool_add(const idx_tx *tx) {
  for (const outpoint_key &op : spends_of(tx)) {
    g_view.pool_spent.insert(op);
    g_view.pool_outs.erase(op);
  }
  for (int32_t i = 0; i < tx->n_outputs; i++)
    if (spendable(tx->outputs[i])) g_view.pool_outs.insert(outpoint_at(tx->txid, (uint32_t)i));
  g_view.pool_txids.insert(txid_of(tx->txid));
}

static int64_t mine_now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct pooled {
  uint64_t seq;
  std::vector<uint8_t> raw;
};

static void collect_pooled(void *ctx, const mempool_entry *e, const uint8_t *raw, size_t len) {
  ((std::vector<pooled> *)ctx)->push_back({e->seq, std::vector<uint8_t>(raw, raw + len)});
}

/* The pool in arrival order: a parent before the child spending its change. */
static std::vector<pooled> pool_in_order() {
  std::vector<pooled> pool;
  mempool_scan(collect_pooled, &pool);
  std::sort(pool.begin(), pool.end(), [](const pooled &a, const pooled &b) { return a.seq < b.seq; });
  return pool;
}

/* The pool's side of the view again from what the pool holds, after the
** chain under it changed: an entry whose input is gone leaves the pool
** (and so does every entry after it that spent its outputs). */
static void view_pool_rebuild() {
  g_view.pool_spent.clear();
  g_view.pool_outs.clear();
  g_view.pool_txids.clear();
  for (const pooled &t : pool_in_order()) {
    idx_tx tx;
    uint8_t code;
    char why[64] = "malformed tx", hex[65];
    if (idx_tx_parse(t.raw.data(), t.raw.size(), &tx) && view_admits(&tx, &code, why, sizeof why)) {
      view_pool_add(&tx);
      continue;
    }
    idx_sha256d(t.raw.data(), t.raw.size(), tx.txid);
    mempool_on_confirmed_tx(tx.txid, nullptr);
    idx_hash_to_hex(tx.txid, hex);
    fprintf(stderr, "chaingen: evicted pooled tx %s: %s\n", hex, why);
  }
}

/* The transaction messages; 1 when the frame was one of them. */
static int mine_frame(const idx_coin *coin, peer_conn *pc, const net_header &h, const uint8_t *p, size_t len) {
  auto send = [&](const char *cmd, const std::vector<uint8_t> &body) {
    net_send(pc->fd, coin->magic, cmd, body.empty() ? nullptr : body.data(), body.size());
  };
  cur k = cur_make(p, len);
  if (strcmp(h.command, "inv") == 0 || strcmp(h.command, "getdata") == 0) {
    int is_inv = h.command[0] == 'i';
    uint64_t n = cur_varint(&k);
    std::vector<uint8_t> want;
    uint64_t n_want = 0;
    int any_tx = 0;
    for (uint64_t i = 0; i < n && i < 50000 && !k.err; i++) {
      uint32_t type = cur_u32(&k);
      std::array<uint8_t, 32> id;
      if (!cur_copy(&k, id.data(), 32)) break;
      if (type != NET_INV_TX) continue;
      any_tx = 1;
      if (is_inv) {
        if (mempool_has(id.data()) || g_view.chain_txids.count(id)) continue;
        vec_le32(&want, NET_INV_TX);
        vec_bytes(&want, id.data(), 32);
        n_want++;
        continue;
      }
      size_t tl = 0;
      uint8_t *raw = mempool_get_copy(id.data(), &tl);
      if (raw) {
        send("tx", std::vector<uint8_t>(raw, raw + tl));
        free(raw);
      } else if (g_mine.mined.count(id)) {
        send("tx", g_mine.mined[id]);
      } else {
        std::vector<uint8_t> nf;
        vec_cs(&nf, 1);
        vec_le32(&nf, NET_INV_TX);
        vec_bytes(&nf, id.data(), 32);
        send("notfound", nf);
      }
    }
    if (is_inv && n_want) {
      std::vector<uint8_t> body;
      vec_cs(&body, n_want);
      vec_bytes(&body, want.data(), want.size());
      send("getdata", body);
    }
    return any_tx;
  }
  if (strcmp(h.command, "tx") != 0) return 0;
  uint8_t txid[32];
  char why[160] = "";
  /* A transaction the chain holds (one sent again after it was mined: a
  ** wallet announcing what it still believes in flight) is known, not new. */
  idx_sha256d(p, len, txid);
  std::array<uint8_t, 32> known;
  memcpy(known.data(), txid, 32);
  if (g_view.chain_txids.count(known)) return 1;
  /* The relay policy first, then the outputs the inputs name, as a full
  ** node orders its checks. */
  idx_tx tx;
  uint8_t code = 0x40;
  int ok = 0, before = mempool_count();
  if (!txcheck_stateless_tx(p, len, &tx, why, sizeof why) || !tx.raw) {
    if (!why[0]) snprintf(why, sizeof why, "malformed tx");
  } else if (mempool_has(txid)) {
    snprintf(why, sizeof why, "already in pool");
  } else if (view_admits(&tx, &code, why, sizeof why)) {
    ok = mempool_accept(p, len, txid, why, sizeof why);
  }
  if (ok) {
    view_pool_add(&tx);
    /* a full pool made room by evicting its oldest entries */
    if (mempool_count() != before + 1) view_pool_rebuild();
    g_mine.last_tx_ms = mine_now_ms();
    char hex[65];
    idx_hash_to_hex(txid, hex);
    printf("chaingen: pooled tx %s\n", hex);
    fflush(stdout);
    return 1;
  }
  std::vector<uint8_t> rej;
  vec_sized(&rej, "tx", 2);
  vec_u8(&rej, code);
  vec_sized(&rej, why, strlen(why));
  idx_sha256d(p, len, txid);
  vec_bytes(&rej, txid, 32);
  send("reject", rej);
  fprintf(stderr, "chaingen: refused tx: %s\n", why);
  return 1;
}

/* Puts a block of `txs` (after a coinbase to `payee`) on the tip, writes it
** and announces it to every connection; 0 when it cannot be written. */
static int append_block(chain_store *c, const idx_coin *coin, std::vector<peer_conn> *conns, uint8_t payee_tag,
                        const std::vector<std::vector<uint8_t>> &body) {
  const std::vector<uint8_t> &tip = c->blocks.back();
  int64_t height = (int64_t)c->blocks.size();
  uint32_t time = get_le32(tip.data() + 68) + 60, bits = get_le32(tip.data() + 72);
  std::vector<std::vector<uint8_t>> txs(1);
  uint8_t payee[20] = {0};
  payee[0] = payee_tag;
  sm_real_coinbase(height, 1000000000000ULL, payee, &txs[0]);
  txs.insert(txs.end(), body.begin(), body.end());
  std::vector<uint8_t> raw;
  std::array<uint8_t, 32> hash;
  sm_real_block(c->hashes.back().data(), time, bits, txs, &raw, hash.data());
  writer w{g_mine.dir, 0};
  if (!write_block(&w, height, raw.data(), raw.size())) return 0;
  c->height_of[hash] = height;
  c->hashes.push_back(hash);
  c->blocks.push_back(raw);
  view_apply_block(raw);
  std::vector<uint8_t> inv;
  vec_cs(&inv, 1);
  vec_le32(&inv, NET_INV_BLOCK);
  vec_bytes(&inv, hash.data(), 32);
  for (const peer_conn &pc : *conns)
    if (pc.fd >= 0) net_send(pc.fd, coin->magic, "inv", inv.data(), inv.size());
  return 1;
}

/* Mines the pool into a block on the tip once arrivals have paused. */
static void mine_tick(chain_store *c, const idx_coin *coin, std::vector<peer_conn> *conns) {
  if (!g_mine.last_tx_ms || mine_now_ms() - g_mine.last_tx_ms < 1000) return;
  g_mine.last_tx_ms = 0;
  std::vector<pooled> pool = pool_in_order();
  if (pool.empty()) return;
  std::vector<std::vector<uint8_t>> txs;
  for (pooled &t : pool) txs.push_back(t.raw);
  if (!append_block(c, coin, conns, 0, txs)) return;
  g_mine.tip_txids.clear();
  for (const std::vector<uint8_t> &t : txs) {
    std::array<uint8_t, 32> id;
    idx_sha256d(t.data(), t.size(), id.data());
    g_mine.mined[id] = t;
    g_mine.tip_txids.push_back(id);
    mempool_on_confirmed_tx(id.data(), nullptr);
  }
  view_pool_rebuild();
  printf("chaingen: mined block %lld with %zu txs\n", (long long)c->blocks.size() - 1, txs.size());
  fflush(stdout);
}

/* Replaces the newest block by two empty ones (a heavier branch without its
** transactions), as a network reorganisation would drop them. */
static void mine_reorg(chain_store *c, const idx_coin *coin, std::vector<peer_conn> *conns) {
  if (c->blocks.size() < 2) return;
  int64_t height = (int64_t)c->blocks.size() - 1;
  view_undo_block(c->blocks.back());
  c->height_of.erase(c->hashes.back());
  c->hashes.pop_back();
  c->blocks.pop_back();
  for (const auto &id : g_mine.tip_txids) g_mine.mined.erase(id);
  size_t dropped = g_mine.tip_txids.size();
  g_mine.tip_txids.clear();
  int ok = append_block(c, coin, conns, 0xb1, {}) && append_block(c, coin, conns, 0xb2, {});
  view_pool_rebuild();
  if (!ok) return;
  printf("chaingen: reorganised at height %lld, dropped %zu txs\n", (long long)height, dropped);
  fflush(stdout);
}

/* What a full node sends once a peer's verack arrives: announcement
** preferences, a liveness ping, its fee floor, its own address and its tip. */
static void greet(const chain_store &c, const idx_coin *coin, peer_conn *pc) {
  auto send = [&](const char *cmd, const std::vector<uint8_t> &body) {
    net_send(pc->fd, coin->magic, cmd, body.empty() ? nullptr : body.data(), body.size());
  };
  send("sendheaders", {});
  for (uint64_t version : {2, 1}) {
    std::vector<uint8_t> cmpct = {0};
    vec_le64(&cmpct, version);
    send("sendcmpct", cmpct);
  }
  while (!pc->ping_nonce) getentropy(&pc->ping_nonce, sizeof pc->ping_nonce);
  pc->ping_sent_ms = mine_now_ms();
  std::vector<uint8_t> ping;
  vec_le64(&ping, pc->ping_nonce);
  send("ping", ping);
  std::vector<uint8_t> fee;
  vec_le64(&fee, 1000);
  send("feefilter", fee);
  uint8_t entry[NET_ADDR_ENTRY];
  size_t pos = 0;
  char self[32];
  snprintf(self, sizeof self, "127.0.0.1:%u", (unsigned)g_port);
  if (addr_entry(entry, &pos, sizeof entry, self, NET_SERVICE_ARCHIVE, (uint32_t)time(nullptr))) {
    std::vector<uint8_t> addr = {1};
    addr.insert(addr.end(), entry, entry + pos);
    send("addr", addr);
  }
  std::vector<uint8_t> tip = {1};
  vec_le32(&tip, NET_INV_BLOCK);
  vec_bytes(&tip, c.hashes.back().data(), 32);
  send("inv", tip);
}

static void serve_frame(const chain_store &c, const idx_coin *coin, peer_conn *pc, const net_header &h,
                        const uint8_t *p, size_t len) {
  if (g_mine.on && mine_frame(coin, pc, h, p, len)) return;
  std::vector<uint8_t> out;
  auto send = [&](const char *cmd, const std::vector<uint8_t> &body) {
    net_send(pc->fd, coin->magic, cmd, body.empty() ? nullptr : body.data(), body.size());
  };
  if (strcmp(h.command, "version") == 0) {
    net_version_payload(&out, NET_SERVICE_ARCHIVE, (int64_t)c.blocks.size() - 1);
    send("version", out);
    send("verack", {});
  } else if (strcmp(h.command, "verack") == 0) {
    if (!g_bare) greet(c, coin, pc);
  } else if (strcmp(h.command, "ping") == 0) {
    send("pong", std::vector<uint8_t>(p, p + len));
  } else if (strcmp(h.command, "pong") == 0) {
    if (len == 8 && pc->ping_nonce && get_le64(p) == pc->ping_nonce) pc->ping_sent_ms = 0;
  } else if (strcmp(h.command, "getaddr") == 0) {
    send("addr", {0});
  } else if (strcmp(h.command, "getblocks") == 0) {
    int64_t from = locator_start(c, p, len), to = std::min<int64_t>(from + INV_BATCH, (int64_t)c.blocks.size());
    std::vector<uint8_t> entries;
    uint64_t n = 0;
    for (int64_t i = from; i < to; i++) {
      if (g_tip_inv && !pc->announced.insert(c.hashes[i]).second) continue;
      vec_le32(&entries, NET_INV_BLOCK);
      vec_bytes(&entries, c.hashes[i].data(), 32);
      n++;
    }
    vec_cs(&out, n);
    vec_bytes(&out, entries.data(), entries.size());
    send("inv", out);
    if (g_tip_inv && to - from == INV_BATCH && to < (int64_t)c.blocks.size()) {
      pc->has_continue = true;
      pc->continue_hash = c.hashes[to - 1];
    }
  } else if (strcmp(h.command, "getheaders") == 0) {
    int64_t from = locator_start(c, p, len), to = std::min<int64_t>(from + HEADERS_BATCH, (int64_t)c.blocks.size());
    vec_cs(&out, (uint64_t)std::max<int64_t>(0, to - from));
    for (int64_t i = from; i < to; i++) {
      const std::vector<uint8_t> &b = c.blocks[i];
      size_t span = 80;
      if (get_le32(b.data()) & IDX_VERSION_AUXPOW) {
        cur k = cur_make(b.data() + 80, b.size() - 80);
        if (idx_skip_auxpow(&k)) span += k.off;
      }
      vec_bytes(&out, b.data(), span);
      vec_u8(&out, 0);
    }
    send("headers", out);
  } else if (strcmp(h.command, "getdata") == 0) {
    cur k = cur_make(p, len);
    uint64_t n = cur_varint(&k);
    std::vector<uint8_t> missing;
    uint64_t n_missing = 0;
    for (uint64_t i = 0; i < n && !k.err; i++) {
      uint32_t type = cur_u32(&k);
      std::array<uint8_t, 32> hash;
      if (!cur_copy(&k, hash.data(), 32)) break;
      auto it = c.height_of.find(hash);
      if (type == NET_INV_BLOCK && it != c.height_of.end()) {
        send("block", c.blocks[it->second]);
        if (pc->has_continue && hash == pc->continue_hash) {
          pc->has_continue = false;
          std::vector<uint8_t> tip = {1};
          vec_le32(&tip, NET_INV_BLOCK);
          vec_bytes(&tip, c.hashes.back().data(), 32);
          send("inv", tip);
        }
      } else {
        vec_le32(&missing, type);
        vec_bytes(&missing, hash.data(), 32);
        n_missing++;
      }
    }
    if (n_missing) {
      vec_cs(&out, n_missing);
      vec_bytes(&out, missing.data(), missing.size());
      send("notfound", out);
    }
  }
}

/* Handles every complete frame in the buffer; 0 to drop the connection. */
static int drain(const chain_store &c, const idx_coin *coin, peer_conn *pc) {
  size_t off = 0;
  net_frame f;
  long k;
  while ((k = net_frame_split(pc->buf.data() + off, pc->buf.size() - off, coin->magic, NET_MAX_PAYLOAD, &f)) > 0) {
    off += (size_t)k;
    if (!f.sum_ok) continue;
    net_header h = {};
    memcpy(h.command, f.command, sizeof h.command);
    h.length = f.len;
    serve_frame(c, coin, pc, h, f.payload, f.len);
  }
  if (k < 0) return 0;
  pc->buf.erase(pc->buf.begin(), pc->buf.begin() + (long)off);
  return 1;
}

static int cmd_serve(int argc, char **argv) {
  if (argc < 3) {
    fputs(USAGE, stderr);
    return 2;
  }
  const idx_coin *coin = idx_coin_find("regtest");
  uint16_t port = coin->port;
  const char *bind_addr = "127.0.0.1";
  for (int i = 3; i < argc; i++) {
    if (strcmp(argv[i], "--bind") == 0 && i + 1 < argc) bind_addr = argv[++i];
    else if (strcmp(argv[i], "--tip-inv") == 0) g_tip_inv = true;
    else if (strcmp(argv[i], "--mine-mempool") == 0) g_mine.on = 1;
    else if (strcmp(argv[i], "--bare") == 0) g_bare = true;
    else if (strcmp(argv[i], "--agent") == 0 && i + 1 < argc) idx_sync_agent = argv[++i];
    else port = (uint16_t)atoi(argv[i]);
  }
  chain_store c;
  if (!load_chain(argv[2], &c)) {
    fprintf(stderr, "chaingen: no blocks in %s\n", argv[2]);
    return 1;
  }
  g_mine.dir = argv[2];
  if (g_mine.on)
    for (const std::vector<uint8_t> &b : c.blocks) view_apply_block(b);
  int l = dnet_socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  dnet_setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, bind_addr, &a.sin_addr) != 1 || bind(l, (sockaddr *)&a, sizeof a) != 0 || listen(l, 16) != 0) {
    fprintf(stderr, "chaingen: cannot listen on %s:%u: %s\n", bind_addr, (unsigned)port, strerror(errno));
    return 1;
  }
  socklen_t alen = sizeof a;
  getsockname(l, (sockaddr *)&a, &alen); /* port 0: the kernel's choice */
  g_port = ntohs(a.sin_port);
  printf("chaingen: serving %zu blocks (tip %zu) on %s:%u\n", c.blocks.size(), c.blocks.size() - 1, bind_addr,
         (unsigned)g_port);
  fflush(stdout);
  std::vector<peer_conn> conns;
  if (g_mine.on) signal(SIGUSR1, on_reorg_signal);
  for (;;) {
    if (g_reorg) {
      g_reorg = 0;
      mine_reorg(&c, coin, &conns);
    }
    std::vector<pollfd> fds = {{l, POLLIN, 0}};
    for (const peer_conn &pc : conns) fds.push_back({pc.fd, POLLIN, 0});
    if (dnet_poll(fds.data(), fds.size(), 1000) < 0) continue;
    if (fds[0].revents & POLLIN) {
      int s = dnet_accept(l, nullptr, nullptr);
      if (s >= 0) {
        peer_conn pc;
        pc.fd = s;
        conns.push_back(std::move(pc));
      }
    }
    for (size_t i = 1; i < fds.size(); i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      peer_conn &pc = conns[i - 1];
      uint8_t tmp[65536];
      long n = dnet_read(pc.fd, tmp, sizeof tmp);
      if (n > 0) pc.buf.insert(pc.buf.end(), tmp, tmp + n);
      if (n <= 0 || pc.buf.size() > MAX_BUFFER || !drain(c, coin, &pc)) {
        dnet_close(pc.fd);
        pc.fd = -1;
      }
    }
    for (peer_conn &pc : conns)
      if (pc.fd >= 0 && pc.ping_sent_ms && mine_now_ms() - pc.ping_sent_ms > PONG_WAIT_MS) {
        fprintf(stderr, "chaingen: no pong within %lld s \xe2\x80\x94 dropping peer\n", (long long)(PONG_WAIT_MS / 1000));
        dnet_close(pc.fd);
        pc.fd = -1;
      }
    conns.erase(std::remove_if(conns.begin(), conns.end(), [](const peer_conn &pc) { return pc.fd < 0; }),
                conns.end());
    if (g_mine.on) mine_tick(&c, coin, &conns);
  }
}

/* ---- pay ---------------------------------------------------------------------- */

static int cmd_pay(int argc, char **argv) {
  uint8_t payee[20], nobody[20] = {0};
  size_t n = 0;
  char *end = nullptr;
  double coins = argc >= 5 ? strtod(argv[4], &end) : 0;
  bool mature = argc == 6 && strcmp(argv[5], "--mature") == 0;
  if (argc < 5 || argc > 6 || (argc == 6 && !mature) || strlen(argv[3]) != 40 ||
      !idx_hex_to_bytes(argv[3], payee, 20, &n) || n != 20 || !*argv[4] || *end || coins <= 0 || coins > 1e7) {
    fputs(USAGE, stderr);
    return 2;
  }
  chain_store c;
  if (!load_chain(argv[2], &c)) {
    fprintf(stderr, "chaingen: no blocks in %s\n", argv[2]);
    return 1;
  }
  writer w{argv[2], 0};
  int64_t paid = (int64_t)c.blocks.size(), last = paid + (mature ? IDX_COINBASE_MATURITY : 0);
  for (int64_t h = paid; h <= last; h++) {
    const std::vector<uint8_t> &tip = c.blocks.back();
    std::vector<std::vector<uint8_t>> txs(1);
    uint64_t value = h == paid ? (uint64_t)(coins * 1e8 + 0.5) : 100000000ULL;
    sm_real_coinbase(h, value, h == paid ? payee : nobody, &txs[0]);
    std::vector<uint8_t> raw;
    std::array<uint8_t, 32> hash;
    sm_real_block(c.hashes.back().data(), get_le32(tip.data() + 68) + 60, get_le32(tip.data() + 72), txs, &raw,
                  hash.data());
    if (!write_block(&w, h, raw.data(), raw.size())) return 1;
    c.hashes.push_back(hash);
    c.blocks.push_back(raw);
  }
  printf("paid_height %lld\nheight %lld\n", (long long)paid, (long long)last);
  return 0;
}

int main(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "gen") == 0) return cmd_gen(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "pay") == 0) return cmd_pay(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "serve") == 0) return cmd_serve(argc, argv);
  fputs(USAGE, stderr);
  return 2;
}
