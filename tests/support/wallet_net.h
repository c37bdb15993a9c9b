/* A restored wallet on a local network for tests that drive lumanet-wallet
** as a process: the all-zero phrase's key, funded on a generated chain that
** a mining peer (lumanet-chaingen serve --mine-mempool) serves on loopback,
** its index synced. Runs inside a private Secret Service (see
** tests/support/with-secret-service.sh). */
#ifndef LUMANET_TESTS_WALLET_NET_H
#define LUMANET_TESTS_WALLET_NET_H

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "tests/support/chain_peer.h"
#include "wallet/signer.h"

const char ZERO_PHRASE[] = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
const int64_t COIN = 100000000;

struct wallet_net {
  temp_dir t;
  test_chain chain;
  uint16_t port = free_port();
  std::unique_ptr<child> peer;
  std::string db, peer_addr, hex, addr, opts;

  wallet_net() {
    uint8_t zero[16] = {0}, key[32], pub[33], h[20];
    char a[64];
    EXPECT_TRUE(wallet_derive(zero, 111, key, pub, h, a, sizeof a));
    addr = a;
    hex = to_hex(h, 20);
    chain = gen_chain(t / "chain", 7, 30);
    append_payment(&chain, h, (uint64_t)(50 * COIN));
    append_maturity(&chain);
    peer = mining_peer_start(chain.dir, port, t / "peer");
    peer_addr = "127.0.0.1:" + std::to_string(port);
    db = t / "regtest.db";
    opts = " --coin regtest --db " + db + " --peer " + peer_addr + " ";
    run_result r = run_cmd("printf '" + std::string(ZERO_PHRASE) + "' | " + bin_path("tools/lumanet-wallet") +
                           " --coin regtest --db " + db + " restore");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value_of(r.out, "hash160"), hex);
    sync();
  }
  void sync() {
    run_result r = run_cmd(bin_path("indexer/lumanet-indexer") + " sync regtest " + db + " " + peer_addr);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  run_result wallet(const std::string &args) { return run_cmd(bin_path("tools/lumanet-wallet") + opts + args); }
  std::string peer_log() { return slurp(t / "peer.out"); }
  int pooled() { return count_of(peer_log(), "pooled tx "); }
  int mined_txs() { return mined_txs_in(peer_log()); }
  std::vector<std::string> run_args() {
    return {bin_path("tools/lumanet-wallet"), "--coin", "regtest", "--db", db, "--peer", peer_addr, "run"};
  }
};

/* lumanet-wallet sending `amount` to `to`, its build held (the queue's
** files held with it) until the file `gate` exists; its output in
** LOGS.out and LOGS.err. */
inline std::unique_ptr<child> wallet_send_held(const std::string &db, const std::string &peer, const std::string &to,
                                               const std::string &amount, const std::string &logs,
                                               const std::string &gate) {
  std::vector<std::string> args = {bin_path("tools/lumanet-wallet"), "--coin", "regtest", "--db", db, "--peer", peer,
                                   "--fee", "0.002", "send", to, amount};
  return std::make_unique<child>(args, logs + ".out", logs + ".err",
                                 std::vector<std::pair<std::string, std::string>>{{"LUMANET_TEST_HOLD_BUILD", gate}});
}

/* Two sends from one data folder at once, 5 and then 6 coins to `to`: the
** first holds at its gate with the queue's files, the second starts and
** syncs, then the gate opens. Both must end well; their txids in *a and
** *b. Logs in DIR/one.* and DIR/two.*. */
inline void wallet_two_sends_at_once(const std::string &db, const std::string &peer, const std::string &to,
                                     const std::string &dir, std::string *a, std::string *b) {
  const std::string gate = dir + "/go", one = dir + "/one", two = dir + "/two";
  auto first = wallet_send_held(db, peer, to, "5", one, gate);
  ASSERT_TRUE(wait_for([&] { return slurp(one + ".err").find("ops: build waits") != std::string::npos; }, 60))
      << slurp(one + ".err");
  auto second = wallet_send_held(db, peer, to, "6", two, gate);
  /* the second has read what there is to read before the first goes on */
  ASSERT_TRUE(wait_for([&] { return slurp(two + ".err").find("syncing") != std::string::npos; }, 60))
      << slurp(two + ".err");
  std::ofstream(gate).put('1');
  EXPECT_EQ(first->wait(120), 0) << slurp(one + ".err");
  EXPECT_EQ(second->wait(120), 0) << slurp(two + ".err");
  *a = value_of(slurp(one + ".out"), "txid");
  *b = value_of(slurp(two + ".out"), "txid");
  ASSERT_EQ(a->size(), 64u) << slurp(one + ".out") << slurp(one + ".err");
  ASSERT_EQ(b->size(), 64u) << slurp(two + ".out") << slurp(two + ".err");
}

#endif
