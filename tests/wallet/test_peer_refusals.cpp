/*
** The mining test peer (lumanet-chaingen serve --mine-mempool) refuses what
** a full node refuses before it pools a transaction: a second spend of an
** outpoint, pooled or confirmed, an output of a transaction nobody knows,
** the child of a parent a reorganisation took away. Every row reads the
** peer's verdict off the wire (its reject's code, reason and txid, or the
** pooled transaction handed back when asked for) and finds it in the
** peer's log. The same rows, where they need no reorganisation, run against
** litecoind in regtest, which must pool and mine exactly what the peer does.
*/
#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base58.h"
#include "core/bytes.h"
#include "core/chain.h"
#include "core/sha256.h"
#include "core/win_compat.h"
#include "indexer/coins.h"
#include "indexer/net.h"
#include "tests/support/chain_peer.h"
#include "tests/support/real_node.h"
#include "wallet/wallet.h"

namespace {

const int64_t COIN = 100000000;
const int64_t FEE = COIN / 10;

/* A key of our own, signing directly: no keyring, no index. */
struct signing_key {
  swl_ctx ctx;
  explicit signing_key(uint8_t last) {
    signer_req k;
    memset(&k, 0, sizeof k);
    k.privkey[31] = last;
    snprintf(k.coin, sizeof k.coin, "regtest");
    EXPECT_EQ(swl_ctx_init(&ctx, &k), 1);
  }
};

struct built {
  std::vector<uint8_t> raw;
  uint8_t txid[32];
  std::string hex() const { return hash_hex(txid); }
};

void p2pkh(const uint8_t h160[20], swl_txout *o) {
  const uint8_t head[] = {0x76, 0xa9, 0x14}, tail[] = {0x88, 0xac};
  memcpy(o->script, head, 3);
  memcpy(o->script + 3, h160, 20);
  memcpy(o->script + 23, tail, 2);
  o->script_len = 25;
}

/* The key spends prev:vout (worth value): `pay` to a bystander, the rest
** less the fee back to itself as output 1. */
built spend(const swl_ctx &k, const uint8_t prev[32], uint32_t vout, int64_t value, int64_t pay) {
  uint8_t bystander[20];
  memset(bystander, 0x42, 20);
  swl_coin in = {};
  memcpy(in.at.txid, prev, 32);
  in.at.vout = vout;
  in.value = value;
  memcpy(in.owner, k.h160, 20);
  std::unique_ptr<swl_txout[]> outs(new swl_txout[2]);
  outs[0].value = pay;
  p2pkh(bystander, &outs[0]);
  outs[1].value = value - pay - FEE;
  p2pkh(k.h160, &outs[1]);
  built b;
  uint8_t raw[SWL_RAW_CAP];
  size_t len = 0;
  EXPECT_EQ(swl_sign(&k, &in, 1, outs.get(), 2, raw, sizeof raw, &len), 1);
  b.raw.assign(raw, raw + len);
  idx_sha256d(raw, len, b.txid);
  return b;
}

/* The table's transactions on one chain, from one coin of the key worth
** 50 coins: T1 and T2 both spend it, C spends T1's change, U spends an
** output of a txid that exists nowhere. */
std::map<std::string, built> table_txs(const swl_ctx &k, const uint8_t coin[32]) {
  std::map<std::string, built> t;
  t["T1"] = spend(k, coin, 0, 50 * COIN, 10 * COIN);
  t["T2"] = spend(k, coin, 0, 50 * COIN, 20 * COIN);
  t["C"] = spend(k, t["T1"].txid, 1, 50 * COIN - 10 * COIN - FEE, 5 * COIN);
  uint8_t nobody[32];
  memset(nobody, 0x5a, 32);
  t["U"] = spend(k, nobody, 0, COIN, COIN / 2);
  return t;
}

/* The labels of a block's transactions after its coinbase, in block order. */
std::string block_labels(const std::vector<std::string> &txids, const std::map<std::string, built> &txs) {
  std::string out = "mined";
  for (size_t i = 1; i < txids.size(); i++) {
    std::string label = "?" + txids[i];
    for (const auto &kv : txs)
      if (kv.second.hex() == txids[i]) label = kv.first;
    out += " " + label;
  }
  return out;
}

/* One chain a row acts on: the peer or the real node. */
struct side {
  std::map<std::string, built> txs;
  /* The verdict on each of the labelled transactions, offered in order. */
  std::function<std::string(const std::vector<std::string> &)> offer;
  /* The next block's transactions (the peer mines by itself, the node when told). */
  std::function<std::string()> mine;
  std::function<std::string()> reorg;
};

enum { OFFER, MINE, REORG };
struct row {
  const char *what;
  int act;
  std::vector<std::string> labels;
  std::string want; /* the peer's answer; the node's is the same without reject codes and reasons */
  bool on_node;
};
const row ROWS[] = {
    {"a spend, a second spend of its outpoint while the first is pooled, a child of the first", OFFER,
     {"T1", "T2", "C"}, "T1 pooled, T2 refused 0x12 txn-mempool-conflict, C pooled", true},
    {"the pool is mined in arrival order, the parent before its child", MINE, {}, "mined T1 C", true},
    {"the second spend once the first is mined", OFFER, {"T2"}, "T2 refused 0x12 bad-txns-inputs-spent", true},
    {"an output of a transaction nobody knows", OFFER, {"U"}, "U refused 0x10 bad-txns-inputs-missingorspent", true},
    {"a reorganisation drops the block holding the spend and its child", REORG, {}, "dropped 2 txs", false},
    {"the child of the vanished parent", OFFER, {"C"}, "C refused 0x10 bad-txns-inputs-missingorspent", false},
    {"the spend sent again is pooled, its outpoint taken again, its child pooled", OFFER, {"T1", "T2", "C"},
     "T1 pooled, T2 refused 0x12 txn-mempool-conflict, C pooled", false},
    {"and mined again", MINE, {}, "mined T1 C", false},
};

/* The peer's answer as the node gives it: refusals without code and reason. */
std::string without_reasons(std::string want) {
  for (size_t at = 0; (at = want.find("refused 0x", at)) != std::string::npos; at += 7)
    want.erase(at + 7, std::min(want.find(',', at), want.size()) - (at + 7));
  return want;
}

/* Every run of 64 lower-case hex digits in text: the hashes a call printed. */
std::vector<std::string> hashes_in(const std::string &text) {
  std::vector<std::string> out;
  size_t run = 0;
  for (size_t i = 0; i <= text.size(); i++) {
    bool hex = i < text.size() && strchr("0123456789abcdef", text[i]) && text[i];
    if (hex) {
      run++;
      continue;
    }
    if (run == 64) out.push_back(text.substr(i - 64, 64));
    run = 0;
  }
  return out;
}

void run_rows(side &s, bool node) {
  for (const row &r : ROWS) {
    if (node && !r.on_node) continue;
    std::string got = r.act == OFFER ? s.offer(r.labels) : r.act == MINE ? s.mine() : s.reorg();
    /* litecoind 0.21 sends no "reject" at all (BIP61 is gone from it): what
    ** it pooled and mined is all there is to compare */
    std::string want = node ? without_reasons(r.want) : r.want;
    EXPECT_EQ(got, want) << r.what;
  }
}

/* ---- the peer, over the wire --------------------------------------------------- */

struct wire {
  int s = -1;
  const uint8_t *magic = idx_coin_find("regtest")->magic;
  explicit wire(uint16_t port) {
    s = net_connect("127.0.0.1", port);
    std::vector<uint8_t> v;
    net_version_payload(&v, 0, 0);
    net_send(s, magic, "version", v.data(), v.size());
    net_send(s, magic, "verack", nullptr, 0);
  }
  ~wire() {
    if (s >= 0) dnet_close(s);
  }
  /* The next message (answering pings); false when none came in time. */
  bool next(std::string *cmd, std::vector<uint8_t> *body) {
    for (;;) {
      net_header h;
      uint8_t *p = nullptr;
      uint32_t n = 0;
      int r = net_recv(s, magic, &h, &p, &n, 10000);
      if (r == NET_BAD_CHECKSUM) continue;
      if (r <= 0) return false;
      body->assign(p, p + n);
      free(p);
      *cmd = h.command;
      if (*cmd != "ping") return true;
      net_send(s, magic, "pong", body->data(), body->size());
    }
  }
};

/* Reads a reject: "refused CODE REASON" when its data names txid. */
std::string reject_of(const std::vector<uint8_t> &b, std::string *txid_hex) {
  cur k = cur_make(b.data(), b.size());
  uint64_t ml = cur_varint(&k);
  cur_skip(&k, (size_t)ml);
  uint8_t code = cur_u8(&k);
  uint64_t rl = cur_varint(&k);
  std::string reason(rl <= b.size() ? rl : 0, '\0');
  cur_copy(&k, (uint8_t *)reason.data(), reason.size());
  uint8_t data[32];
  if (k.err || !cur_copy(&k, data, 32)) return "malformed reject";
  *txid_hex = hash_hex(data);
  char c[8];
  snprintf(c, sizeof c, "0x%02x", code);
  return std::string("refused ") + c + " " + reason;
}

struct peer_side : side {
  temp_dir t;
  test_chain chain;
  signing_key key{21};
  std::unique_ptr<child> proc;
  uint16_t port = free_port();
  int blocks_seen = 0; /* the peer's blocks the table has looked at */

