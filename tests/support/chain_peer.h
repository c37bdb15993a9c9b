/* Generated chains served on loopback for the wallet and engine tests: the
** chain generator's own program writes the chain and its manifest, an
** archive peer serves it, and blocks paying a given key can be appended. */
#ifndef LUMANET_TESTS_CHAIN_PEER_H
#define LUMANET_TESTS_CHAIN_PEER_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/chain.h"
#include "indexer/db.h"
#include "core/sha256.h"
#include "names/gen/gen_real.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"

struct manifest_row {
  std::string owner;
  int type = 0, st = 0;
  long long lease = 0;
};

struct test_chain {
  std::string dir;
  long long height = -1;
  std::string digest;
  std::map<std::string, manifest_row> names;
};

inline std::string block_file(const std::string &dir, long long h) {
  char n[32];
  snprintf(n, sizeof n, "/%06lld.blk", h);
  return dir + n;
}

/* lumanet-chaingen gen DIR SEED TXS [extra...], with its manifest read back. */
inline test_chain gen_chain(const std::string &dir, int seed, int txs, const std::string &extra = "") {
  test_chain c;
  c.dir = dir;
  run_result r = run_cmd(bin_path("tools/lumanet-chaingen") + " gen " + dir + " " + std::to_string(seed) + " " +
                         std::to_string(txs) + " " + extra);
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream in(slurp(dir + "/manifest.txt"));
  std::string key;
  while (in >> key) {
    if (key == "height") in >> c.height;
    else if (key == "state_digest") in >> c.digest;
    else if (key == "name") {
      std::string name, w;
      manifest_row row;
      in >> name >> w >> row.owner >> w >> row.type >> w >> row.st >> w >> row.lease;
      c.names[name] = row;
    } else {
      std::string rest;
      std::getline(in, rest);
    }
  }
  return c;
}

/* Appends a block whose coinbase pays `value` to a key hash; returns its height. */
inline long long append_payment(test_chain *c, const uint8_t h160[20], uint64_t value) {
  std::string last = slurp(block_file(c->dir, c->height));
  uint8_t prev[32], hash[32];
  idx_sha256d(last.data(), 80, prev);
  uint32_t time = 0, bits = 0;
  memcpy(&time, last.data() + 68, 4);
  memcpy(&bits, last.data() + 72, 4);
  std::vector<uint8_t> cb, raw;
  long long h = c->height + 1;
  sm_real_coinbase(h, value, h160, &cb);
  sm_real_block(prev, time + 60, bits, {cb}, &raw, hash);
  std::ofstream(block_file(c->dir, h), std::ios::binary).write((const char *)raw.data(), (std::streamsize)raw.size());
  c->height = h;
  return h;
}

/* An archive peer for a chain directory on a free loopback port. */
struct chain_peer {
  uint16_t port = free_port();
  std::unique_ptr<child> proc;
  chain_peer(const std::string &dir, const std::string &logs) {
    proc.reset(new child({bin_path("tools/lumanet-chaingen"), "serve", dir, std::to_string(port)}, logs + ".out",
                         logs + ".err"));
    EXPECT_TRUE(wait_listening(port));
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

/* Buries what the chain paid so far under the blocks a coinbase output
** needs before it can be spent (paying a bystander key). */
inline void append_maturity(test_chain *c) {
  uint8_t someone[20];
  memset(someone, 0x33, 20);
  for (int i = 0; i < IDX_COINBASE_MATURITY; i++) append_payment(c, someone, 100000000);
}

/* The mining test peer serving chain directory `dir` on loopback `port`
** (it mines what its mempool takes), started and listening; its output in
** LOGS.out and LOGS.err. */
inline std::unique_ptr<child> mining_peer_start(const std::string &dir, uint16_t port, const std::string &logs) {
  auto peer = std::make_unique<child>(
      std::vector<std::string>{bin_path("tools/lumanet-chaingen"), "serve", dir, std::to_string(port), "--mine-mempool"},
      logs + ".out", logs + ".err");
  EXPECT_TRUE(wait_listening(port));
  return peer;
}

/* Stops the mining peer of a chain, grows the chain by `blocks` blocks (on
** top of what the peer mined meanwhile) and serves it again on the same
** port: an index synced before now lags that far behind the network. */
inline void grow_while_away(test_chain *c, std::unique_ptr<child> *peer, uint16_t port, const std::string &logs,
                            int blocks) {
  peer->reset();
  while (access(block_file(c->dir, c->height + 1).c_str(), F_OK) == 0) c->height++;
  uint8_t someone[20];
  memset(someone, 0x55, 20);
  for (int i = 0; i < blocks; i++) append_payment(c, someone, 100000000);
  *peer = mining_peer_start(c->dir, port, logs);
}

/* wait_until with its bound in seconds. */
template <class F>
bool wait_for(F cond, int secs) {
  return wait_until(cond, secs * 1000);
}

/* How often `what` occurs in text. */
inline int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at++) n++;
  return n;
}

/* What the transaction `txid` (as the wallet and the peer print it) pays
** the P2PKH key hash h160, read from its outputs in the blocks of the chain
** directory (the mining peer writes the blocks it mines there too); -1
** while no block there holds the transaction. */
inline int64_t paid_on_chain(const std::string &dir, const std::string &txid, const uint8_t h160[20]) {
  struct seek {
    std::string want;
    const uint8_t *h160;
    int64_t paid;
  } s = {txid, h160, -1};
  auto each = [](void *ctx, const idx_tx *tx, uint32_t) {
    seek *k = (seek *)ctx;
    char hex[65];
    idx_hash_to_hex(tx->txid, hex);
    if (k->want != hex) return;
    k->paid = 0;
    for (int32_t i = 0; i < tx->n_outputs; i++) {
      uint8_t payee[20];
      int type = -1;
      if (idx_script_payee(tx->outputs[i].script, tx->outputs[i].script_len, payee, &type) &&
          type == IDX_OWNER_P2PKH && memcmp(payee, k->h160, 20) == 0)
        k->paid += tx->outputs[i].value;
    }
  };
  for (long long h = 0; access(block_file(dir, h).c_str(), F_OK) == 0 || h == 0; h++) {
    std::string raw = slurp(block_file(dir, h));
    idx_block_info info;
    if (!raw.empty()) idx_parse_block((const uint8_t *)raw.data(), raw.size(), &info, each, &s);
  }
  return s.paid;
}

/* Transactions a mining peer (chaingen serve --mine-mempool) has put into
** blocks, from its log's "mined block H with N txs" lines. */
inline int mined_txs_in(const std::string &peer_log) {
  int n = 0;
  for (size_t at = 0; (at = peer_log.find("mined block ", at)) != std::string::npos; at++) {
    long long h = 0;
    int k = 0;
    if (sscanf(peer_log.c_str() + at, "mined block %lld with %d txs", &h, &k) == 2) n += k;
  }
  return n;
}

#endif