  peer_side() {
    chain = gen_chain(t / "chain", 3, 20);
    /* the peer takes a coinbase output as soon as it exists: maturity is
    ** the relay policy's call, and these rows do not test it */
    long long h = append_payment(&chain, key.ctx.h160, (uint64_t)(50 * COIN));
    std::vector<uint8_t> cb;
    uint8_t coin[32];
    sm_real_coinbase(h, (uint64_t)(50 * COIN), key.ctx.h160, &cb);
    idx_sha256d(cb.data(), cb.size(), coin);
    txs = table_txs(key.ctx, coin);
    proc = mining_peer_start(chain.dir, port, t / "peer");
    offer = [this](const std::vector<std::string> &labels) { return offer_all(labels); };
    mine = [this] { return next_block(); };
    reorg = [this] { return reorganise(); };
  }
  std::string out() { return slurp(t / "peer.out"); }
  std::string err() { return slurp(t / "peer.err"); }

  /* Sends the transactions back to back (the pool is mined a second after
  ** the last arrival, so they meet in one pool), then asks for all of them:
  ** the pool hands back what it holds, a reject came first for the rest. */
  std::string offer_all(const std::vector<std::string> &labels) {
    std::string log_out = out(), log_err = err();
    wire w(port);
    std::vector<uint8_t> ask;
    vec_cs(&ask, labels.size());
    for (const std::string &l : labels) {
      net_send(w.s, w.magic, "tx", txs[l].raw.data(), txs[l].raw.size());
      vec_le32(&ask, NET_INV_TX);
      vec_bytes(&ask, txs[l].txid, 32);
    }
    net_send(w.s, w.magic, "getdata", ask.data(), ask.size());
    std::map<std::string, std::string> verdict; /* by display txid */
    size_t answered = 0;
    std::string cmd;
    std::vector<uint8_t> body;
    while (answered < labels.size() && w.next(&cmd, &body)) {
      if (cmd == "reject") {
        std::string id, v = reject_of(body, &id);
        verdict[id] = v;
      } else if (cmd == "tx") {
        uint8_t id[32];
        idx_sha256d(body.data(), body.size(), id);
        if (!verdict.count(hash_hex(id))) verdict[hash_hex(id)] = "pooled";
        answered++;
      } else if (cmd == "notfound") {
        answered += (size_t)body[0];
      }
    }
    std::string answer;
    std::map<std::string, int> reasons;
    for (const std::string &l : labels) {
      std::string v = verdict.count(txs[l].hex()) ? verdict[txs[l].hex()] : "unanswered";
      answer += (answer.empty() ? "" : ", ") + l + " " + v;
      /* the peer's log says the same */
      if (v == "pooled" && count_of(out(), "pooled tx " + txs[l].hex()) != count_of(log_out, "pooled tx " + txs[l].hex()) + 1)
        answer += " (not in the log)";
      if (v.rfind("refused 0x", 0) == 0) reasons[v.substr(strlen("refused 0x12 "))]++;
    }
    for (const auto &kv : reasons) {
      std::string line = "chaingen: refused tx: " + kv.first + "\n";
      if (!wait_for([&] { return count_of(err(), line) == count_of(log_err, line) + kv.second; }, 10))
        answer += " (" + kv.first + " logged " + std::to_string(count_of(err(), line) - count_of(log_err, line)) + "x)";
    }
    return answer;
  }

  /* Waits for the peer to mine its pool; the new block's transactions, read
  ** back from the file it wrote, checked against its log line. */
  std::string next_block() {
    if (!wait_for([&] { return count_of(out(), "mined block ") > blocks_seen; }, 30)) return "nothing mined";
    std::string log = out();
    size_t at = log.find("mined block ");
    for (int i = 0; i < blocks_seen; i++) at = log.find("mined block ", at + 1);
    blocks_seen++;
    long long h = 0;
    int n = 0;
    sscanf(log.c_str() + at, "mined block %lld with %d txs", &h, &n);
    std::string raw = slurp(block_file(chain.dir, h));
    std::vector<std::string> ids;
    idx_block_info info;
    idx_parse_block((const uint8_t *)raw.data(), raw.size(), &info,
                    [](void *ctx, const idx_tx *tx, uint32_t) { ((std::vector<std::string> *)ctx)->push_back(hash_hex(tx->txid)); },
                    &ids);
    std::string got = block_labels(ids, txs);
    if ((int)ids.size() != n + 1) got += " (the log says " + std::to_string(n) + ")";
    return got;
  }

  std::string reorganise() {
    int before = count_of(out(), "reorganised at height");
    kill(proc->pid, SIGUSR1);
    if (!wait_for([&] { return count_of(out(), "reorganised at height") > before; }, 30)) return "no reorganisation";
    std::string log = out();
    long long h = 0;
    int n = -1;
    sscanf(log.c_str() + log.rfind("reorganised at height"), "reorganised at height %lld, dropped %d txs", &h, &n);
    return "dropped " + std::to_string(n) + " txs";
  }
};

TEST(WalletPeer, RefusesWhatAFullNodeRefuses) {
  peer_side s;
  run_rows(s, false);
  EXPECT_EQ(count_of(s.err(), "evicted"), 0) << s.err();
}

/* ---- the real node ------------------------------------------------------------- */

/* The txids of a block of the node's, from getblock's "tx" list. */
std::vector<std::string> node_block_txids(const real_node &n, const std::string &hash) {
  std::string b = n.call("getblock " + hash);
  size_t at = b.find("\"tx\": [");
  if (at == std::string::npos) return {};
  return hashes_in(b.substr(at, b.find(']', at) - at));
}

struct node_side : side {
  temp_dir t;
  real_node n{t / "node"};
  signing_key key{21};
  std::string bystander, db = t / "peers.db";

  node_side() {
    EXPECT_TRUE(n.ready) << slurp(n.dir + "/node.err");
    EXPECT_TRUE(n.mine(1, key.ctx.addr));
    uint8_t h[20];
    char a[64];
    memset(h, 0x42, 20);
    EXPECT_TRUE(idx_b58check_encode(111, h, 20, a, sizeof a));
    bystander = a;
    /* buried under the 100 blocks a coinbase output needs on the node */
    EXPECT_TRUE(n.mine(100, bystander));
    std::vector<std::string> first = node_block_txids(n, n.call("getblockhash 1"));
    EXPECT_EQ(first.size(), 1u);
    std::string value = n.call("gettxout " + first[0] + " 0");
    EXPECT_NE(value.find("\"value\": 50.00000000"), std::string::npos) << value;
    std::vector<uint8_t> id = hex_bytes(first[0]);
    uint8_t coin[32];
    for (int i = 0; i < 32; i++) coin[i] = id[31 - i];
    txs = table_txs(key.ctx, coin);
    offer = [this](const std::vector<std::string> &labels) {
      std::string answer;
      for (const std::string &l : labels) {
        const built &b = txs[l];
        /* the wallet's own broadcast; the node hands back only what it has
        ** announced itself (its answer to the echo probe is notfound
        ** either way), but that answer comes after it handled the
        ** transaction, so its mempool tells the verdict by then */
        int r = swl_rebroadcast("regtest", n.addr().c_str(), db.c_str(), b.raw.data(), b.raw.size(), b.txid);
        bool pooled = n.call("getrawmempool").find(b.hex()) != std::string::npos;
        std::string v = r == 0 ? "not sent" : pooled ? "pooled" : "refused";
        answer += (answer.empty() ? "" : ", ") + l + " " + v;
      }
      return answer;
    };
    mine = [this] {
      std::string out = n.call("generatetoaddress 1 " + bystander);
      std::vector<std::string> hashes = hashes_in(out);
      if (hashes.size() != 1) return "nothing mined: " + out;
      return block_labels(node_block_txids(n, hashes[0]), txs);
    };
    reorg = [] { return std::string("not on the node"); };
  }
};

TEST(WalletPeer, RealNodePoolsAndMinesWhatThePeerDoes) {
  NEED_REAL_NODE();
  node_side s;
  ASSERT_TRUE(s.n.ready);
  run_rows(s, true);
  EXPECT_EQ(s.n.call("getrawmempool"), "[\n]") << "the node pooled nothing the peer refused";
}

}  // namespace
